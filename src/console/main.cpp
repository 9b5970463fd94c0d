// Program entry: banner, mode letter, then the connection loop for the rest of the run.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "console.h"

namespace {
// "%ls Connected\n" prints the device's wide product string through the C library, which
// converts it with the LC_CTYPE locale; in the default "C" locale a character beyond ASCII
// stops the conversion and cuts the line. The user's locale is taken, and UTF-8 when that
// leaves "C".
void use_wide_text_locale() {
    const char* name = std::setlocale(LC_CTYPE, "");
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}
}  // namespace

int main(int argc, char** argv) {
    install_stop_handlers();
    use_wide_text_locale();
    std::printf("Brantix App \n");
    apply_mode_letter(argc > 1 ? argv[1] : nullptr);
    std::fflush(stdout);  // one flush for the banner and the mode message
    connection_loop();
    return 0;
}
