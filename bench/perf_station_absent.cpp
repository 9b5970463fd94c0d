// The station's figures in a build without the station (FLASHLINK_BUILD_STATION off): rows that
// say so.
#include "perf_figures.h"
#include "perf_table.h"

// These definitions carry the signatures declared in perf_figures.h, so a caller links the same
// way with or without the station. Each ignores its arguments and measures nothing. A station
// figure added to that header needs a counterpart here if this build calls it. This single row
// stands for 11, 12a and 12b.
void figure_station_throughput(const std::string&) {
    failed("11 station", "built without flashlink_station");
}

void figure_station_events(const std::string&) {
    failed("13 station", "built without flashlink_station");
}

void figure_station_record(const std::string&) {
    failed("14 station record", "built without flashlink_station");
}

void figure_station_api(const std::string&) {
    failed("15 station API", "built without flashlink_station");
}

void figure_station_scale(const std::string&) {
    failed("16 station scale", "built without flashlink_station");
}

// One row stands for the whole group 17a-d, and the function returns at once, whatever length was
// asked for.
void figure_station_soak(const std::string&, std::chrono::seconds) {
    failed("17 station soak", "built without flashlink_station");
}

void figure_station_stopped_back_end(const std::string&) {
    failed("18 station stopped back end", "built without flashlink_station");
}

void figure_station_orders(const std::string&) {
    failed("19 station order", "built without flashlink_station");
}

void figure_station_watchers(const std::string&) {
    failed("20 station event clients", "built without flashlink_station");
}

void figure_station_api_record(const std::string&) {
    failed("21 station API on a large record", "built without flashlink_station");
}

// The run count is unused, so no record is filled.
void figure_station_yield(const std::string&, std::size_t) {
    failed("22 station yield", "built without flashlink_station");
}
