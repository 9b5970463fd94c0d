/*
 * Wraps libpq's calls so that connections and replies free themselves and values come out as
 * std::string. A caller connects with pg_connect, runs a statement through pg_params::exec, checks
 * the reply with pg_succeeded, then reads it with pg_text and pg_bytes or asks pg_error why it
 * failed.
 */
#include "pg_db.h"

namespace {
// How long a connection attempt may take.
constexpr std::string_view connect_timeout_s = "5";
}  // namespace

pg_connection pg_connect(const std::string& url, std::string* why) {
    // The URL's own settings come after the default timeout and so override it.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {connect_timeout_s.data(), url.c_str(), nullptr};
    // The 1 lets libpq read the dbname value as a whole connection URL, not just a database's
    // name.
    pg_connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        if (why) *why = connection ? PQerrorMessage(connection.get()) : "out of memory";
        return nullptr;
    }
    // The server's notices are not the station's messages: libpq would print them on standard
    // error.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
    return connection;
}

// A null reply counts as a failure; a query that finds no rows is still a success.
bool pg_succeeded(const pg_reply& result) {
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string pg_error(PGconn* connection, const pg_reply& result) {
    std::string message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// An SQL NULL reads as "", the same as an empty text.
std::string pg_text(const PGresult* result, int tuple, int column) {
    return std::string(PQgetvalue(result, tuple, column),
                       static_cast<std::size_t>(PQgetlength(result, tuple, column)));
}

// exec asks for results in text form, so a bytea arrives escaped: the bytes 4E 4F come as \x4e4f
// and are turned back into two bytes here.
std::string pg_bytes(const PGresult* result, int tuple, int column) {
    std::size_t size = 0;
    unsigned char* bytes = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result, tuple, column)), &size);
    if (!bytes) return {};
    std::string out(reinterpret_cast<const char*>(bytes), size);
    PQfreemem(bytes);
    return out;
}

pg_reply pg_params::exec(PGconn* connection, const std::string& sql) const {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& value : values_) {
        // A null pointer is how libpq takes an SQL NULL; the others point into values_, which must
        // stay unchanged until the call returns.
        values.push_back(value ? value->data() : nullptr);
        lengths.push_back(value ? static_cast<int>(value->size()) : 0);
    }
    return pg_reply(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()),
                                 types_.data(), values.data(), lengths.data(), formats_.data(), 0));
}
