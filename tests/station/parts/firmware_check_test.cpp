// The station's firmware check: what no run can pass is refused with every reason, what a run
// survives is a warning of the job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_store.h"
#include "intel_hex_writer.h"

namespace {
// Builds Intel HEX texts from a patterned image, damages copies of them, and compares what
// check_firmware says with a table. The helpers take their text by value, so the shared sound file
// stays whole for the other rows. A row without reasons must give a job with exactly the listed
// warnings; a row with reasons must give no job.
std::vector<std::uint8_t> image(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return data;
}

// 16384 bytes lie above the 10000 that Vrf needs, so a row that only spoils a checksum or drops
// the end record gets no coverage reason besides its own.
const std::string sound = hex_image_text(image(16 * 1024), 0x9D000000);

// Cuts from the last end-of-file record to the end of the text. The record must be there: erase
// throws when rfind finds nothing. The far data goes through this so that far + sound holds one
// end record, at its very end.
std::string without_end(std::string hex) {
    return hex.erase(hex.rfind(":00000001FF"));
}

// The first data record's checksum changed (its last two digits before the line end).
std::string bad_checksum(std::string hex) {
    const std::size_t second = hex.find('\n', hex.find('\n') + 1);
    hex[second - 1] = hex[second - 1] == '0' ? '1' : '0';
    return hex;
}

struct check_case {
    std::string what;
    std::string file;
    std::vector<std::string> reasons;   // parts of each reason, in order; none: taken
    std::vector<std::string> warnings;  // parts of each warning of a file taken
};
}  // namespace

TEST(firmware_check, refuses_what_cannot_pass_with_every_reason_and_warns_of_the_rest) {
    const std::string far = without_end(hex_image_text(image(16), 0x00001000));
    const std::vector<check_case> table{
        {"a sound file", sound, {}, {}},
        {"no end-of-file record", without_end(sound), {"no end-of-file record"}, {}},
        {"a wrong checksum", bad_checksum(sound), {"wrong checksum on 1 line: 2"}, {}},
        {"too little data for Vrf",
         hex_image_text(image(4096), 0x9D000000),
         {"covers only 4096 bytes, Vrf needs at least 10000"},
         {}},
        {"the file cut short",
         sound.substr(0, 2000),
         {"no whole record", "no end-of-file record", "Vrf needs at least 10000"},
         {}},
        {"data outside the window as well", far + sound, {}, {"data outside the 1 MiB window"}},
        {"a line that is no record",
         sound.substr(0, sound.find('\n') + 1) + "junk\n" + sound.substr(sound.find('\n') + 1),
         {},
         {"no record on 1 line: 2"}},
    };
    for (const check_case& one : table) {
        const firmware_check check = check_firmware(one.file, "a.hex");
        if (one.reasons.empty()) {
            ASSERT_TRUE(check.job) << one.what << ": " << check.error;
            ASSERT_EQ(check.job->warnings.size(), one.warnings.size()) << one.what;
            for (std::size_t i = 0; i < one.warnings.size(); ++i)
                EXPECT_NE(check.job->warnings[i].find(one.warnings[i]), std::string::npos)
                    << one.what << ": " << check.job->warnings[i];
            continue;
        }
        EXPECT_FALSE(check.job) << one.what;
        // The count is compared first, so an extra reason fails too and the indexes below stay in
        // range.
        ASSERT_EQ(check.reasons.size(), one.reasons.size()) << one.what << ": " << check.error;
        for (std::size_t i = 0; i < one.reasons.size(); ++i) {
            EXPECT_NE(check.reasons[i].find(one.reasons[i]), std::string::npos)
                << one.what << ": " << check.reasons[i];
            // The error text must carry each reason whole, not just the part the table names.
            EXPECT_NE(check.error.find(check.reasons[i]), std::string::npos) << one.what;
        }
    }
}
