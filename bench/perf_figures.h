// The figure groups of flashlink_perf. Each measures its figures against references taken in
// the same run and adds their rows to the table, or a row "not measured" and a note of why.
// `dir` is a scratch folder for the files the program reads and writes; `repeat` the runs of
// each measure (the median is shown).
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

// 7: exec to banner against a trivial program linked alike, `runs` starts of each.
void figure_startup(int runs);

// 4: crc16 throughput, read from Google Benchmark's CSV at `csv_path`.
void figure_crc16(const std::string& csv_path);

// 1, 1b: the pacing of an Upg of 64 KiB against bare 5 ms sleeps and a bare write+sleep loop.
void figure_upg(const std::string& dir, int repeat);

// 8: an Upg with --trace against without.
void figure_upg_trace(const std::string& dir, int repeat);

// 1c: an Upg with --progress against without.
void figure_upg_progress(const std::string& dir, int repeat);

// 2: the round trips of an Upl against bare sleeps and the device's own round trip.
void figure_upl(const std::string& dir, int repeat);

// 3, 6a, 6b: a Vrf of 1 MiB against srec_cat on the same CRC, and the resident memory.
void figure_vrf_and_memory(const std::string& dir, int repeat);

// 5a, 5b: CPU while idle, searching and connected, over `window`, against bare sleep loops
// run as `self --sleep-loop MS`.
void figure_idle(const std::string& self, std::chrono::seconds window);

// 9: 1, 4, 8 and 16 units programmed at once against one unit alone.
void figure_scale(const std::string& dir);

// 11, 12a, 12b: the station in auto mode on 1, 4, 8 and 16 units against examples/program-all.sh
// on as many, and the station idle with its 16 units done against its bus watcher alone.
void figure_station_throughput(const std::string& dir);

// 19: a full work-order run (program, reboot, version, data, read-back) on 1, 8 and 16 units,
// the station in auto mode under the order against the back end's own sessions alone.
void figure_station_orders(const std::string& dir);

// 13: the delay from a back end's progress line to its event on /api/events, against a no-op
// change's way to the same stream.
void figure_station_events(const std::string& dir);

// 14: /api/status and /api/runs on a record of 1,000,000 runs against 10, SQLite and PostgreSQL;
// the data folder full and read-only (as root: a small file system of its own).
void figure_station_record(const std::string& dir);
// 15: the API under 50 keep-alive clients (status, units, runs, CSV) with 8 units attached,
// against the same clients on a page file.
void figure_station_api(const std::string& dir);

// 21: the same clients on a station whose record holds 1,000,000 runs against an empty record.
void figure_station_api_record(const std::string& dir);

// 22: GET /api/yield, the local day and the week, on a record of `runs` runs from 20 stations
// against 10, SQLite and PostgreSQL, and the station's peak memory over a series of them.
void figure_station_yield(const std::string& dir, std::size_t runs);

// 20: 200 clients holding /api/events open while 8 units program in auto mode, against the same
// run watched by one client.
void figure_station_watchers(const std::string& dir);

// 16a, 16b: 32 units through the station in auto mode, each unit's time against one unit alone,
// and the station's CPU per unit programmed.
void figure_station_scale(const std::string& dir);

// 17a-d: units leaving and coming back mid-run for `length` under auto mode: runs recorded
// against runs seen, units left running, memory growth after the first minute, failed rows not
// told unplugged or without a port.
void figure_station_soak(const std::string& dir, std::chrono::seconds length);

// 18a-c: a back end stopped with SIGSTOP for 30 s: the API's answers against before, the lines
// the station said, the runs recorded against the runs ended.
void figure_station_stopped_back_end(const std::string& dir);
