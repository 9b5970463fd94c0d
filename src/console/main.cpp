// Program entry: banner, mode letter, then the connection loop for the rest of the run.
#include <cstdio>
#include <string>

#include "base.h"
#include "console.h"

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
