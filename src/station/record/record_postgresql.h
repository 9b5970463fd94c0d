// The record on a PostgreSQL server that several stations share, with a local spool for the
// writes the server can't take yet.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "record.h"

// Opens the record at `url` (as libpq takes it), its spool in `data_dir`; migrates the server's
// schema and marks `station`'s running rows interrupted now if the server answers, else once it
// does. Null with `error` set for a URL libpq can't parse, a spool that can't be opened, or a
// server whose schema is newer than this station knows. `say` hears of the writes the spool
// refuses, kept in memory meanwhile.
std::unique_ptr<record_store> open_postgresql_record(const std::string& url,
                                                     const std::filesystem::path& data_dir,
                                                     const std::string& station, std::string& error,
                                                     record_notice say);
