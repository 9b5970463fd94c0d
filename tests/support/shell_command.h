// A command line run through the shell, for tests that read what another program (a scanner, a
// parser) makes of a file the program wrote.
#pragma once
#include <filesystem>
#include <string>

// What `command` printed on standard output; "" when it could not run.
std::string output_of(const std::string& command);

// `path` as one word of a command line, in single quotes (a test's own scratch paths, which hold
// none).
std::string quoted(const std::filesystem::path& path);
