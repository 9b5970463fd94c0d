// A failed run's reason class: its reason with the unit's own values taken out, so that the same
// failure of many units reads as one text and a Pareto of failures can count them together.
#pragma once
#include <string>
#include <string_view>

#include "record.h"

// Placeholders the class puts where a value stood.
inline constexpr std::string_view class_number = "N";       // a number, decimal or hex, a byte run
inline constexpr std::string_view class_path = "PATH";      // a file or device path
inline constexpr std::string_view class_port = "PORT";      // a USB port ("1-3.2")
inline constexpr std::string_view class_serial = "SERIAL";  // the unit's serial number
inline constexpr std::string_view class_quoted = "...";     // inside quotes: what a unit answered

// The class of `reason`: numbers (and words holding one: serials, versions, times), hex values and
// byte runs become N, lists of them ("5, 7 and 9", "1, 2, 3 and 4 more") one N, and a count's noun
// its plural ("1 line" reads as "N lines"); paths become PATH, USB ports PORT, quoted texts "...".
// Spaces are collapsed. `serial` and `port`, where given, are taken out wherever they stand, even
// without a digit. Pure: the same reason always gives the same class.
std::string reason_class(std::string_view reason, std::string_view serial = {},
                         std::string_view port = {});

// The class of a row's reason, with its unit's serial number and port taken out; "" for a row
// without a reason.
std::string reason_class(const run_row& row);

// Sets row.reason_class from its reason where it is still empty: a row written before the column
// existed, or a run cut short and marked by the record itself, reads with its class.
void fill_reason_class(run_row& row);
// The row as a run's end writes it: with its reason's class.
run_row with_reason_class(run_row row);
