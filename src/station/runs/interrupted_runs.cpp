#include "interrupted_runs.h"

#include <fstream>
#include <sstream>

#include "console_reader.h"
#include "trace_format.h"
#include "unit_runner.h"

namespace {
// What the trace shows: the last command the station sent and the last step that passed. Read
// up to the last whole event: a station killed mid-write leaves a cut last line.
struct trace_reading {
    std::string sent;    // the step of the last console line received ("Vrf app.hex" -> "Vrf")
    std::string passed;  // the last step an answer showed passed
};

trace_reading read_trace(const std::string& text) {
    trace_reading reading;
    const std::vector<std::string_view> lines = trace_lines(text);
    trace_event header;
    if (lines.empty() || !decode_trace_header(lines[0], header).empty()) return reading;
    // Standard output read as the run read it: prompts, lines and Red's tagged answer.
    console_reader answers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A cut line lacks its newline: only lines the file ends after are whole.
        if (i + 1 == lines.size() && !text.ends_with('\n')) break;
        trace_event event;
        if (!decode_trace_event(lines[i], event).empty()) break;
        const std::string* field = trace_field(event, "text");
        if (field == nullptr) continue;
        if (event.kind == trace_kind::line) {
            reading.sent = field->substr(0, field->find_first_of(" \n"));
            continue;
        }
        if (event.kind != trace_kind::answer) continue;
        answers.feed(*field);
        while (const std::optional<console_item> item =
                   answers.next(console_line::version_tag, console_line::version_answer_bytes))
            if (const std::string_view passed = step_passed_by(item->line); !passed.empty())
                reading.passed = passed;
    }
    return reading;
}

std::optional<std::string> file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}
}  // namespace

std::filesystem::path run_trace_file(const std::filesystem::path& traces, const std::string& id) {
    return traces / (id + ".trace");
}

std::filesystem::path main_trace_file(const std::filesystem::path& traces, const std::string& id) {
    return traces / (id + ".main.trace");
}

std::string interruption_reason(const std::string& step, const std::optional<std::string>& trace,
                                const std::optional<std::string>& main_trace) {
    trace_reading reading = trace ? read_trace(*trace) : trace_reading{};
    // The main firmware's half came after the first: its steps are the later ones.
    if (main_trace) {
        const trace_reading later = read_trace(*main_trace);
        if (!later.sent.empty()) reading.sent = later.sent;
        if (!later.passed.empty()) reading.passed = later.passed;
    }
    const std::string at = !step.empty() ? step : !reading.sent.empty() ? reading.sent : "";
    std::string reason = at.empty() ? "the station stopped before the run's first step"
                                    : "the station stopped during " + at;
    if (!trace) return reason + "; no trace was left";
    if (reading.passed.empty()) return reason + "; no step had passed";
    return reason + "; " + reading.passed + " had passed";
}

std::size_t complete_interrupted_runs(record_store& record, const std::string& station,
                                      const std::filesystem::path& traces) {
    run_query query;
    query.limit = max_run_limit;
    query.result = std::string(result_interrupted);
    std::vector<run_row> open;
    for (;; query.offset += query.limit) {
        const std::vector<run_row> page = record.runs(query);
        for (const run_row& row : page)
            if (row.station == station && row.reason.empty()) open.push_back(row);
        if (page.size() < query.limit) break;
    }
    for (run_row& row : open) {
        const std::optional<std::string> trace = file_text(run_trace_file(traces, row.id));
        row.reason =
            interruption_reason(row.step, trace, file_text(main_trace_file(traces, row.id)));
        row.trace_kept = trace.has_value();
        if (row.step.empty() && trace) row.step = read_trace(*trace).sent;
        record.finish_run(row);
    }
    return open.size();
}
