// The hint after a failed open: the decision from errno, the text, and that it is written once.
#include "permission_hint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct errno_case {
    int error_number;
    bool permission;
};

TEST(permission_hint, only_permission_errnos_count_as_missing_permission) {
    // A vanished device (ENOENT, ENODEV) or a busy one must not send the user to udev rules.
    constexpr errno_case cases[] = {{EACCES, true}, {EPERM, true}, {ENOENT, false}, {ENODEV, false},
                                    {EBUSY, false}, {EIO, false},  {0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_permission_error(c.error_number), c.permission) << "errno " << c.error_number;
    }
}

TEST(permission_hint, text_without_installed_rule_says_how_to_install_it) {
    const std::string text = permission_hint_text("/dev/hidraw3", nullptr);
    EXPECT_EQ(text,
              "flashlink: no permission to open /dev/hidraw3; install the udev rule "
              "70-brantix-flashlink.rules (packaging/ in the source tree): sudo cp "
              "packaging/70-brantix-flashlink.rules /etc/udev/rules.d/ && sudo udevadm control "
              "--reload && sudo udevadm trigger\n");
}

TEST(permission_hint, text_with_installed_rule_says_how_to_apply_it) {
    const std::string text =
        permission_hint_text("/dev/hidraw0", "/usr/lib/udev/rules.d/70-brantix-flashlink.rules");
    EXPECT_NE(text.find("/dev/hidraw0"), std::string::npos);
    EXPECT_NE(text.find("/usr/lib/udev/rules.d/70-brantix-flashlink.rules is installed"),
              std::string::npos);
    EXPECT_NE(text.find("sudo udevadm control --reload && sudo udevadm trigger"),
              std::string::npos);
    EXPECT_EQ(text.find("sudo cp"), std::string::npos);  // nothing to copy any more
    // One line: the only newline ends it.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST(permission_hint, written_once_per_run) {
    bool shown = false;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(print_hint_once("first\n", shown));
    EXPECT_TRUE(shown);
    EXPECT_FALSE(print_hint_once("second\n", shown));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\n");
}

TEST(permission_hint, no_hint_for_a_node_that_is_gone) {
    // A device unplugged between enumeration and open: not a permission matter, and the
    // once-only flag stays clear for a later real permission failure.
    bool shown = false;
    const std::string gone =
        (std::filesystem::temp_directory_path() / "flashlink-no-such-hidraw").string();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(hint_for_node(gone.c_str(), shown));
    EXPECT_FALSE(hint_for_node(nullptr, shown));
    EXPECT_FALSE(shown);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

#ifndef _WIN32
TEST(permission_hint, hint_for_a_node_the_user_may_not_open) {
    const std::filesystem::path node =
        std::filesystem::temp_directory_path() /
        ("flashlink-hidraw-" + std::to_string(static_cast<long>(getpid())));
    std::ofstream{node} << "";
    bool shown = false;
    testing::internal::CaptureStderr();

    // Readable and writable: hid_open failed for another reason, no hint.
    EXPECT_FALSE(hint_for_node(node.c_str(), shown));

    // Mode 0, like a hidraw node without the rule. Root may open it anyway, so root gets no hint.
    ASSERT_EQ(chmod(node.c_str(), 0), 0);
    const bool denied = geteuid() != 0;
    EXPECT_EQ(hint_for_node(node.c_str(), shown), denied);
    EXPECT_FALSE(hint_for_node(node.c_str(), shown));  // once per run
    const std::string written = testing::internal::GetCapturedStderr();
    if (denied) {
        EXPECT_EQ(written.rfind("flashlink: no permission to open " + node.string() + ";", 0), 0U);
        EXPECT_EQ(written.find('\n'), written.size() - 1);
    } else {
        EXPECT_EQ(written, "");
    }
    std::filesystem::remove(node);
}
#endif

}  // namespace
