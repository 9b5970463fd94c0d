// An in-process stand-in for HIDAPI's hid_* functions over the simulated device's model
// (model_hid.cpp): one simulated Brantix device inside the program that links it in place of
// HIDAPI. Its set-up comes from the environment variable FLASHLINK_MODEL_HID, words separated by
// spaces:
//
//   mode=boot|main       the firmware the device runs (default boot)
//   product=ID           its product id (default 0xF373)
//   absent-ms=MS         attached only MS milliseconds after the program's first HIDAPI call
//   vanish-after=N       it takes N reports, then vanishes (once): the next write fails
//   back-after-ms=MS     a vanished device is attached again MS milliseconds later (else never)
//   answer-delay-ms=MS   every answer comes MS milliseconds later than the model gives it
//   answer=HEX           an answer in place of the model's next one (repeat for more, in order)
//   record=PATH          the file to append what the device sees to, one event a line:
//                        "open", "write <64 bytes in hex>", "write failed", "vanished",
//                        "close <the model's counts and downloaded bytes>", "exit"
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_model.h"

inline constexpr char model_hid_variable[] = "FLASHLINK_MODEL_HID";

struct model_hid_setup {
    sim_mode mode = sim_mode::bootloader;
    std::uint16_t product_id = sim_default_product_id;
    std::chrono::milliseconds absent{0};
    int vanish_after = -1;                     // reports; -1: never
    std::chrono::milliseconds back_after{-1};  // -1: never
    std::chrono::milliseconds answer_delay{0};
    std::vector<sim_report> answers;
    std::string record_path;
};

// Reads the set-up words of `text` into `setup`. False, with `error` naming the word, for a word
// it does not know or a value that does not fit.
bool parse_model_hid_setup(std::string_view text, model_hid_setup& setup, std::string& error);
