// The hint after a failed open: the decision from errno, the text, and that it is written once.
#include "permission_hint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct file_close {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;

std::string contents(std::FILE* file) {
    std::string text;
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        text += static_cast<char>(c);
    return text;
}

struct errno_case {
    int error_number;
    bool permission;
};

TEST(PermissionHint, OnlyPermissionErrnosCountAsMissingPermission) {
    // A vanished device (ENOENT, ENODEV) or a busy one must not send the user to udev rules.
    constexpr errno_case cases[] = {{EACCES, true}, {EPERM, true}, {ENOENT, false}, {ENODEV, false},
                                    {EBUSY, false}, {EIO, false},  {0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_permission_error(c.error_number), c.permission) << "errno " << c.error_number;
    }
}

TEST(PermissionHint, TextWithoutInstalledRuleSaysHowToInstallIt) {
    const std::string text = permission_hint_text("/dev/hidraw3", nullptr);
    EXPECT_EQ(text,
              "flashlink: no permission to open /dev/hidraw3; install the udev rule "
              "70-brantix-flashlink.rules (packaging/ in the source tree): sudo cp "
              "packaging/70-brantix-flashlink.rules /etc/udev/rules.d/ && sudo udevadm control "
              "--reload && sudo udevadm trigger\n");
}

TEST(PermissionHint, TextWithInstalledRuleSaysHowToApplyIt) {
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

TEST(PermissionHint, WrittenOncePerRun) {
    file_ptr out{std::tmpfile()};
    ASSERT_NE(out, nullptr);
    bool shown = false;
    EXPECT_TRUE(print_hint_once(out.get(), "first\n", shown));
    EXPECT_TRUE(shown);
    EXPECT_FALSE(print_hint_once(out.get(), "second\n", shown));
    EXPECT_EQ(contents(out.get()), "first\n");
}

TEST(PermissionHint, NoHintForANodeThatIsGone) {
    // A device unplugged between enumeration and open: not a permission matter, and the
    // once-only flag stays clear for a later real permission failure.
    file_ptr out{std::tmpfile()};
    ASSERT_NE(out, nullptr);
    bool shown = false;
    const std::string gone =
        (std::filesystem::temp_directory_path() / "flashlink-no-such-hidraw").string();
    EXPECT_FALSE(hint_for_node(out.get(), gone.c_str(), shown));
    EXPECT_FALSE(hint_for_node(out.get(), nullptr, shown));
    EXPECT_FALSE(shown);
    EXPECT_EQ(contents(out.get()), "");
}

#ifndef _WIN32
TEST(PermissionHint, HintForANodeTheUserMayNotOpen) {
    const std::filesystem::path node =
        std::filesystem::temp_directory_path() /
        ("flashlink-hidraw-" + std::to_string(static_cast<long>(getpid())));
    std::ofstream{node} << "";
    file_ptr out{std::tmpfile()};
    ASSERT_NE(out, nullptr);
    bool shown = false;

    // Readable and writable: hid_open failed for another reason, no hint.
    EXPECT_FALSE(hint_for_node(out.get(), node.c_str(), shown));

    // Mode 0, like a hidraw node without the rule. Root may open it anyway, so root gets no hint.
    ASSERT_EQ(chmod(node.c_str(), 0), 0);
    const bool denied = geteuid() != 0;
    EXPECT_EQ(hint_for_node(out.get(), node.c_str(), shown), denied);
    EXPECT_FALSE(hint_for_node(out.get(), node.c_str(), shown));  // once per run
    const std::string written = contents(out.get());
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
