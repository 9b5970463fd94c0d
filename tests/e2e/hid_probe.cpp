// hid_probe: a minimal HIDAPI client for checking the simulated device without the product. It
// runs the steps given as arguments in order and prints one line per step:
//   enum                  "dev VVVV:PPPP <product>" per HID device, then "end"
//   open PPPP             "open ok" or "open failed"
//   openpath PATH         opens the node at PATH: "open ok" or "open failed: <hid_error text>"
//   product               "product <string>" from the open device
//   write HEX             writes the bytes (report id 0 in front, zero-filled to 65): "write N"
//   read | readnb         blocking / non-blocking read: "read N HEX" with the bytes read
//   readt MS              read waiting at most MS ms: "read N HEX"
//   error                 "error <hid_error text>"
//   wait                  reads one line from standard input (a point to sync with the test)
//   close                 closes the device: "closed"
#include <hidapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void print_read(int count, const unsigned char* bytes) {
    std::printf("read %d ", count);
    for (int i = 0; i < count; ++i)
        std::printf("%02X", bytes[i]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    hid_init();
    hid_device* device = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        unsigned char buffer[65] = {};
        if (step == "enum") {
            hid_device_info* list = hid_enumerate(0, 0);
            for (hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
                std::printf("dev %04X:%04X %ls\n", entry->vendor_id, entry->product_id,
                            entry->product_string ? entry->product_string : L"(none)");
            }
            hid_free_enumeration(list);
            std::printf("end\n");
        } else if (step == "open") {
            ++i;
            device = hid_open(0x04D8, static_cast<unsigned short>(std::strtoul(value, nullptr, 16)),
                              nullptr);
            std::printf(device ? "open ok\n" : "open failed\n");
        } else if (step == "openpath") {
            ++i;
            device = hid_open_path(value);
            if (device != nullptr) {
                std::printf("open ok\n");
            } else {
                std::printf("open failed: %ls\n", hid_error(nullptr));
            }
        } else if (step == "product" && device) {
            wchar_t text[64] = {};
            const int result = hid_get_product_string(device, text, 64);
            std::printf("product %d %ls\n", result, text);
        } else if (step == "write" && device) {
            ++i;
            for (std::size_t at = 0; value[at] != '\0' && value[at + 1] != '\0' && at / 2 < 64;
                 at += 2) {
                const char pair[3] = {value[at], value[at + 1], '\0'};
                buffer[1 + at / 2] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
            }
            std::printf("write %d\n", hid_write(device, buffer, sizeof(buffer)));
        } else if (step == "read" && device) {
            hid_set_nonblocking(device, 0);
            print_read(hid_read(device, buffer, sizeof(buffer)), buffer);
        } else if (step == "readnb" && device) {
            hid_set_nonblocking(device, 1);
            print_read(hid_read(device, buffer, sizeof(buffer)), buffer);
            hid_set_nonblocking(device, 0);
        } else if (step == "readt" && device) {
            ++i;
            print_read(hid_read_timeout(device, buffer, sizeof(buffer), std::atoi(value)), buffer);
        } else if (step == "error" && device) {
            std::printf("error %ls\n", hid_error(device));
        } else if (step == "wait") {
            char line[100];
            if (std::fgets(line, sizeof(line), stdin) == nullptr) break;
        } else if (step == "close" && device) {
            hid_close(device);
            device = nullptr;
            std::printf("closed\n");
        } else {
            std::printf("bad step %s\n", step.c_str());
        }
        std::fflush(stdout);
    }
    if (device) hid_close(device);
    hid_exit();
    return 0;
}
