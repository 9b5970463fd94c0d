// flashlink_header: writes a firmware file, an Intel HEX file behind the scrambled header line
// that "Rdf" checks.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "command_line_rule.h"
#include "header.h"
#include "hex.h"

namespace {

constexpr const char* usage_text =
    "usage: flashlink_header --product TEXT --firmware TEXT --date TEXT --comment TEXT\n"
    "                        INPUT.hex OUTPUT\n"
    "\n"
    "Writes OUTPUT: a header line, then the records of INPUT.hex byte for byte.\n"
    "The header holds the number of lines of INPUT.hex and the four texts given;\n"
    "each text must be non-empty and hold no '/' or '\\'.\n"
    "\n"
    "  --product TEXT    field 2 of the header\n"
    "  --firmware TEXT   field 3 of the header\n"
    "  --date TEXT       field 4 of the header\n"
    "  --comment TEXT    field 5 of the header\n"
    "  --help            show this text\n";

// A mistake on the command line: the reason, then the usage, as every program of the project.
int refuse(const std::string& message) {
    std::fprintf(stderr, "flashlink_header: %s\n%s", message.c_str(), usage_text);
    return 2;
}

// A file that can't be read or written: the reason alone.
int fail(const std::string& message) {
    std::fprintf(stderr, "flashlink_header: %s\n", message.c_str());
    return 2;
}

struct header_options {
    bool help = false;
    std::array<const char*, 4> given{};  // --product, --firmware, --date, --comment
};

constexpr std::array<option_row_of<header_options>, 5> option_rows{{
    {"--help", "", "", [](header_options& o, const char*) { o.help = true; }},
    {"--product", "TEXT", "", [](header_options& o, const char* v) { o.given[0] = v; }},
    {"--firmware", "TEXT", "", [](header_options& o, const char* v) { o.given[1] = v; }},
    {"--date", "TEXT", "", [](header_options& o, const char* v) { o.given[2] = v; }},
    {"--comment", "TEXT", "", [](header_options& o, const char* v) { o.given[3] = v; }},
}};

// Appends the file to `content` in chunks of up to 65536 bytes. Binary mode keeps the line ends as
// they are, which the byte-for-byte copy of the records relies on. fread gives 0 both at the end
// of the file and on an error, so ferror tells the two apart; after an error `content` may hold
// the first part of the file.
bool read_file(const char* path, std::string& content) {
    const file_ptr file{std::fopen(path, "rb")};
    if (!file) return false;
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        content.append(chunk, got);
    return std::ferror(file.get()) == 0;
}

// Replaces whatever `path` held. Buffered bytes may reach the disk only at fclose, so its result
// counts as part of the write; release() gives up ownership first, which keeps file_ptr from
// closing the file a second time.
bool write_file(const char* path, const std::string& content) {
    file_ptr file{std::fopen(path, "wb")};
    if (!file) return false;
    if (std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) return false;
    return std::fclose(file.release()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    header_fields fields;
    header_options options;
    std::vector<const char*> paths;
    const std::span<char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                           argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    if (const std::string mistake = parse_command_line(
            arguments, std::span<const option_row_of<header_options>>(option_rows), options, paths);
        !mistake.empty())
        return refuse(mistake);
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (paths.size() > 2) return refuse("more than two file names given");
    const std::array<const char*, 4>& given = options.given;
    for (std::size_t f = 0; f < given.size(); ++f) {
        const std::string_view option_name = option_rows[f + 1].name;
        if (given[f] == nullptr) return refuse(std::string(option_name) + " is missing");
        if (!header_field_ok(given[f])) {
            return refuse(std::string(option_name) + " must be non-empty and hold no '/' or '\\'");
        }
    }
    fields = {given[0], given[1], given[2], given[3]};
    if (paths.size() != 2) return refuse("give the input HEX file and the output file");

    std::string hex_text;
    if (!read_file(paths[0], hex_text)) {
        return fail(std::string("cannot read ") + paths[0] + ": " + std::strerror(errno));
    }
    // A file that does not start with a record is not plain Intel HEX (it may carry a header
    // already); a second header line would be counted as a record line.
    if (hex_text.empty() || hex_text[0] != ':') {
        return fail(std::string(paths[0]) + " does not begin with an Intel HEX record");
    }
    const std::optional<std::string> firmware = build_firmware_file(hex_text, fields, header_key);
    if (!firmware) {
        return fail("the header would exceed " + std::to_string(max_header_text) +
                    " characters; shorten the texts");
    }
    if (!write_file(paths[1], *firmware)) {
        return fail(std::string("cannot write ") + paths[1] + ": " + std::strerror(errno));
    }
    return 0;
}
