/*
 * Reads a command's standard output through a pipe, in chunks of up to 4096 bytes; the pipe's
 * owner calls pclose on every way out.
 */
#include "shell_command.h"

#include <cstdio>
#include <memory>

std::string output_of(const std::string& command) {
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "";
    std::string out;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;)
        out.append(chunk, got);
    return out;
}

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}
