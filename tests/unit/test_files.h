// Helpers of the bootloader link and header tests: temporary files and Intel HEX records.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace test_files {

// A folder of this test process's own, removed when the process ends.
inline const std::filesystem::path& folder() {
    struct remover {
        std::filesystem::path path;
        ~remover() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const remover dir{[] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("flashlink_unit_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
        return path;
    }()};
    return dir.path;
}

// Writes `content` byte for byte to a file of that name in folder(); gives its path.
inline std::string write(const std::string& name, std::string_view content) {
    const std::string path = (folder() / name).string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
    return path;
}

// One Intel HEX record line with its checksum and a LF.
inline std::string hex_record(std::uint8_t type, std::uint16_t offset,
                              std::span<const std::uint8_t> data) {
    char digits[8];
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(data.size()));
    std::string line = ":" + std::string(digits);
    std::snprintf(digits, sizeof digits, "%04X%02X", offset, type);
    line += digits;
    for (std::uint8_t b : data) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
        sum += b;
    }
    std::snprintf(digits, sizeof digits, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + digits + "\n";
}

inline std::string linear_record(std::uint16_t upper) {
    const std::uint8_t value[2] = {static_cast<std::uint8_t>(upper >> 8),
                                   static_cast<std::uint8_t>(upper & 0xFF)};
    return hex_record(0x04, 0, value);
}

inline std::string segment_record(std::uint16_t segment) {
    const std::uint8_t value[2] = {static_cast<std::uint8_t>(segment >> 8),
                                   static_cast<std::uint8_t>(segment & 0xFF)};
    return hex_record(0x02, 0, value);
}

inline std::string end_record() {
    return hex_record(0x01, 0, {});
}

}  // namespace test_files
