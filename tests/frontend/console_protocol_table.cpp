// Prints the console protocol's table for the front-end kit's test: one line per name, "NAME",
// a tab and the value (a text as hexadecimal bytes, a count in decimal after "="), then one line
// of each --progress kind as the encoder writes it. The kit keeps its own copies (standard
// library Python); its test compares them with these.
#include <cstdio>
#include <string>
#include <string_view>

#include "console_protocol.h"

namespace {
void text(const char* name, std::string_view value) {
    std::printf("%s\t", name);
    for (const char c : value)
        std::printf("%02x", static_cast<unsigned char>(c));
    std::printf("\n");
}

void count(const char* name, std::size_t value) {
    std::printf("%s\t=%zu\n", name, value);
}
}  // namespace

int main() {
    using namespace console_line;
#define TEXT(name) text(#name, name)
#define COUNT(name) count(#name, name)
    TEXT(banner);
    TEXT(waiting_for_bootloader);
    TEXT(waiting_for_main);
    TEXT(please_connect);
    TEXT(product_connected_suffix);
    TEXT(connected_bootloader);
    TEXT(connected_main);
    TEXT(unable_to_open);
    TEXT(no_product_string);
    TEXT(console_started);
    TEXT(prompt);
    TEXT(flash_erased);
    TEXT(flash_programmed);
    TEXT(crc_successful);
    TEXT(crc_failed);
    TEXT(no_header);
    TEXT(data_size_match);
    TEXT(data_size_mismatch);
    TEXT(download_ok);
    TEXT(download_error);
    TEXT(download_file_error);
    TEXT(upload_ok);
    TEXT(closing);
    TEXT(version_tag);
    COUNT(version_answer_bytes);
    TEXT(reboot_tag);
    COUNT(reboot_answer_bytes);
    TEXT(write_word_tag);
    COUNT(write_word_answer_bytes);
    TEXT(version_failed);
    TEXT(write_failed);
    TEXT(write_error_prefix);
    TEXT(read_empty);
    TEXT(read_failed);
    TEXT(progress_word);
    TEXT(write_failed_word);
#undef TEXT
#undef COUNT
    const std::string progress =
        encode_progress_line(progress_kind::progress, "Upg", 276480, 655360);
    const std::string failed = encode_progress_line(progress_kind::write_failed, "Upg", 440, 45104);
    text("progress_example", std::string_view(progress).substr(0, progress.size() - 1));
    text("write_failed_example", std::string_view(failed).substr(0, failed.size() - 1));
    return 0;
}
