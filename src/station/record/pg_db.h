// What the record's PostgreSQL code shares: connections and results that free themselves, a
// connection opened with a time limit, and parameters bound with fixed types (texts as text, unit
// data as binary bytea).
#pragma once
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The parameter types, stated so that every parameter's meaning is fixed (server OIDs).
inline constexpr Oid pg_bool_oid = 16;
inline constexpr Oid pg_bytea_oid = 17;
inline constexpr Oid pg_int8_oid = 20;
inline constexpr Oid pg_int4_oid = 23;
inline constexpr Oid pg_text_oid = 25;

struct pg_finisher {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using pg_connection = std::unique_ptr<PGconn, pg_finisher>;

struct pg_clearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using pg_reply = std::unique_ptr<PGresult, pg_clearer>;

// Connects to `url` (as libpq takes it) within 5 s unless the URL says otherwise, the server's
// notices kept off standard error; null when the server can't be reached, and libpq's message
// in `why` when asked for.
pg_connection pg_connect(const std::string& url, std::string* why = nullptr);

// Whether a statement succeeded; and why not (the server's or the connection's message).
bool pg_succeeded(const pg_reply& result);
std::string pg_error(PGconn* connection, const pg_reply& result);

// A value of a result as text, or a bytea value as its bytes.
std::string pg_text(const PGresult* result, int tuple, int column);
std::string pg_bytes(const PGresult* result, int tuple, int column);

// Parameters of one statement: texts as text, unit data as binary bytea (any byte string, as it
// is, whatever the server's encoding).
class pg_params {
public:
    void text(std::string_view value, Oid type = pg_text_oid) { add(std::string(value), type, 0); }
    void bytes(std::string_view value) { add(std::string(value), pg_bytea_oid, 1); }
    void number(long long value, Oid type) { add(std::to_string(value), type, 0); }
    void null(Oid type) { add(std::nullopt, type, 0); }

    pg_reply exec(PGconn* connection, const std::string& sql) const;

private:
    void add(std::optional<std::string> value, Oid type, int format) {
        values_.push_back(std::move(value));
        types_.push_back(type);
        formats_.push_back(format);
    }
    std::vector<std::optional<std::string>> values_;
    std::vector<Oid> types_;
    std::vector<int> formats_;
};
