// The two programs the build delivers, by name and by the path of their build.
#pragma once
#include <array>
#include <string>
#include <string_view>

enum class deliverable { flashlink, flashlink_legacy };

inline constexpr std::array<deliverable, 2> both_deliverables{deliverable::flashlink,
                                                              deliverable::flashlink_legacy};

// "flashlink" or "flashlink_legacy": the program's file name, and its name in test listings.
std::string_view deliverable_name(deliverable which);

// Path of the built program of `which`.
std::string program_path(deliverable which);
