/*
 * Computes yield figures from the runs table for either SQL dialect and turns them into JSON. The
 * SQL builders share one window filter and one parameter list, whose orders must agree; read_yield
 * runs their statements through the caller's reader and collects the cells, which arrive as text.
 * Names travel as hex and are turned back into bytes here. The station list takes the same path,
 * and stations_json joins it with the day's figures by station name.
 */
#include "yield_sql.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "number_text.h"
#include "reason_class.h"

// Hex keeps a value intact in a text cell whatever bytes it holds; unhex is the way back.
std::string hex_of(const std::string& expression, sql_dialect dialect) {
    return dialect == sql_dialect::sqlite ? "hex(" + expression + ")"
                                          : "encode(" + expression + ", 'hex')";
}

std::string unhex(const std::string& text) {
    std::string bytes;
    // SQLite's hex() gives capitals and PostgreSQL's encode() small letters, so 0x20 is set to
    // fold both: "4A" and "4a" each give 4 << 4 | 10 = 74. The input is taken to be hex; other
    // characters are not detected.
    const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1]));
    return bytes;
}

namespace {

using json = nlohmann::ordered_json;

// The runs the window and the filters name: $1 since, $2 until, then each filter given, in
// this order.
std::string window_filter(const yield_query& query) {
    std::string where = "started_at >= $1 AND started_at < $2 AND result IN ('passed', 'failed')";
    // Numbers are handed out only to the filters given: with an order and a port but no station,
    // the order is $3 and the port $4. parameters_of must push its values in this same order.
    int parameter = 3;
    if (query.station) where += " AND station = $" + std::to_string(parameter++);
    if (query.order) where += " AND order_id = $" + std::to_string(parameter++);
    if (query.port) where += " AND port = $" + std::to_string(parameter++);
    return where;
}

std::vector<sql_parameter> parameters_of(const yield_query& query) {
    std::vector<sql_parameter> parameters{{query.since}, {query.until}};
    if (query.station) parameters.push_back({*query.station, true});
    if (query.order) parameters.push_back({*query.order});
    if (query.port) parameters.push_back({*query.port, true});
    return parameters;
}

// Per group: runs, units, units whose first run passed, units whose latest run passed. A unit's
// runs are numbered within its group in one ordering, the latest being the one with no run after
// it: one sort of the window's rows, where numbering both ways took two. The group is the
// column's bytes, made hex only in the group's one output row, never in the rows sorted.
std::string counts_sql(const yield_query& query, sql_dialect dialect, const std::string& column) {
    // Without a column every run falls into one group, the whole window. Units are counted per
    // group, so one tested at two ports counts once in the total and once under each port.
    const std::string key = column.empty() ? "''" : column;
    const std::string name = column.empty() ? "''" : hex_of("g", dialect);
    // A unit that failed and then passed gives 2 runs, 1 unit, 0 first passes and 1 final: its
    // first run has n_first = 1, its last has no next_id. Runs that started at the same time are
    // ordered by id, so first and latest stay definite. A window without runs gives no row at all.
    return in_dialect("WITH w AS (SELECT " + key +
                          " AS g, serial, result, started_at, id FROM runs WHERE " +
                          window_filter(query) +
                          "), r AS (SELECT g, result, ROW_NUMBER() OVER unit_runs AS n_first, "
                          "LEAD(id) OVER unit_runs AS next_id FROM w WINDOW unit_runs AS "
                          "(PARTITION BY g, serial ORDER BY started_at, id)) SELECT " +
                          name +
                          ", COUNT(*), SUM(CASE WHEN n_first = 1 THEN 1 ELSE 0 END), "
                          "SUM(CASE WHEN n_first = 1 AND result = 'passed' THEN 1 ELSE 0 END), "
                          "SUM(CASE WHEN next_id IS NULL AND result = 'passed' THEN 1 ELSE 0 END) "
                          "FROM r GROUP BY g ORDER BY g",
                      dialect);
}

// Failures by step and reason class. A row without its class (written by another program, or
// before the class existed) is grouped by its reason and its unit, whose class the station
// makes: the class takes the unit's serial and port out.
std::string pareto_sql(const yield_query& query, sql_dialect dialect) {
    const std::string unclassed = "length(reason_class) = 0";
    // Classed rows get an empty serial and port here, so that they group by step and class alone
    // instead of splitting up by unit.
    const auto of_unclassed = [&](const std::string& column) {
        return "CASE WHEN " + unclassed + " THEN " + hex_of(column, dialect) + " ELSE '' END";
    };
    // read_yield reads these columns by position: step, class or reason, the flag for an unclassed
    // row, serial, port, count.
    return in_dialect(
        "SELECT " + hex_of("step", dialect) + ", " +
            hex_of("CASE WHEN " + unclassed + " THEN reason ELSE reason_class END", dialect) +
            ", CASE WHEN " + unclassed + " THEN 1 ELSE 0 END, " + of_unclassed("serial") + ", " +
            of_unclassed("port") + ", COUNT(*) FROM runs WHERE " + window_filter(query) +
            " AND result = 'failed' GROUP BY 1, 2, 3, 4, 5",
        dialect);
}

// Units passed in each hour of the window, counted from `since`. A window that starts on the
// hour has its hours as the times' first 13 characters ("2026-12-16T10"), read as text; another
// one counts each run's seconds from `since`, which parses every row's time.
std::string per_hour_sql(const yield_query& query, sql_dialect dialect, bool on_the_hour) {
    // Both dialects round down to whole hours: a run 5400 seconds after `since` falls into hour 1.
    // The window filter keeps out runs before `since`, so the difference isn't negative.
    const std::string hour =
        on_the_hour ? "substr(started_at, 1, 13)"
        : dialect == sql_dialect::sqlite
            ? "(CAST(strftime('%s', started_at) AS INTEGER) - CAST(strftime('%s', $1) AS "
              "INTEGER)) / 3600"
            : "CAST(FLOOR(EXTRACT(EPOCH FROM (CAST(started_at AS timestamptz) - CAST($1 AS "
              "timestamptz))) / 3600) AS BIGINT)";
    // A unit that passes twice within one hour counts once there; passing in two different hours,
    // it counts in both, so the hours can add up to more than the units.
    return in_dialect("SELECT " + hour + ", COUNT(DISTINCT serial) FROM runs WHERE " +
                          window_filter(query) + " AND result = 'passed' GROUP BY 1",
                      dialect);
}

std::uint64_t count_of(const std::string& cell) {
    // A cell that holds no number counts as 0 rather than failing the whole reading.
    return number_from_text<std::uint64_t>(cell).value_or(0);
}

yield_counts counts_of(const std::vector<std::string>& row) {
    return yield_counts{count_of(row.at(1)), count_of(row.at(2)), count_of(row.at(3)),
                        count_of(row.at(4))};
}

json rate_of(std::uint64_t part, std::uint64_t whole) {
    // No units means no rate: null, which a reader can tell from a rate of 0.
    return whole == 0 ? json(nullptr) : json(static_cast<double>(part) / whole);
}

json counts_json(const yield_counts& counts) {
    return json{
        {"runs", counts.runs},
        {"units", counts.units},
        {"first_pass",
         {{"units", counts.first_pass}, {"rate", rate_of(counts.first_pass, counts.units)}}},
        {"final", {{"units", counts.final}, {"rate", rate_of(counts.final, counts.units)}}}};
}

json groups_json(const std::vector<yield_group>& groups, const char* key) {
    json array = json::array();
    for (const yield_group& group : groups) {
        json entry{{key, group.name}};
        // Merged into the entry itself, so the counts stand beside the group's name and not in an
        // object below it.
        entry.update(counts_json(group.counts));
        array.push_back(entry);
    }
    return array;
}

}  // namespace

std::optional<std::time_t> time_of_iso(const std::string& text) {
    std::tm utc{};
    if (text.size() != sizeof "2026-12-16T21:34:06Z" - 1) return std::nullopt;
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    const std::time_t time = timegm(&utc);
    // A date that does not exist (February 30th) reads back as another.
    if (utc_iso(time) != text) return std::nullopt;
    return time;
}

// Runs six statements in turn: four groupings, the failures, the hours. The first that fails ends
// the reading with its reason, so no partly filled figures are returned.
result<yield_figures> read_yield(const yield_query& query, sql_dialect dialect,
                                 const sql_reader& read) {
    const std::vector<sql_parameter> parameters = parameters_of(query);
    yield_figures figures;
    const struct {
        std::string column;  // none: the whole window
        std::vector<yield_group>* into;
    } groupings[]{{"", nullptr},
                  {"station", &figures.by_station},
                  {"port", &figures.by_port},
                  {"operator", &figures.by_operator}};
    for (const auto& grouping : groupings) {
        result<sql_rows> rows = read(counts_sql(query, dialect, grouping.column), parameters);
        if (!rows) return failure{rows.reason()};
        for (const auto& row : *rows) {
            // Runs with an empty operator are left out of by_operator, whose counts can therefore
            // add up to less than the total. An empty station or port keeps its group.
            if (grouping.into == nullptr)
                figures.total = counts_of(row);
            else if (!row.at(0).empty() || grouping.into != &figures.by_operator)
                grouping.into->push_back({unhex(row.at(0)), counts_of(row)});
        }
    }
    result<sql_rows> failures = read(pareto_sql(query, dialect), parameters);
    if (!failures) return failure{failures.reason()};
    std::map<std::pair<std::string, std::string>, std::uint64_t> by_class;
    for (const auto& row : *failures) {
        std::string text = unhex(row.at(1));
        if (row.at(2) == "1") text = reason_class(text, unhex(row.at(3)), unhex(row.at(4)));
        // Added up, not assigned: several unclassed rows with different reasons or units can come
        // down to one class, and so can a row that was stored with it.
        by_class[{unhex(row.at(0)), std::move(text)}] += count_of(row.at(5));
    }
    for (auto& [key, count] : by_class)
        figures.pareto.push_back({key.first, key.second, count});
    // The map yields entries by step and class, and the stable sort keeps that order among equal
    // counts, so the same data always lists the same way.
    std::stable_sort(
        figures.pareto.begin(), figures.pareto.end(),
        [](const pareto_entry& one, const pareto_entry& other) { return one.count > other.count; });

    const std::time_t since = time_of_iso(query.since).value_or(0);
    const std::time_t until = time_of_iso(query.until).value_or(since);
    // Rounded up so that a last part of an hour has its own slot: 5400 seconds give (5400 + 3599)
    // / 3600 = 2. An `until` that can't be read is taken as `since` and gives no slots.
    figures.per_hour.assign(static_cast<std::size_t>((until - since + 3599) / 3600), 0);
    const bool on_the_hour = since % 3600 == 0;
    result<sql_rows> hours = read(per_hour_sql(query, dialect, on_the_hour), parameters);
    if (!hours) return failure{hours.reason()};
    // Hours in which nothing passed have no row and keep their 0.
    for (const auto& row : *hours) {
        std::uint64_t hour = figures.per_hour.size();  // none: a time in no form of the rows'
        // On the hour the cell is a time's start: with `since` at 10:00, "2026-12-16T12" is
        // completed to 12:00:00Z and lands in slot 2. Otherwise the cell is already the slot's
        // number.
        if (!on_the_hour)
            hour = count_of(row.at(0));
        else if (const auto start = time_of_iso(row.at(0) + ":00:00Z"); start && *start >= since)
            hour = static_cast<std::uint64_t>((*start - since) / 3600);
        // Drops a row whose hour was not recognised or lies beyond the window's slots.
        if (hour < figures.per_hour.size()) figures.per_hour[hour] = count_of(row.at(1));
    }
    return figures;
}

// Keeps one row per station: a name already there has both its times overwritten. ON CONFLICT
// needs a unique constraint on the name column.
std::string heartbeat_sql(sql_dialect dialect) {
    return in_dialect(
        "INSERT INTO stations (name, last_seen, started_at) VALUES ($1, $2, $3) ON CONFLICT "
        "(name) DO UPDATE SET last_seen = excluded.last_seen, started_at = excluded.started_at",
        dialect);
}

result<std::vector<station_seen>> read_stations(sql_dialect dialect, const sql_reader& read) {
    result<sql_rows> rows = read(
        "SELECT " + hex_of("name", dialect) + ", last_seen, started_at FROM stations ORDER BY 1",
        {});
    if (!rows) return failure{rows.reason()};
    std::vector<station_seen> stations;
    for (const auto& row : *rows)
        stations.push_back({unhex(row.at(0)), row.at(1), row.at(2)});
    return stations;
}

std::string stations_json(const std::vector<station_seen>& stations, const yield_figures& today,
                          std::time_t now) {
    json array = json::array();
    for (const station_seen& station : stations) {
        yield_counts counts;
        for (const yield_group& group : today.by_station)
            if (group.name == station.name) counts = group.counts;
        // A last_seen that can't be read counts as not running. One ahead of `now`, from a station
        // whose clock is fast, counts as running, since the difference is negative.
        const std::optional<std::time_t> seen = time_of_iso(station.last_seen);
        array.push_back({{"station", station.name},
                         {"last_seen", station.last_seen},
                         {"started_at", station.started_at},
                         {"running", seen && now - *seen <= running_within},
                         {"passed_today", counts.final},
                         {"units_today", counts.units},
                         {"first_pass_today", rate_of(counts.first_pass, counts.units)}});
    }
    // Names are raw bytes and may not be valid UTF-8; by default dump would throw on them, while
    // `replace` puts a replacement character in.
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string yield_json(const yield_query& query, const yield_figures& figures) {
    const auto filter = [](const std::optional<std::string>& value) {
        return value ? json(*value) : json(nullptr);
    };
    json body{{"since", query.since},
              {"until", query.until},
              {"station", filter(query.station)},
              {"order", filter(query.order)},
              {"port", filter(query.port)}};
    body.update(counts_json(figures.total));
    // Shares are taken of the failures listed, so they add up to 1 apart from rounding.
    std::uint64_t failed = 0;
    for (const pareto_entry& entry : figures.pareto)
        failed += entry.count;
    json pareto = json::array();
    for (const pareto_entry& entry : figures.pareto)
        pareto.push_back({{"step", entry.step},
                          {"reason_class", entry.reason_class},
                          {"count", entry.count},
                          {"share", rate_of(entry.count, failed)}});
    body["pareto"] = pareto;
    json per_hour = json::array();
    const std::time_t since = time_of_iso(query.since).value_or(0);
    // Slots are labelled from `since`, not from the clock's hours: a window from 10:30 has slots
    // at 10:30, 11:30 and so on.
    for (std::size_t hour = 0; hour < figures.per_hour.size(); ++hour)
        per_hour.push_back({{"hour", utc_iso(since + static_cast<std::time_t>(hour) * 3600)},
                            {"passed", figures.per_hour[hour]}});
    body["per_hour"] = per_hour;
    body["by_station"] = groups_json(figures.by_station, "station");
    body["by_port"] = groups_json(figures.by_port, "port");
    body["by_operator"] = groups_json(figures.by_operator, "operator");
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}
