// The station's reading of flashlink's console: whole transcripts as the back end writes them on
// the simulated device (a pass and each kind of failure), taken apart into lines and prompts, fed
// whole and a byte at a time. The lines are written out here on purpose, not taken from the
// console protocol's names: this is the other side of the contract.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_reader.h"

namespace {

using namespace std::string_literals;

// "->" for a prompt, else the line without its newline.
std::vector<std::string> items_of(console_reader& reader, std::string_view tag) {
    std::vector<std::string> items;
    while (const std::optional<console_item> item = reader.next(tag, 8))
        items.push_back(item->prompt ? "->" : item->line);
    return items;
}

struct transcript_case {
    const char* name;
    std::string stdout_bytes;
    std::string binary_tag;  // the tag of the command in flight, as the unit runner gives it
    std::vector<std::string> items;
    // What the unit runner decides on after the first prompt: the link was lost (connect lines
    // again), a report could not be written.
    bool link_lost;
    bool write_failed;
};

const std::string start =
    "Brantix App \nwaiting for bootloader\nConnected in Bootloader mode \nHID Terminal Started \n";
const std::vector<std::string> start_items{"Brantix App ", "waiting for bootloader",
                                           "Connected in Bootloader mode ",
                                           "HID Terminal Started "};

std::vector<std::string> after_start(std::vector<std::string> rest) {
    std::vector<std::string> items = start_items;
    items.insert(items.end(), rest.begin(), rest.end());
    return items;
}

const transcript_case transcripts[] = {
    {"a pass: Upg, Vrf, Red",
     start + "->Ers|Flash Erased\nUpg|Flash Programmed\n->Vrf|CRC Successful\n->Red|BL v1.04\n->",
     "",
     after_start({"->", "Ers|Flash Erased", "Upg|Flash Programmed", "->", "Vrf|CRC Successful",
                  "->", "Red|BL v1.04", "->"}),
     false, false},
    {"a CRC that differs", start + "->Vrf|CRC Failed\n->", "",
     after_start({"->", "Vrf|CRC Failed", "->"}), false, false},
    {"a header whose line count differs",
     start + "->Rdf|l|1200\nRdf|p|Brantix\n1199\nData size missmatch\n->", "",
     after_start({"->", "Rdf|l|1200", "Rdf|p|Brantix", "1199", "Data size missmatch", "->"}), false,
     false},
    {"a unit pulled out during Upg: the writes fail",
     start + "->Ers|Flash Erased\nUnable to write()\nError: No such device\n", "",
     after_start({"->", "Ers|Flash Erased", "Unable to write()", "Error: No such device"}), false,
     true},
    {"a link lost and found again in the middle of a command",
     start + "->Unable to read()\nBrantix Device Connected\nConnected in Bootloader mode \n"
             "HID Terminal Started \n->",
     "",
     after_start({"->", "Unable to read()", "Brantix Device Connected",
                  "Connected in Bootloader mode ", "HID Terminal Started ", "->"}),
     true, false},
    {"every read of Red failed", start + "->Red|err\n->", "Red|",
     after_start({"->", "Red|err", "->"}), false, false},
    {"Red's answer bytes hold a zero byte", start + "->Red|BL\0v1.04\n->"s, "Red|",
     after_start({"->", "Red|BL\0v1.04"s, "->"}), false, false},
    {"Red's answer bytes hold a newline and begin like its failure", start + "->Red|err\nv1.0\n->",
     "Red|", after_start({"->", "Red|err\nv1.0", "->"}), false, false},
    {"a partial line at the end waits for its newline",
     start + "->Ers|Flash Erased\nUpg|Flash Prog", "", after_start({"->", "Ers|Flash Erased"}),
     false, false},
};

TEST(console_reader, takes_real_transcripts_apart_fed_whole_or_a_byte_at_a_time) {
    for (const transcript_case& c : transcripts) {
        SCOPED_TRACE(c.name);
        console_reader whole;
        whole.feed(c.stdout_bytes);
        const std::vector<std::string> items = items_of(whole, c.binary_tag);
        EXPECT_EQ(items, c.items);

        // Bytes as they come through a pipe: the reader waits for the rest of a line. A binary
        // answer is written whole, so it is fed whole once its tag begins.
        console_reader bytewise;
        std::vector<std::string> bytewise_items;
        const std::string& bytes = c.stdout_bytes;
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t length = 1;
            if (!c.binary_tag.empty() && bytes.compare(at, c.binary_tag.size(), c.binary_tag) == 0)
                length = bytes.find("\n->", at) + 1 - at;
            bytewise.feed(std::string_view(bytes).substr(at, length));
            at += length;
            for (std::string& item : items_of(bytewise, c.binary_tag))
                bytewise_items.push_back(std::move(item));
        }
        EXPECT_EQ(bytewise_items, c.items);

        bool link_lost = false;
        bool write_failed = false;
        for (std::size_t i = start_items.size() + 1; i < items.size(); ++i) {
            link_lost = link_lost || is_connect_line(items[i]);
            write_failed = write_failed || is_write_failure_line(items[i]);
        }
        EXPECT_EQ(link_lost, c.link_lost);
        EXPECT_EQ(write_failed, c.write_failed);
    }
}

TEST(console_reader, every_connect_line_and_none_of_the_answers) {
    for (const char* line : {"Please connect a Brantix device", "Connected in Bootloader mode ",
                             "Connected in Main mode ", "unable to open device", "Problemo",
                             "HID Terminal Started ", "Brantix Device Connected"})
        EXPECT_TRUE(is_connect_line(line)) << line;
    for (const char* line : {"Brantix App ", "waiting for bootloader", "Ers|Flash Erased",
                             "Connected in Bootloader mode", "HID Terminal Started", "Connected ",
                             "Red|BL v1.04", "->"})
        EXPECT_FALSE(is_connect_line(line)) << line;
}

TEST(console_reader, standard_error_lines_and_progress_lines) {
    line_splitter errors;
    errors.feed(
        "progress Upg 0 45104\r\nflashlink: a note\nwrite-failed Upg 440 45104\nprogress Upg");
    std::vector<std::string> lines;
    while (std::optional<std::string> line = errors.next())
        lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"progress Upg 0 45104", "flashlink: a note",
                                               "write-failed Upg 440 45104"}));

    const std::optional<progress_line> first = read_progress_line(lines[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->command, "Upg");
    EXPECT_EQ(first->done, 0u);
    EXPECT_EQ(first->total, 45104u);
    // The write-failed kind is no progress line to the station's tiles.
    EXPECT_FALSE(read_progress_line(lines[2]));
    for (const char* line : {"progress Upg 1 2 3", "progress Upg 1", "progress  1 2",
                             "progress Upg -1 2", "progress Upg 1 +2", "progress Upg 1 2 ",
                             "progress Upg 99999999999999999999 1", "Progress Upg 1 2", ""})
        EXPECT_FALSE(read_progress_line(line)) << line;
}

}  // namespace
