/*
 * Joins the rows of `runs` into one string in id order, a space between rows, such as "1:ok
 * 2:failed"; an empty table gives "".
 */
#include "station_checks.h"

std::string stored_rows(sqlite3* db) {
    std::string text;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT id || ':' || result FROM runs ORDER BY id", -1, &statement,
                       nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        text += (text.empty() ? "" : " ") +
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return text;
}
