// The child-process runner against small system programs: lines in and out, exit statuses, the
// environment it gives, time limits, and the kill at the end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;

TEST(child_process, lines_in_and_out_then_end_of_input) {
    child_process cat = start_process({"cat"});  // found on PATH
    ASSERT_GT(cat.pid, 0);
    EXPECT_TRUE(send_line(cat, "one"));
    // The explicit length keeps the zero byte and what follows it; a plain literal would end at
    // "tw".
    EXPECT_TRUE(send_text(cat, std::string("tw\0o\n", 5)));
    // One read may bring in both lines. The cursor stops behind "one\n", so the rest waits in
    // `output` for the next call.
    EXPECT_EQ(try_read_until(cat, "one\n", 5s), "one\n");
    EXPECT_EQ(try_read_until(cat, "o\n", 5s), std::string("tw\0o\n", 5));
    EXPECT_EQ(pending_output(cat), "");
    EXPECT_TRUE(child_running(cat));
    // `cat` runs until its input ends, so the wait below would time out without this close.
    close_stdin(cat);
    EXPECT_EQ(wait_exit(cat, 5s), 0);
    EXPECT_FALSE(child_running(cat));
    // The descriptor is -1 after `close_stdin`, so the send fails before any write.
    EXPECT_FALSE(send_line(cat, "after the end"));
}

TEST(child_process, a_terminal_on_standard_input) {
    // A person's terminal: the child sees one, reads whole lines without echo, and the close is
    // its end of input.
    child_process shell = start_process(
        {"/bin/sh", "-c", "test -t 0 && echo terminal; test -t 1 || echo pipe; cat; echo end"}, {},
        child_errors::inherited, child_input::terminal);
    ASSERT_GT(shell.pid, 0);
    // The result starts at the cursor, not at the match, so it also shows the "terminal" line
    // printed before "pipe".
    EXPECT_EQ(try_read_until(shell, "pipe\n", 5s), "terminal\npipe\n");
    EXPECT_TRUE(send_line(shell, "typed"));
    EXPECT_EQ(try_read_until(shell, "typed\n", 5s), "typed\n");
    close_stdin(shell);
    EXPECT_EQ(wait_exit(shell, 5s), 0);
    // `wait_exit` reads what the child left in its pipe but does not move the cursor, so the last
    // line is still pending.
    EXPECT_EQ(pending_output(shell), "end\n");

    child_process piped = start_process({"/bin/sh", "-c", "test -t 0 || echo pipe"});
    EXPECT_EQ(wait_exit(piped, 5s), 0);
    EXPECT_EQ(piped.output, "pipe\n");
}

TEST(child_process, exit_status_environment_and_a_program_that_is_not_there) {
    // `start_process` copies this process's environment when it is called, so both variables must
    // be set before it.
    setenv("FLASHLINK_SUPPORT_KEPT", "kept", 1);
    setenv("FLASHLINK_SUPPORT_REPLACED", "old", 1);
    child_process shell = start_process(
        {"/bin/sh", "-c", "echo $FLASHLINK_SUPPORT_KEPT $FLASHLINK_SUPPORT_REPLACED; exit 3"},
        {"FLASHLINK_SUPPORT_REPLACED=new"});
    EXPECT_EQ(wait_exit(shell, 5s), 3);
    EXPECT_EQ(shell.output, "kept new\n");
    // The PATH search finds no file, so the call returns before it forks and no child exists to
    // report 127.
    EXPECT_EQ(start_process({"flashlink-no-such-program"}).pid, -1);
    EXPECT_EQ(start_process({}).pid, -1);
}

TEST(child_process, standard_error_captured_apart_from_the_output) {
    child_process shell = start_process(
        {"/bin/sh", "-c", "echo out; echo err >&2; sleep 0.2; echo late >&2; echo done"}, {},
        child_errors::captured);
    EXPECT_TRUE(wait_for_errors(shell, "err\n", 5s));
    // Waiting for the error text also reads standard output, so "out" may already be in `output`.
    // The cursor has not moved, and the text still comes back whole.
    EXPECT_EQ(try_read_until(shell, "done\n", 5s), "out\ndone\n");
    EXPECT_EQ(wait_exit(shell, 5s), 0);
    EXPECT_EQ(shell.errors, "err\nlate\n");
    // Standard error was read to its end by `wait_exit`, so this returns false without using up
    // the 100 ms.
    EXPECT_FALSE(wait_for_errors(shell, "never", 100ms));
}

TEST(child_process, starts_with_sigpipe_at_its_default) {
    // This process ignores SIGPIPE once it has started a child; the child must not inherit that.
    start_process({"true"});
    child_process grep = start_process({"grep", "SigIgn", "/proc/self/status"});
    ASSERT_EQ(wait_exit(grep, 5s), 0);
    // The line is a label, a colon and a hexadecimal mask; `strtoull` skips the blank after the
    // colon.
    const auto mask =
        std::strtoull(grep.output.substr(grep.output.find(':') + 1).c_str(), nullptr, 16);
    // Signal n is bit n - 1 of the mask. An ignored signal stays ignored across exec, so the bit
    // would be set if the child did not restore the default first.
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << grep.output;
}

TEST(child_process, time_limits_and_the_kill) {
    child_process quiet = start_process({"sleep", "30"});
    ASSERT_GT(quiet.pid, 0);
    const auto start = child_clock::now();
    EXPECT_EQ(try_read_until(quiet, "never", 100ms), std::nullopt);
    EXPECT_EQ(read_for(quiet, 50ms), "");
    EXPECT_EQ(wait_exit(quiet, 50ms), std::nullopt);
    // The three limits add up to 200 ms. The bound leaves room for a slow machine yet stays far
    // below the 30 s sleep, so a call that waited for the child would fail here.
    EXPECT_LT(child_clock::now() - start, 5s);
    stop_child(quiet);
    // A child ended by a signal gets 128 plus its number: 137 for SIGKILL, which is 9.
    EXPECT_EQ(quiet.status, 128 + SIGKILL);
    stop_child(quiet);  // a second time does nothing
    EXPECT_EQ(quiet.pid, -1);
}

TEST(printable, shows_line_ends_and_bytes_outside_ascii) {
    // The line end gives a visible "\n" and a real break, 0x01 and 0xFF become escapes, and "~"
    // (0x7E), the last printable character, stays as it is.
    EXPECT_EQ(printable(std::string("a\n\x01\xFF~", 5)), "a\\n\n\\x01\\xFF~");
}

}  // namespace
