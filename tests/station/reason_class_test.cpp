// Reason classes over the reasons real runs give: the station's own texts (docs/station.md) and
// the back end's diagnostics it passes on (docs/diagnostics.md), as different units give them.
// Each group's reasons must share one class, the class every other group's reasons don't have.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "reason_class.h"

namespace {

// Feeds failure reasons to reason_class and compares the result with the exact class text
// expected. The table drives the first test, which also checks that no two groups expect the same
// class. The other tests cover what a table of plain texts can't: the form that takes a run's row
// and knows its serial and port, and the handling of apostrophes and white space. The calls share
// no state, so their order doesn't matter.
struct reason_group {
    std::string expected_class;
    std::vector<std::string> reasons;  // of different units
};

// Values that vary between units become placeholders: numbers, hex, versions and times become N,
// files and device nodes PATH, quoted text '...' or "...". A list folds into one N, so "lines: 1,
// 2, 3, 4, 5 and 4 more" ends as "lines: N", and a run of hex bytes does too, even where a byte
// such as DE has no digit. Singular and plural must meet: "1 line" and "2 lines" both give "N
// lines". Step names and system error texts stay, which keeps "Permission denied" apart from "No
// such file or directory". A new group needs at least one reason, since the test reads the first.
const std::vector<reason_group> groups = {
    {"unplugged during Upg", {"unplugged during Upg"}},
    {"unplugged during Vrf", {"unplugged during Vrf"}},
    {"no answer within N s", {"no answer within 30 s", "no answer within 120 s"}},
    {"flashlink: Vrf: the file's data covers only N bytes from N, a check needs at least N; the "
     "device was not asked, nothing was verified",
     {"flashlink: Vrf: the file's data covers only 16 bytes from 0x9D000000, a check needs at "
      "least 10000; the device was not asked, nothing was verified",
      "flashlink: Vrf: the file's data covers only 720 bytes from 0x9D0F0000, a check needs at "
      "least 10000; the device was not asked, nothing was verified"}},
    {"flashlink: Vrf: the CRCs differ over N + N bytes: file N, device N",
     {"flashlink: Vrf: the CRCs differ over 0x9D000000 + 10000 bytes: file 0x1A2B, device 0xFFFF",
      "flashlink: Vrf: the CRCs differ over 0x9D000400 + 523264 bytes: file 0xC3D1, device "
      "0x4E21"}},
    {"flashlink: Vrf: no answer within N ms; nothing was verified",
     {"flashlink: Vrf: no answer within 10000 ms; nothing was verified"}},
    {"flashlink: Upg: PATH: wrong checksum on N lines: N (the device may reject them, and Vrf "
     "would then fail)",
     {"flashlink: Upg: 3f9ac2e1d07b5a44.hex: wrong checksum on 1 line: 5 (the device may reject "
      "them, and Vrf would then fail)",
      "flashlink: Upg: 9b0d17aa52cc41e8.hex: wrong checksum on 2 lines: 5 and 7 (the device may "
      "reject them, and Vrf would then fail)",
      "flashlink: Upg: 0e4d2b9f.hex: wrong checksum on 9 lines: 1, 2, 3, 4, 5 and 4 more (the "
      "device may reject them, and Vrf would then fail)"}},
    {"flashlink: Upg: PATH: no record on N lines: N (skipped)",
     {"flashlink: Upg: 3f9ac2e1d07b5a44.hex: no record on 1 line: 3 (skipped)",
      "flashlink: Upg: 3f9ac2e1d07b5a44.hex: no record on 3 lines: 3, 8 and 40 (skipped)"}},
    {"flashlink: Upg: cannot open PATH: No such file or directory; the flash was erased first, "
     "nothing was programmed",
     {"flashlink: Upg: cannot open /var/lib/flashlink-station/firmware/ab12.hex: No such file or "
      "directory; the flash was erased first, nothing was programmed",
      "flashlink: Upg: cannot open /srv/Flash Station 2/firmware/cd34.hex: No such file or "
      "directory; the flash was erased first, nothing was programmed"}},
    {"flashlink: Upg: cannot open PATH: Permission denied; the flash was erased first, nothing "
     "was programmed",
     {"flashlink: Upg: cannot open /var/lib/flashlink-station/firmware/ab12.hex: Permission "
      "denied; the flash was erased first, nothing was programmed"}},
    {"a report could not be written during Upg: flashlink: a report could not be written in N "
     "attempts: Input/output error",
     {"a report could not be written during Upg: flashlink: a report could not be written in 10 "
      "attempts: Input/output error",
      "a report could not be written during Upg: flashlink: a report could not be written in 1 "
      "attempt: Input/output error"}},
    {"a report could not be written during Upg: flashlink: a report could not be written in N "
     "attempts: No such device",
     {"a report could not be written during Upg: flashlink: a report could not be written in 10 "
      "attempts: No such device"}},
    {"the link was lost during Vrf", {"the link was lost during Vrf"}},
    {"flashlink ended with status N: flashlink: cannot open the device at PATH: Permission denied",
     {"flashlink ended with status 1: flashlink: cannot open the device at /dev/hidraw3: "
      "Permission denied",
      "flashlink ended with status 2: flashlink: cannot open the device at /dev/hidraw12: "
      "Permission denied"}},
    {"flashlink: the device at PATH gives no product string; searching again",
     {"flashlink: the device at /dev/hidraw4 gives no product string; searching again"}},
    {"flashlink: Rdf: PATH: the header gives N lines, the file holds N after it",
     {"flashlink: Rdf: 3f9ac2e1d07b5a44.hex: the header gives 4 lines, the file holds 5 after it",
      "flashlink: Rdf: 77aa01.hex: the header gives 1 line, the file holds 1200 after it"}},
    {"flashlink: Rdf: PATH: the first line is no header (too short: N characters), so no line "
     "count was read; the file holds N lines after it",
     {"flashlink: Rdf: 3f9ac2e1d07b5a44.hex: the first line is no header (too short: 1 "
      "character), so no line count was read; the file holds 1 line after it",
      "flashlink: Rdf: 3f9ac2e1d07b5a44.hex: the first line is no header (too short: 12 "
      "characters), so no line count was read; the file holds 4000 lines after it"}},
    {"flashlink: Rdf: PATH: the first line is no header (not hex: character N is '...'), so no "
     "line count was read; the file holds N lines after it",
     {"flashlink: Rdf: 3f9ac2e1d07b5a44.hex: the first line is no header (not hex: character 1 "
      "is 'h'), so no line count was read; the file holds 2 lines after it",
      "flashlink: Rdf: 3f9ac2e1d07b5a44.hex: the first line is no header (not hex: character 7 "
      "is 'Z'), so no line count was read; the file holds 90 lines after it"}},
    {"flashlink: Dow: block N of N: N answers in a row were not exactly \"...\" (the last: the "
     "answer began N); the download stopped, the link is reset",
     {"flashlink: Dow: block 1 of 1: 4 answers in a row were not exactly \"OK\" (the last: the "
      "answer began 4E 4F 00 00 00 00 00 00); the download stopped, the link is reset",
      "flashlink: Dow: block 17 of 40: 4 answers in a row were not exactly \"OK\" (the last: the "
      "answer began DE AD BE EF 00 01 02 03); the download stopped, the link is reset"}},
    {"flashlink: Red: every read failed (N attempts): Input/output error",
     {"flashlink: Red: every read failed (4 attempts): Input/output error"}},
    {"Vrf|CRC Failed", {"Vrf|CRC Failed"}},
    {"Red|err", {"Red|err"}},
    {"Data size missmatch", {"Data size missmatch"}},
    {"flashlink could not be started: No such file or directory",
     {"flashlink could not be started: No such file or directory"}},
    // Words that hold a value: serials, versions, times, USB ports.
    {"unit N on PORT answered N at N, not N",
     {"unit SIM0001 on 1-3.2 answered v2.31 at 2026-12-16T21:34:06Z, not v2.30",
      "unit BX-77 on 2-1.4:1.0 answered 3.0.1 at 2027-01-02T08:00:00Z, not 3.0.0"}},
};

// Two checks together keep failures apart: each reason must give its group's exact class, and no
// class may be expected by two groups. Expectations rather than assertions are used, so one run
// shows every reason that went wrong.
TEST(reason_class, groups_the_same_failure_of_every_unit_and_keeps_failures_apart) {
    // Maps a class to the first reason of the group that claimed it, for the message when a second
    // group claims it as well.
    std::map<std::string, std::string> group_of_class;
    for (const reason_group& group : groups) {
        for (const std::string& reason : group.reasons) {
            const std::string got = reason_class(reason);
            EXPECT_EQ(got, group.expected_class) << "reason: " << reason;
            // Pure: a second look gives the same class.
            EXPECT_EQ(reason_class(reason), got);
        }
        // emplace leaves an existing entry alone and returns it, so on a clash the message can
        // show the earlier group's reason beside this one's.
        const auto [at, inserted] =
            group_of_class.emplace(group.expected_class, group.reasons.front());
        EXPECT_TRUE(inserted) << "two groups share the class " << group.expected_class << ": "
                              << at->second << " / " << group.reasons.front();
    }
}

// From the text alone nothing marks "ACME-RED" or "usb-left" as a value, as neither has a digit.
// The row's own fields tell, and the placeholders are then SERIAL and PORT, where the text form
// gives N for a serial such as SIM0001.
TEST(reason_class, takes_the_rows_serial_and_port_out_even_without_a_digit) {
    run_row first;
    first.serial = "ACME-RED";
    first.port = "usb-left";
    first.reason = "unit ACME-RED on usb-left answered as ACME-REDX";
    // Copied so that the two rows differ in nothing but the three fields set below.
    run_row second = first;
    second.serial = "KESTREL";
    second.port = "front";
    second.reason = "unit KESTREL on front answered as KESTRELX";
    // The serial inside a longer word is another unit's: left as it is.
    EXPECT_EQ(reason_class(first), "unit SERIAL on PORT answered as ACME-REDX");
    // The port here is the ordinary word "front", replaced because the row names it. KESTRELX
    // begins with the serial but is a longer word, so it stays, and the two rows end in different
    // classes.
    EXPECT_EQ(reason_class(second), "unit SERIAL on PORT answered as KESTRELX");
    // A run without a reason has no class, even though its row holds a serial.
    run_row passed;
    passed.serial = "SIM0001";
    EXPECT_EQ(reason_class(passed), "");
}

// If the apostrophe in "unit's" opened a quote, the text up to the next quote mark would be
// swallowed and "answer" lost from the class. A quote that does open, as in 'x y', is replaced
// whole, with the space inside it.
TEST(reason_class, an_apostrophe_opens_no_quote_and_spaces_collapse) {
    // In the second case the leading spaces and the final line end are dropped, and the tab and
    // the runs of spaces each become one space. The first must come back unchanged, and an empty
    // reason gives an empty class.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"flashlink: Vrf: reading the device's answer failed: Input/output error; nothing was "
         "verified",
         "flashlink: Vrf: reading the device's answer failed: Input/output error; nothing was "
         "verified"},
        {"  the  unit's   answer\t'x y' came\n", "the unit's answer '...' came"},
        {"", ""},
    };
    for (const auto& [reason, expected] : cases)
        EXPECT_EQ(reason_class(reason), expected) << "reason: " << reason;
}

}  // namespace
