// The start-up and memory reference: a program linked as flashlink is (the same shared
// libraries, HIDAPI among them) that prints the same banner and does nothing else. It then
// waits for the end of its input, so that its resident memory can be read while it idles.
#include <hidapi.h>

#include <cstdio>

int main() {
    std::printf("Brantix App \n");
    std::fflush(stdout);
    // Used, so that the library is loaded and bound as in the program.
    if (hid_version_str() == nullptr) return 1;
    while (std::getchar() != EOF) {
    }
    return 0;
}
