// Reading flashlink's console as a front end does (docs/console.md): answer lines, the prompt
// "->" that ends a command, the tagged answers of known length, and the "progress CMD DONE TOTAL"
// lines of --progress on standard error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console_protocol.h"  // the lines read here, and is_connect_line, is_write_failure_line

// One thing read off standard output: a whole line (without its "\n") or the prompt.
struct console_item {
    bool prompt = false;
    std::string line;
};

// Standard output as it arrives, taken apart a line at a time.
class console_reader {
public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole item, or none until more bytes come. `binary_tag` ("Red|") names the answer
    // of the command in flight that carries `binary_length` device bytes (any bytes, newlines
    // included) before its "\n".
    std::optional<console_item> next(std::string_view binary_tag = {},
                                     std::size_t binary_length = 0);

private:
    std::string buffer_;
};

// Standard error, a line at a time.
class line_splitter {
public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    std::optional<std::string> next();

private:
    std::string buffer_;
};

// The fields of a "progress CMD DONE TOTAL" line; none for any other line, the other kinds of
// --progress line included.
std::optional<progress_fields> read_progress_line(std::string_view line);
using progress_line = progress_fields;
