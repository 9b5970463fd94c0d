// Program entry: banner, mode letter, then the connection loop for the rest of the run.
#include <cstdio>

#include "console.h"

int main(int argc, char** argv) {
    std::printf("Brantix App \n");
    apply_mode_letter(argc > 1 ? argv[1] : nullptr);
    std::fflush(stdout);  // one flush for the banner and the mode message
    connection_loop();
    return 0;
}
