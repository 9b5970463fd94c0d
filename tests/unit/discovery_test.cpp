// Discovery's outcomes that a real or simulated device cannot easily produce: a listed device
// that cannot be opened, and an enumeration entry without a product string (fake_hid.h lists
// the device).
#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "fake_hid.h"

namespace {
void reset_shared_state() {
    link_state = LINK_SEARCH;
    wanted_mode = MODE_ANY;
    device_found = false;
    connect_prompt_shown = false;
    in_bootloader = false;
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
        EXPECT_FALSE(device_found.load());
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
}  // namespace
