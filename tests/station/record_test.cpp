// The record's behaviour, one code for SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "child_process.h"
#include "record_fixture.h"

namespace {

// Keeps the order of the rows, so comparing the result with a list of ids checks the sorting as
// well as the selection.
std::vector<std::string> ids(const std::vector<run_row>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(row.id);
    return out;
}

// Leaves the station, serial, result and order filters unset, which is different from setting them
// to an empty text: unset lists every run, empty matches only an empty field.
run_query query(std::size_t limit, std::size_t offset = 0) {
    run_query q;
    q.limit = limit;
    q.offset = offset;
    return q;
}

// Writes the same id twice. finish_run() has to replace the whole row that start_run() stored,
// including a header that is now gone, and must not add a second one.
TEST_P(record_both, a_run_started_then_finished_reads_back_whole) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    run_row row = sample_row("r1", "2026-12-16T10:00:00Z", "SN-1", result_running);
    record->start_run(row);
    auto running = record->run("r1");
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(describe(*running), describe(row));

    row = sample_row("r1", "2026-12-16T10:00:00Z", "SN-1", result_failed);
    row.header.reset();
    // What a run under a work order adds: the main firmware's answer is a unit's bytes.
    row.order = std::string(32, 'e');
    // The explicit length keeps the zero bytes, where a plain literal would stop at the first. The
    // 8 bytes are F, W, FF, a space, v, 2, the written zero and the literal's own terminator.
    row.app_version = std::string("FW\xff v2\x00", 8);
    row.readback_sha256 = std::string(64, 'f');
    record->finish_run(row);
    auto finished = record->run("r1");
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(describe(*finished), describe(row));
    // describe() compares escaped text; this compares the raw bytes, so a zero byte lost on the
    // way would show here whatever the escaping does.
    EXPECT_EQ(finished->app_version, row.app_version);
    EXPECT_EQ(record->runs(query(10)).size(), 1u);
    run_query by_order = query(10);
    by_order.order = row.order;
    EXPECT_EQ(ids(record->runs(by_order)), std::vector<std::string>{"r1"});
    by_order.order = std::string(32, 'd');
    EXPECT_TRUE(record->runs(by_order).empty());
    EXPECT_FALSE(record->run("r2").has_value());
    EXPECT_EQ(record->waiting(), 0u);
}

// Texts a unit or a request may bring, each stored in every text field a unit fills.
struct hostile_text {
    // Labels the failure through SCOPED_TRACE, because the text itself may be unreadable in a
    // terminal.
    const char* name;
    std::string text;
};
// The not_utf8 entry has bytes that can't stand in UTF-8: FF and FE, a lone continuation byte 80,
// a lead byte C3 followed by a plain bracket, and ED A0 80, which would encode a surrogate. The
// texts must differ from each other, since the test below expects one row for each serial.
const hostile_text hostile_texts[] = {
    {"markup", "<script>alert('x')</script>&amp;<b>"},
    {"quotes", "\"double\" 'single' `back`"},
    {"commas_and_lines", "a,b;c\r\nd\ne\rf\t"},
    {"not_utf8", std::string("\xff\xfe\x80 SN \xc3\x28 \xed\xa0\x80 end")},
    {"sql", "'; DROP TABLE runs; --"},
    {"formula", "=HYPERLINK(\"x\")"},
    {"empty", ""},
};

TEST_P(record_both, unit_texts_come_back_byte_for_byte_and_the_table_survives) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    int n = 0;
    for (const auto& [name, text] : hostile_texts) {
        SCOPED_TRACE(name);
        // Each row gets its own id and second, from h0 at 10:00:00 to h6 at 10:00:06. The time has
        // room for one digit of n, so ten texts are the most this pattern can take.
        run_row row = sample_row("h" + std::to_string(n),
                                 "2026-12-16T10:00:0" + std::to_string(n) + "Z", text);
        ++n;
        row.port = text;
        row.firmware_name = text;
        // sample_row() fills the header whatever the result, so it can be dereferenced without a
        // check.
        row.header->product = text;
        row.header->comment = text;
        row.reason = text;
        row.version = text;
        record->start_run(row);
        record->finish_run(row);
        auto back = record->run(row.id);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(describe(*back), describe(row));
        // Searching takes the text through the query as well as through the insert. For the empty
        // text it must find the one row with an empty serial, not every row as an unset filter
        // would.
        run_query by_serial = query(10);
        by_serial.serial = text;
        const auto found = record->runs(by_serial);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front().id, row.id);
    }
    EXPECT_EQ(record->runs(query(100)).size(), std::size(hostile_texts));
    // Exports don't throw on the bytes and keep the rows apart.
    const auto rows = record->runs(query(100));
    // parse() throws on malformed JSON and on invalid UTF-8, so this line also shows that the
    // export has dealt with quotes, line breaks and the not_utf8 bytes.
    EXPECT_EQ(nlohmann::json::parse(runs_json(rows)).size(), std::size(hostile_texts));
    // The table is still there for a new session.
    record.reset();
    record = open();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->runs(query(100)).size(), std::size(hostile_texts));
}

TEST_P(record_both, lists_newest_first_with_paging_and_filters) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    // Written out of order; two share a start time and are ordered by id.
    struct written {
        const char* id;
        const char* started_at;
        const char* serial;
        std::string_view result;
    };
    // Rows e and f start in the same second and the greater id is listed first, so the whole list
    // reads g, f, e, d, c, b, a. Without that second sort key the pages could overlap or miss a
    // row.
    const written rows[] = {
        {"c", "2026-12-16T10:00:03Z", "A", result_passed},
        {"a", "2026-12-16T10:00:01Z", "B", result_failed},
        {"e", "2026-12-16T10:00:05Z", "A", result_failed},
        {"b", "2026-12-16T10:00:02Z", "A", result_passed},
        {"f", "2026-12-16T10:00:05Z", "B", result_running},
        {"d", "2026-12-16T10:00:04Z", "B", result_passed},
        {"g", "2026-12-17T00:00:00Z", "A", result_stopped},
    };
    for (const auto& row : rows) {
        // start_run() stores the result it is given, so rows that are already finished need no
        // finish_run() here.
        record->start_run(sample_row(row.id, row.started_at, row.serial, row.result));
    }
    // Hides the fixture's listing() function inside this test. An empty optional means no filter.
    struct listing {
        std::size_t limit;
        std::size_t offset;
        std::optional<std::string> serial;
        std::optional<std::string> result;
        std::vector<std::string> expected;
    };
    // Limit and offset apply after the filters: serial A with result passed leaves c and b, so
    // limit 1 with offset 1 gives b. Of the seven rows, offset 6 leaves only a, and offset 7 gives
    // an empty list, not an error.
    const listing listings[] = {
        {50, 0, {}, {}, {"g", "f", "e", "d", "c", "b", "a"}},
        {3, 0, {}, {}, {"g", "f", "e"}},
        {3, 3, {}, {}, {"d", "c", "b"}},
        {3, 6, {}, {}, {"a"}},
        {3, 7, {}, {}, {}},
        {50, 0, "A", {}, {"g", "e", "c", "b"}},
        {50, 0, {}, "passed", {"d", "c", "b"}},
        {50, 0, "A", "passed", {"c", "b"}},
        {1, 1, "A", "passed", {"b"}},
        {50, 0, "B", "stopped", {}},
        {50, 0, "a", {}, {}},  // serials match exactly, case included
        {50, 0, "%", {}, {}},  // and a pattern character is just a character
    };
    for (const auto& listing : listings) {
        run_query q = query(listing.limit, listing.offset);
        q.serial = listing.serial;
        q.result = listing.result;
        SCOPED_TRACE(::testing::Message()
                     << "limit " << listing.limit << " offset " << listing.offset << " serial "
                     << listing.serial.value_or("-") << " result " << listing.result.value_or("-"));
        EXPECT_EQ(ids(record->runs(q)), listing.expected);
    }
}

TEST_P(record_both, lists_one_stations_runs_when_asked) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    // Stations sharing the record; a name is bytes, a pattern character just a character.
    struct written {
        const char* id;
        const char* started_at;
        const char* station;
        const char* serial;
    };
    const written rows[] = {
        {"a", "2026-12-16T10:00:01Z", "bench-1", "A"},
        {"b", "2026-12-16T10:00:02Z", "bench-2", "A"},
        {"c", "2026-12-16T10:00:03Z", "bench-1", "B"},
        {"d", "2026-12-16T10:00:04Z", "bench-2", "B"},
        {"e", "2026-12-16T10:00:05Z", "bench-1", "A"},
        {"f", "2026-12-16T10:00:06Z", "<b>'%", "A"},
    };
    for (const auto& row : rows) {
        run_row written_row = sample_row(row.id, row.started_at, row.serial);
        // The row's own station is what counts, not the name open() was given, so one record can
        // write rows for several stations.
        written_row.station = row.station;
        record->start_run(written_row);
    }
    struct listing {
        std::size_t limit;
        std::size_t offset;
        std::optional<std::string> station;
        std::optional<std::string> serial;
        std::vector<std::string> expected;
    };
    // Names must match whole: "bench" begins two stations' names and finds neither, and an empty
    // name finds nothing because no row has one. For bench-1 the rows are e, c, a, so limit 1 with
    // offset 1 gives c.
    const listing listings[] = {
        {50, 0, {}, {}, {"f", "e", "d", "c", "b", "a"}},
        {50, 0, "bench-1", {}, {"e", "c", "a"}},
        {50, 0, "bench-2", {}, {"d", "b"}},
        {1, 1, "bench-1", {}, {"c"}},
        {50, 0, "bench-1", "A", {"e", "a"}},
        {50, 0, "<b>'%", {}, {"f"}},
        {50, 0, "%", {}, {}},
        {50, 0, "bench", {}, {}},
        {50, 0, "", {}, {}},
    };
    for (const auto& listing : listings) {
        run_query q = query(listing.limit, listing.offset);
        q.station = listing.station;
        q.serial = listing.serial;
        SCOPED_TRACE(::testing::Message()
                     << "limit " << listing.limit << " offset " << listing.offset << " station "
                     << listing.station.value_or("-") << " serial "
                     << listing.serial.value_or("-"));
        EXPECT_EQ(ids(record->runs(q)), listing.expected);
    }
}

TEST_P(record_both, counts_a_stations_passed_and_failed_runs_since_a_time) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    // Run 1 starts one second before midnight and run 2 exactly on it, which puts them on either
    // side of the bound used below.
    record->start_run(sample_row("1", "2026-12-15T23:59:59Z", "S", result_passed));
    record->start_run(sample_row("2", "2026-12-16T00:00:00Z", "S", result_passed));
    record->start_run(sample_row("3", "2026-12-16T08:00:00Z", "S", result_failed));
    record->start_run(sample_row("4", "2026-12-16T09:00:00Z", "S", result_running));
    record->start_run(sample_row("5", "2026-12-16T09:00:00Z", "S", result_stopped));
    run_row other = sample_row("6", "2026-12-16T09:00:00Z", "S", result_passed);
    other.station = "station-2";
    record->start_run(other);

    // An empty time sets no lower bound. Runs 1 and 2 passed and run 3 failed; the running and
    // stopped rows count as neither, and run 6 belongs to the other station.
    const auto all = record->counts("station-1", "");
    EXPECT_EQ(all.passed, 2u);
    EXPECT_EQ(all.failed, 1u);
    EXPECT_EQ(all.first, "2026-12-15T23:59:59Z");
    // The bound is inclusive: run 2 starts on that very second and is counted, while run 1 drops
    // out, so passed falls from 2 to 1 and first moves to run 2.
    const auto today = record->counts("station-1", "2026-12-16T00:00:00Z");
    EXPECT_EQ(today.passed, 1u);
    EXPECT_EQ(today.failed, 1u);
    EXPECT_EQ(today.first, "2026-12-16T00:00:00Z");
    const auto other_station = record->counts("station-2", "");
    EXPECT_EQ(other_station.passed, 1u);
    EXPECT_EQ(other_station.failed, 0u);
    // A station without runs gives zeros and an empty first time, not an error.
    EXPECT_EQ(record->counts("nobody", "").passed, 0u);
    EXPECT_EQ(record->counts("nobody", "").first, "");
}

// A run still marked running when its station opens the record can't be going on any more, so
// opening closes it. Another station may really be at work on its own, so that row has to stay as
// it is.
TEST_P(record_both, opening_marks_only_this_stations_running_rows_interrupted) {
    auto record = open("station-1");
    ASSERT_NE(record, nullptr);
    const run_row mine = sample_row("mine", "2026-12-16T10:00:00Z", "S", result_running);
    run_row theirs = sample_row("theirs", "2026-12-16T10:00:01Z", "S", result_running);
    theirs.station = "station-2";
    const run_row done = sample_row("done", "2026-12-16T10:00:02Z", "S", result_passed);
    for (const auto& row : {mine, theirs, done})
        record->start_run(row);
    // The first record is closed before the second opens, as when a station restarts in the middle
    // of a run. The marking under test happens in the second open().
    record.reset();

    record = open("station-1");
    ASSERT_NE(record, nullptr);
    run_row expected = mine;
    expected.result = result_interrupted;  // finished_at stays "": when it ended is unknown
    EXPECT_EQ(describe(record->run("mine").value()), describe(expected));
    EXPECT_EQ(describe(record->run("theirs").value()), describe(theirs));
    EXPECT_EQ(describe(record->run("done").value()), describe(done));
}

TEST_P(record_both, exports_json_and_csv_exactly) {
    auto record = open();
    ASSERT_NE(record, nullptr);
    // The values are chosen for their first characters and separators: =, @ and - can start a
    // spreadsheet formula, and commas, quotes and line breaks need quoting in CSV.
    run_row a = sample_row("run-2", "2026-12-16T10:00:00Z", "=cmd|' /C calc'!A0", result_passed);
    a.station = "st";
    a.port = "1-1";
    a.product_id = 4660;
    a.firmware_name = "fw, \"v2\".hex";
    a.firmware_sha256 = "ab12";
    a.header = firmware_header{120, "P\xff", "2.0", "2026-12-01", "line1\nline2"};
    a.version = "2.0";
    a.trace_kept = true;
    a.operator_name = "=ana, \"line 2\"";
    run_row b = sample_row("run-1", "2026-12-16T09:00:00Z", "<b>x</b>", result_failed);
    b.station = "st";
    b.port = "@2";
    b.product_id = 1;
    b.firmware_name = "fw.hex";
    b.firmware_sha256 = "cd34";
    b.header.reset();
    b.reason = "-mismatch at 0x10";
    b.trace_kept = false;
    // Neither run was started first, so finish_run() also has to store a row whose id is new. The
    // older run is written first, yet run-2 must come first in the list.
    record->finish_run(b);
    record->finish_run(a);
    const auto rows = record->runs(query(10));

    // JSON keeps the leading = and @ as they are, but the byte FF becomes EF BF BD, the Unicode
    // replacement character. That piece is an ordinary literal because a raw one would not read
    // the \x escapes. An empty order is exported as null while other empty texts stay "", and
    // reason_class has N in place of the number 0x10.
    EXPECT_EQ(
        runs_json(rows),
        R"([{"id":"run-2","station":"st","port":"1-1","serial":"=cmd|' /C calc'!A0","product_id":4660,)"
        R"("firmware_name":"fw, \"v2\".hex","firmware_sha256":"ab12","header":{"lines":120,)"
        "\"product\":\"P\xEF\xBF\xBD\","
        R"("firmware":"2.0","date":"2026-12-01","comment":"line1\nline2"},)"
        R"("started_at":"2026-12-16T10:00:00Z","finished_at":"2026-12-16T10:00:59Z",)"
        R"("result":"passed","step":"","reason":"","version":"2.0","trace":true,"order":null,)"
        R"("app_version":"","readback_sha256":"","operator":"=ana, \"line 2\"",)"
        R"("reason_class":"","waiting":false},)"
        R"({"id":"run-1","station":"st","port":"@2","serial":"<b>x</b>","product_id":1,)"
        R"("firmware_name":"fw.hex","firmware_sha256":"cd34","header":null,)"
        R"("started_at":"2026-12-16T09:00:00Z","finished_at":"2026-12-16T09:00:59Z",)"
        R"("result":"failed","step":"Vrf","reason":"-mismatch at 0x10","version":"","trace":false,)"
        R"("order":null,"app_version":"","readback_sha256":"","operator":"",)"
        R"("reason_class":"-mismatch at N","waiting":false}])");

    // A field that starts with =, @ or - gets a leading apostrophe, so that a spreadsheet takes it
    // as text; this comes before the quoting, so the operator's apostrophe is inside the quotes.
    // Inner quotes are doubled. The missing header of run-1 leaves five empty columns, and the
    // byte FF stays as it is, unlike in JSON. Both sides pass through printable() to make a
    // difference readable.
    EXPECT_EQ(
        printable(runs_csv(rows)),
        printable("id,station,port,serial,product_id,firmware_name,firmware_sha256,"
                  "header_lines,header_product,header_firmware,header_date,header_comment,"
                  "started_at,finished_at,result,step,reason,version,trace,order_id,app_version,"
                  "readback_sha256,operator,reason_class,waiting\r\n"
                  "run-2,st,1-1,'=cmd|' /C calc'!A0,4660,\"fw, \"\"v2\"\".hex\",ab12,120,"
                  "P\xff,2.0,2026-12-01,\"line1\nline2\",2026-12-16T10:00:00Z,"
                  "2026-12-16T10:00:59Z,passed,,,2.0,true,,,,\"'=ana, \"\"line 2\"\"\",,false\r\n"
                  "run-1,st,'@2,<b>x</b>,1,fw.hex,cd34,,,,,,2026-12-16T09:00:00Z,"
                  "2026-12-16T09:00:59Z,failed,Vrf,'-mismatch at 0x10,,false,,,,,'-mismatch at "
                  "N,false\r\n"));
}

// Runs every TEST_P of record_both once for each kind, which SetUp() hands to use(). The kind also
// ends the test's name, so a new one may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(backends, record_both, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(record_open, refuses_a_url_of_another_kind_and_a_folder_it_cannot_write) {
    std::string error;
    EXPECT_EQ(open_record("mysql://host/db", "/tmp", "s", error, nullptr), nullptr);
    EXPECT_NE(error.find("postgresql://"), std::string::npos) << error;
    // Cleared so that the check below can't pass on text left from the first refusal.
    error.clear();
    // An empty URL selects SQLite. /proc takes no new folders, even from root, so the open fails
    // whichever user runs the tests.
    EXPECT_EQ(open_record("", "/proc/no-such-folder", "s", error, nullptr), nullptr);
    EXPECT_NE(error.find("record.sqlite"), std::string::npos) << error;
}

TEST(record_time, utc_now_is_iso_8601_with_seconds) {
    const auto now = utc_now_iso();
    ASSERT_EQ(now.size(), 20u) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now[19], 'Z');
    std::tm parsed{};
    ASSERT_NE(strptime(now.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr) << now;
    // timegm() reads the fields as UTC whatever the machine's zone. The two seconds allow for the
    // time that passes between the two clock readings.
    EXPECT_LE(std::abs(timegm(&parsed) - std::time(nullptr)), 2) << now;
}

// Worked by hand: each zone's local midnight before the instant, written in UTC; where the zone is
// ahead of UTC or behind it, the local date differs from UTC's.
TEST(record_time, the_day_starts_at_local_midnight_given_in_utc) {
    struct case_row {
        const char* zone;
        const char* instant;
        const char* day_start;
    };
    // In a POSIX zone text the sign is reversed: XST-2 is two hours ahead of UTC and XST5 five
    // behind. For XST-2, 23:30 UTC is already 01:30 on the 17th, and that day began at 00:00
    // local, which is 22:00 UTC on the 16th.
    constexpr case_row cases[] = {
        {"UTC0", "2026-12-17T05:00:00Z", "2026-12-17T00:00:00Z"},
        {"UTC0", "2026-12-17T00:00:00Z", "2026-12-17T00:00:00Z"},
        {"XST-2", "2026-12-16T23:30:00Z", "2026-12-16T22:00:00Z"},   // 01:30 on the 17th
        {"XST5", "2026-12-17T03:00:00Z", "2026-12-16T05:00:00Z"},    // 22:00 on the 16th
        {"XST-13", "2026-12-31T11:30:00Z", "2026-12-31T11:00:00Z"},  // 00:30 on New Year's day
    };
    const char* const saved = std::getenv("TZ");
    // Copied because the pointer from getenv() may no longer be good once setenv() has changed the
    // variable. After this, saved only tells whether TZ was set at all.
    const std::string before = saved ? saved : "";
    for (const case_row& row : cases) {
        ::setenv("TZ", row.zone, 1);
        ::tzset();
        std::tm parsed{};
        ASSERT_NE(strptime(row.instant, "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr);
        // The instant is the same in each zone, as timegm() ignores TZ; only the function under
        // test depends on it.
        EXPECT_EQ(local_day_start_iso(timegm(&parsed)), row.day_start)
            << row.zone << " at " << row.instant;
    }
    // The zone belongs to the whole process, so it is put back for the tests that follow. An unset
    // TZ has to be removed, since an empty one would not mean the machine's default zone.
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
