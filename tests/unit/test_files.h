// Files of the unit tests: one scratch folder for the whole test program, removed when it ends.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "intel_hex_writer.h"
#include "scratch_files.h"

namespace test_files {

// A folder of this test process's own, removed when the process ends.
inline const std::filesystem::path& folder() {
    struct remover {
        std::filesystem::path path;
        ~remover() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static const remover dir{make_scratch_folder("flashlink_unit_")};
    return dir.path;
}

// Writes `content` byte for byte to a file of that name in folder(); gives its path.
inline std::string write(const std::string& name, std::string_view content) {
    const std::filesystem::path path = folder() / name;
    write_file(path, content);
    return path.string();
}

}  // namespace test_files
