// Program entry: banner, mode letter, then the connection loop for the rest of the run.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "base.h"
#include "console.h"

namespace {
// "<product> Connected\n" shows the device's wide product string converted with the LC_CTYPE
// locale (locale_text); in the default "C" locale a character beyond ASCII stops the
// conversion and cuts the line. The user's locale is taken, and UTF-8 when that leaves "C".
void use_wide_text_locale() {
    const char* name = std::setlocale(LC_CTYPE, "");
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}
}  // namespace

int main(int argc, char** argv) {
    const program_options options = read_command_line(argc, argv);
    if (options.trace_path != nullptr) {
        // The user asked for evidence: running without it would lose what they wanted kept.
        const std::string reason = trace_start(options.trace_path);
        if (!reason.empty()) {
            print_diagnostic("cannot write the trace " + std::string(options.trace_path) + ": " +
                             reason);
            return 2;
        }
    }
    progress_machine_lines(options.progress);
    install_stop_handlers();
    use_wide_text_locale();
    if (options.list) {
        print_device_list(options.selectors);
        hid_exit();
        return 0;
    }
    begin_fine_timer_period();  // the listing above makes no pauses
    select_devices(options.selectors);
    print_answer_line(console_line::banner);
    apply_mode_letter(options.mode_word);
    connection_loop();
    end_fine_timer_period();
    return 0;
}
