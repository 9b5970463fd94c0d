// Session traces: the input is one whole trace file. It goes through the line decoder, the
// reader of flashlink_trace (both its forms) and, where the simulated device is built, the
// replay's loader. Any input ends in a reading or in "line N: reason", never in a crash or a
// hang; what the decoder takes, the encoder writes back to the same fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "trace_format.h"
#include "trace_reader.h"
#if FLASHLINK_FUZZ_SIM_REPLAY
#include "replay.h"
#endif

namespace {

using fuzz::require;

bool names_a_line(const std::string& error) {
    return error.starts_with("line ") && error.find(": ") != std::string::npos;
}

// An event decoded from a line encodes back to a line that decodes to the same event.
void check_round_trip(const trace_event& event) {
    std::string line = trace_line_start(event.micros, event.thread, event.kind);
    for (const auto& [key, value] : event.fields)
        trace_put_text(line, key, value);
    trace_event again;
    require(decode_trace_event(line, again).empty(), "re-encoded event is refused");
    require(again.micros == event.micros && again.thread == event.thread &&
                again.kind == event.kind && again.fields == event.fields,
            "re-encoded event differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    trace_event header;
    std::size_t events = 0;
    const std::string error =
        read_trace_text(text, header, [&](const trace_event& event, std::size_t line) {
            require(line == events + 2, "line numbers run on from the header");
            ++events;
            check_round_trip(event);
            trace_number(event, "result");
            trace_bytes(event, "bytes");
            return std::string();
        });
    require(error.empty() || names_a_line(error), "a refusal names its line");

    for (const bool summary : {false, true}) {
        std::string out;
        const std::string reader_error = read_trace_for_person(text, summary, out);
        // The reader refuses all the decoder refuses, and more (fields its kinds must have).
        require(error.empty() || !reader_error.empty(), "the reader took a refused trace");
        require(reader_error.empty() || names_a_line(reader_error), "a refusal names its line");
        require(!reader_error.empty() || out.ends_with(" flag(s)\n"),
                "a reading ends in its flags");
    }

#if FLASHLINK_FUZZ_SIM_REPLAY
    replay_script script;
    const std::string replay_error = load_replay(text, script);
    require(replay_error.empty() || names_a_line(replay_error) ||
                replay_error == "the trace never found a device",
            "the replay's refusal names its line");
#endif
    return 0;
}
