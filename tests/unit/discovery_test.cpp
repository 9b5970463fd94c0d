// Discovery's outcomes that a real or simulated device cannot easily produce: a listed device
// that cannot be opened, and an enumeration entry without a product string. A stand-in for the
// enumeration and open calls lives here; hid_set_nonblocking comes from fake_hid (transport_test).
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "console.h"
#include "fake_hid.h"

namespace {
struct enumeration_fake {
    wchar_t product[32] = L"Brantix Device";
    char path[32] = "/dev/hidraw7";
    hid_device_info entry{};
    bool open_fails = false;
    bool product_string_missing = false;
    int opens = 0;
    int closes = 0;
    int enumerations = 0;
    int frees = 0;
} fake;

void reset_shared_state() {
    link_state = LINK_SEARCH;
    wanted_mode = MODE_ANY;
    device_found = false;
    connect_prompt_shown = false;
    in_bootloader = false;
}
}  // namespace

hid_device_info* hid_enumerate(unsigned short, unsigned short) {
    ++fake.enumerations;
    fake.entry = hid_device_info{};
    fake.entry.path = fake.path;
    fake.entry.vendor_id = 0x04D8;
    fake.entry.product_id = 0xF373;
    fake.entry.product_string = fake.product_string_missing ? nullptr : fake.product;
    return &fake.entry;
}

void hid_free_enumeration(hid_device_info*) {
    ++fake.frees;
}

hid_device* hid_open(unsigned short, unsigned short, const wchar_t*) {
    ++fake.opens;
    return fake.open_fails ? nullptr : fake_hid::device();
}

int hid_get_product_string(hid_device*, wchar_t* text, size_t room) {
    if (room == 0) return -1;
    std::wcsncpy(text, fake.product, room);
    return 0;
}

void hid_close(hid_device*) {
    ++fake.closes;
}

namespace {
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
        fake = enumeration_fake{};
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
    fake = enumeration_fake{};
    fake.open_fails = true;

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
