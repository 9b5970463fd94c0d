// flashlink_header: writes a firmware file, an Intel HEX file behind the scrambled header line
// that "Rdf" checks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "build_config.h"
#include "header.h"
#include "hex.h"

namespace {

constexpr const char* usage_text =
    "Usage: flashlink_header --product TEXT --firmware TEXT --date TEXT --comment TEXT\n"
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

// Prints the reason and a hint on stderr and gives back exit status 2, so that main can end with
// "return refuse(...)".
int refuse(const std::string& message) {
    std::fprintf(stderr, "flashlink_header: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'flashlink_header --help'.\n");
    return 2;
}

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
    // Runs parallel to option_names: given[f] points at the argv text for option_names[f], or is
    // null while that option has not been seen.
    const char* given[4] = {nullptr, nullptr, nullptr, nullptr};
    constexpr const char* option_names[4] = {"--product", "--firmware", "--date", "--comment"};
    const char* paths[2] = {nullptr, nullptr};
    int path_count = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        bool matched = false;
        for (int f = 0; f < 4 && !matched; ++f) {
            if (arg != option_names[f]) continue;
            matched = true;
            if (i + 1 >= argc) return refuse(std::string(arg) + " needs a text");
            // The next word is taken as the text whatever it looks like: "--date --comment" makes
            // "--comment" the date. An option given twice keeps its last text.
            given[f] = argv[++i];
        }
        if (matched) continue;
        // A lone "-" passes this test and counts as a file name.
        if (arg.size() > 1 && arg[0] == '-') return refuse("unknown option " + std::string(arg));
        if (path_count == 2) return refuse("more than two file names given");
        paths[path_count++] = argv[i];
    }

    for (int f = 0; f < 4; ++f) {
        // The null test comes first because header_field_ok is handed the text itself.
        if (given[f] == nullptr) return refuse(std::string(option_names[f]) + " is missing");
        if (!header_field_ok(given[f])) {
            return refuse(std::string(option_names[f]) +
                          " must be non-empty and hold no '/' or '\\'");
        }
    }
    // The order of option_names is also the order of the members set here, so a change to one
    // needs the same change to the other.
    fields = {given[0], given[1], given[2], given[3]};
    if (path_count != 2) return refuse("give the input HEX file and the output file");

    std::string hex_text;
    if (!read_file(paths[0], hex_text)) {
        return refuse(std::string("cannot read ") + paths[0] + ": " + std::strerror(errno));
    }
    // A file that does not start with a record is not plain Intel HEX (it may carry a header
    // already); a second header line would be counted as a record line.
    if (hex_text.empty() || hex_text[0] != ':') {
        return refuse(std::string(paths[0]) + " does not begin with an Intel HEX record");
    }
    // An empty result means that the header line came out too long; the output file is opened
    // after this point, so a refusal leaves an existing one untouched.
    const std::optional<std::string> firmware = build_firmware_file(hex_text, fields, header_key);
    if (!firmware) {
        return refuse("the header would exceed " + std::to_string(max_header_text) +
                      " characters; shorten the texts");
    }
    if (!write_file(paths[1], *firmware)) {
        return refuse(std::string("cannot write ") + paths[1] + ": " + std::strerror(errno));
    }
    return 0;
}
