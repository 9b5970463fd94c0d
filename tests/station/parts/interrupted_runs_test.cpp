// How far an interrupted run got, told from its step and its trace's last whole answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interrupted_runs.h"
#include "trace_format.h"

namespace {
// A trace of the console lines sent and the answers given, in order ('>' sent, '<' answered).
std::string trace_of(const std::vector<std::string>& lines) {
    // The header comes first; a text without it stands for something that is no trace, as the
    // "garbage" rows do.
    std::string text = trace_header_start() + "\n";
    std::uint64_t micros = 0;
    for (const std::string& one : lines) {
        // Stamps rise by 1000 from 1000. The first character only picks the kind and is left out
        // of the text, so an entry must not be empty: substr(1) would throw.
        std::string line = trace_line_start(micros += 1000, 1,
                                            one[0] == '>' ? trace_kind::line : trace_kind::answer);
        trace_put_text(line, "text", one.substr(1));
        text += line + "\n";
    }
    return text;
}

// An absent trace and an unreadable one differ: the first gives "no trace was left", the second
// "no step had passed". The main trace comes last with a default, so rows without a main half can
// leave it out.
struct reason_case {
    std::string what;
    std::string step;
    std::optional<std::string> trace;
    std::string reason;
    std::optional<std::string> main_trace = std::nullopt;
};
}  // namespace

// A recorded step names where the run stopped; with an empty one the last command sent does, taken
// from the main trace if that is readable. The passed step is looked up apart from it: with "Rbt"
// recorded and Red unanswered in the main trace, the first trace's answered Red still counts.
TEST(interrupted_runs, say_how_far_the_unit_got_from_the_last_whole_answers) {
    // Upg and Vrf have their answers and Red is sent without one, so the run stopped during Red
    // and the last step passed is Vrf.
    const std::vector<std::string> to_red{">Upg app.hex\n",
                                          "<Ers|Flash Erased\n",
                                          "<Upg|Flash Programmed\n",
                                          "<->",
                                          ">Vrf app.hex\n",
                                          "<Vrf|CRC Successful\n",
                                          "<->",
                                          ">Red\n"};
    std::vector<std::string> red_answered = to_red;
    // The length 14 counts the '<', seven characters up to the first line end, five NULs and the
    // last line end. Without it the string would stop at the first NUL.
    red_answered.push_back(std::string("<Red|v1\n\0\0\0\0\0\n", 14));  // 8 device bytes
    // The 30 characters added from a second trace must change nothing: the row expects the same
    // reason as to_red alone.
    const std::string cut = trace_of(to_red) + trace_of({"<Vrf|CRC Successful\n"}).substr(0, 30);
    const std::vector<reason_case> table{
        {"during Red, Vrf passed", "Red", trace_of(to_red),
         "the station stopped during Red; Vrf had passed"},
        {"Red answered", "Red", trace_of(red_answered),
         "the station stopped during Red; Red had passed"},
        {"during Upg, nothing passed", "Upg", trace_of({">Upg app.hex\n", "<Ers|Flash Erased\n"}),
         "the station stopped during Upg; no step had passed"},
        {"an answer split over writes", "Vrf",
         trace_of({">Upg app.hex\n", "<Upg|Flash ", "<Programmed\n", ">Vrf app.hex\n"}),
         "the station stopped during Vrf; Upg had passed"},
        {"a cut last line is left out", "Red", cut,
         "the station stopped during Red; Vrf had passed"},
        {"no step recorded: the trace's last command", "", trace_of({">Upg app.hex\n"}),
         "the station stopped during Upg; no step had passed"},
        {"no trace", "Vrf", std::nullopt, "the station stopped during Vrf; no trace was left"},
        {"not a trace", "connect", std::string("garbage\n"),
         "the station stopped during connect; no step had passed"},
        // A run under a work order: the main firmware's trace holds the later steps.
        {"main half: during Dow, Red passed", "", trace_of(red_answered),
         "the station stopped during Dow; Red had passed",
         trace_of({">Red\n", std::string("<Red|v2\n\0\0\0\0\0\n", 14), ">Dow data.bin\n"})},
        {"main half begun, nothing passed there yet", "Rbt", trace_of(red_answered),
         "the station stopped during Rbt; Red had passed", trace_of({">Red\n"})},
        {"main half's trace not a trace", "", trace_of(to_red),
         "the station stopped during Red; Vrf had passed", std::string("garbage\n")},
    };
    for (const reason_case& one : table)
        EXPECT_EQ(interruption_reason(one.step, one.trace, one.main_trace), one.reason) << one.what;
}
