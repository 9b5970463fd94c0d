// Discovery's outcomes that a real or simulated device cannot easily produce: a listed device
// that cannot be opened, and an enumeration entry without a product string (fake_hid.h lists
// the device).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "devices.h"
#include "fake_hid.h"
#include "link_state.h"
#include "permission_hint.h"

namespace {
void reset_shared_state() {
    link_state = LINK_SEARCH;
    wanted_mode = MODE_ANY;
    connect_prompt_shown = false;
    in_bootloader = false;
    select_devices({});  // no selectors, and the run's notes and rotation forgotten
}

struct failure_case {
    const char* name;
    bool open_fails;
    bool product_string_missing;
    const char* printed;
    int closes;  // a device that was opened is closed again
};

constexpr failure_case failure_cases[] = {
    {"open fails", true, false, "unable to open device\n", 0},
    {"no product string", false, true, "Problemo\n", 1},
};

TEST(discovery, failures_reset_the_link_and_give_no_device) {
    for (const failure_case& c : failure_cases) {
        SCOPED_TRACE(c.name);
        reset_shared_state();
        fake_hid::reset();
        fake_hid::device_state& fake = fake_hid::state();
        fake.open_fails = c.open_fails;
        fake.product_string_missing = c.product_string_missing;

        testing::internal::CaptureStdout();
        hid_device* const device = discover_device();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(link_state.load(), LINK_RESET);
        EXPECT_EQ(wanted_mode.load(), MODE_ANY);  // nothing was learnt of the device
        EXPECT_EQ(fake.opens, 1);
        EXPECT_EQ(fake.closes, c.closes);
        EXPECT_EQ(fake.frees, fake.enumerations);  // every list handed back
    }
}

TEST(discovery, a_failed_open_is_reported_again_on_every_pass) {
    reset_shared_state();
    fake_hid::reset();
    fake_hid::state().open_fails = true;

    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 3; ++pass) {
        link_state = LINK_SEARCH;
        EXPECT_EQ(discover_device(), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unable to open device\nunable to open device\nunable to open device\n");
    // A device is present, so the please-connect line never shows.
    EXPECT_FALSE(connect_prompt_shown.load());
}

// The reason of a failure that repeats every pass is said once, and again only after something
// changed: another reason, or a device accepted in between.
TEST(discovery, a_repeated_failure_is_said_once_until_something_changes) {
    reset_shared_state();
    fake_hid::reset();
    fake_hid::device_state& fake = fake_hid::state();
    forget_search_failure();
    const auto pass = [] {
        link_state = LINK_SEARCH;
        testing::internal::CaptureStdout();
        hid_device* device = discover_device();
        testing::internal::GetCapturedStdout();
        return device;
    };
    const std::string open_failed =
        "flashlink: cannot open the device at /dev/hidraw7: fake write failure\n";
    const std::string no_product =
        "flashlink: the device at /dev/hidraw7 gives no product string; searching again\n";

    testing::internal::CaptureStderr();
    fake.open_fails = true;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pass(), nullptr);
    fake.open_fails = false;
    fake.product_string_missing = true;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(pass(), nullptr);
    fake.open_fails = true;
    EXPECT_EQ(pass(), nullptr);
    fake.open_fails = false;
    fake.product_string_missing = false;
    EXPECT_NE(pass(), nullptr);  // accepted: the next failure speaks again
    fake.open_fails = true;
    EXPECT_EQ(pass(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              open_failed + no_product + open_failed + open_failed);
}

// The listing that --list prints and discovery searches: the listed device as data, and the
// selectors that keep or drop it.
TEST(device_listing, gives_each_device_as_data_and_keeps_only_what_every_selector_matches) {
    fake_hid::reset();
    const std::vector<listed_device> all = list_devices({});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path, "/dev/hidraw7");
    EXPECT_EQ(all[0].product_id, 0xF373);
    EXPECT_EQ(all[0].serial, "");  // the entry has none
    EXPECT_FALSE(all[0].bootloader);
    EXPECT_TRUE(all[0].product_given);
    EXPECT_EQ(all[0].product, "Brantix Device");
    EXPECT_EQ(device_line(all[0]), "/dev/hidraw7\t0xF373\t-\t-\tmain\tBrantix Device");

    struct selector_case {
        const char* name;
        device_selectors selectors;
        std::size_t kept;
    };
    const selector_case cases[] = {
        {"its path", {.path = "/dev/hidraw7"}, 1},
        {"another path", {.path = "/dev/hidraw8"}, 0},
        {"a serial number it lacks", {.serial = "SIM0001"}, 0},
        {"a port it is not on", {.port = "1-4"}, 0},
        {"its path but another port", {.port = "1-4", .path = "/dev/hidraw7"}, 0},
    };
    for (const selector_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list_devices(c.selectors).size(), c.kept);
    }

    // A device that gives no product string is listed, and says so.
    fake_hid::state().product_string_missing = true;
    const std::vector<listed_device> bare = list_devices({});
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_FALSE(bare[0].product_given);
    EXPECT_EQ(bare[0].product, std::nullopt);
    EXPECT_EQ(fake_hid::state().frees, fake_hid::state().enumerations);
}

// HIDAPI may keep no reason for a failed open (0.13 gives "Success" when the node opened but failed
// its HID check): the line then says what was seen, and that the search goes on.
TEST(discovery, an_open_failure_without_a_reason_says_what_was_seen) {
    const std::string seen =
        "flashlink: cannot open the device at /dev/hidraw7: its node does not answer as a HID "
        "device yet; searching again\n";
    for (const wchar_t* text : {L"Success", L"", static_cast<const wchar_t*>(nullptr)}) {
        SCOPED_TRACE(text == nullptr ? "null" : *text == L'\0' ? "empty" : "Success");
        reset_shared_state();
        fake_hid::reset();
        forget_search_failure();
        fake_hid::state().open_fails = true;
        fake_hid::state().error_text = text;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(discover_device(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), seen);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to open device\n");
        EXPECT_EQ(link_state.load(), LINK_RESET);
    }
}
}  // namespace
