// The bus fingerprint on a scratch folder standing in for the hidraw class folder: a change of
// the nodes changes it, a look at the same nodes does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "bus_fingerprint.h"
#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {
// Where the kernel's link for a node of the device at `device` leads.
fs::path node_target(const std::string& device, const std::string& node) {
    return fs::path("../../devices/pci0000:00/usb1") / device / "hidraw" / node;
}

struct fingerprint_case {
    const char* name;
    const char* what;
    std::function<void(const fs::path&)> change;
    bool changed;
};

// Two nodes, as the kernel lays them out.
void two_nodes(const fs::path& folder) {
    fs::create_directory_symlink(node_target("1-1:1.0/0003:1234:5678.0001", "hidraw0"),
                                 folder / "hidraw0");
    fs::create_directory_symlink(node_target("1-2:1.0/0003:1234:5678.0002", "hidraw1"),
                                 folder / "hidraw1");
}

const fingerprint_case cases[] = {
    {"same", "nothing changed", [](const fs::path&) {}, false},
    {"added", "a node added",
     [](const fs::path& folder) {
         fs::create_directory_symlink(node_target("1-3:1.0/0003:1234:5678.0003", "hidraw2"),
                                      folder / "hidraw2");
     },
     true},
    {"removed", "a node removed", [](const fs::path& folder) { fs::remove(folder / "hidraw1"); },
     true},
    {"swapped", "a unit swapped for another under the same node name",
     [](const fs::path& folder) {
         fs::remove(folder / "hidraw1");
         fs::create_directory_symlink(node_target("1-2:1.0/0003:1234:5678.0003", "hidraw1"),
                                      folder / "hidraw1");
     },
     true},
    // The same target is made before the old entry goes, so the new one cannot reuse its inode.
    {"made_anew", "a node made anew with the very same link",
     [](const fs::path& folder) {
         fs::create_directory_symlink(node_target("1-2:1.0/0003:1234:5678.0002", "hidraw1"),
                                      folder / "hidraw1.new");
         fs::rename(folder / "hidraw1.new", folder / "hidraw1");
     },
     true},
    {"all_gone", "all nodes gone",
     [](const fs::path& folder) {
         fs::remove(folder / "hidraw0");
         fs::remove(folder / "hidraw1");
     },
     true},
};

void PrintTo(const fingerprint_case& one, std::ostream* out) {
    *out << one.what;
}

class bus_fingerprint_cases : public testing::TestWithParam<fingerprint_case> {};
}  // namespace

TEST_P(bus_fingerprint_cases, tells_a_change_of_the_nodes) {
    const fs::path folder = make_scratch_folder("flashlink-hidraw-");
    ASSERT_FALSE(folder.empty());
    two_nodes(folder);
    const std::optional<bus_fingerprint> before = take_bus_fingerprint(folder);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 2u);
    GetParam().change(folder);
    const std::optional<bus_fingerprint> after = take_bus_fingerprint(folder);
    ASSERT_TRUE(after);
    EXPECT_EQ(*before != *after, GetParam().changed) << GetParam().what;
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(bus_fingerprint, bus_fingerprint_cases, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(bus_fingerprint, lists_the_nodes_in_name_order_with_their_links) {
    const fs::path folder = make_scratch_folder("flashlink-hidraw-");
    ASSERT_FALSE(folder.empty());
    two_nodes(folder);
    const std::optional<bus_fingerprint> seen = take_bus_fingerprint(folder);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[0].name, "hidraw0");
    EXPECT_EQ((*seen)[1].name, "hidraw1");
    EXPECT_EQ((*seen)[1].target, node_target("1-2:1.0/0003:1234:5678.0002", "hidraw1").string());
    EXPECT_NE((*seen)[0].inode, (*seen)[1].inode);
    fs::remove_all(folder);
}

// No hidraw driver loaded: no fingerprint, so the watcher lists at every look. An empty folder
// is a bus without nodes, which is a fingerprint.
TEST(bus_fingerprint, is_none_without_the_folder_and_empty_for_an_empty_one) {
    const fs::path folder = make_scratch_folder("flashlink-hidraw-");
    ASSERT_FALSE(folder.empty());
    const std::optional<bus_fingerprint> empty = take_bus_fingerprint(folder);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    fs::remove_all(folder);
    EXPECT_FALSE(take_bus_fingerprint(folder));
}
