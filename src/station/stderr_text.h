// A line for standard error whose text may hold what a unit or a request brought: it stays one
// line and moves no terminal.
#pragma once
#include <string>
#include <string_view>

// `text` with every control character (C0, DEL, and C1 as UTF-8) and the backslash written as
// \xHH and \\; every other byte, UTF-8 or not, as it is.
std::string stderr_text(std::string_view text);
