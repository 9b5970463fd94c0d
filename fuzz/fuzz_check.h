// What the fuzz targets share: a check that stops the run with a message, so a broken rule
// leaves a crash artifact like a memory error does.
#pragma once
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
}

}  // namespace fuzz
