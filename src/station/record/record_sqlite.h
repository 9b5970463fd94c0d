// The record in an SQLite file (the embedded default).
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "record.h"

// Opens `file`, migrates it and marks `station`'s running rows interrupted; null with `error`.
// `say` hears of the writes the file refuses, kept in memory meanwhile.
std::unique_ptr<record_store> open_sqlite_record(const std::filesystem::path& file,
                                                 const std::string& station, std::string& error,
                                                 record_notice say);
