/*
 * Passes rows to a writer in the order they came and queues them while it refuses. write first
 * drains the queue through retry, so a new row reaches the writer only when none is waiting;
 * give_up ends an episode by dropping what is left.
 */
#include "unwritten.h"

namespace {
std::string rows_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " row" : " rows");
}
}  // namespace

void unwritten_rows::say(const std::string& line) const {
    if (say_) say_(line);
}

void unwritten_rows::changed() const {
    if (changed_) changed_();
}

void unwritten_rows::write(const run_row& row, const writer& write) {
    if (!rows_.empty()) retry(write, file_);
    // False when retry left rows behind: the new row then joins the queue without being tried.
    const bool first = rows_.empty();
    if (first && write(row, last_error_)) return;
    rows_.push_back(row);
    ++episode_rows_;
    changed();
    // One message per episode: the rows that follow it are kept without a word.
    if (first)
        say("cannot write " + file_ + ": " + last_error_ +
            "; its rows are kept in memory until it takes them");
}

void unwritten_rows::retry(const writer& write, std::string_view where) {
    if (rows_.empty()) return;
    const std::size_t before = rows_.size();
    while (!rows_.empty()) {
        std::string error;
        if (!write(rows_.front(), error)) {
            // A refusal elsewhere than the file leaves last_error_ alone, since the messages quote
            // it as the file's own reason.
            if (where == file_) last_error_ = error;
            if (rows_.size() != before) changed();
            return;
        }
        rows_.pop_front();
    }
    changed();
    say(rows_text(episode_rows_) + " kept in memory written to " + std::string(where));
    episode_rows_ = 0;
}

void unwritten_rows::give_up() {
    if (rows_.empty()) return;
    const std::size_t lost = rows_.size();
    rows_.clear();
    episode_rows_ = 0;
    changed();
    say(rows_text(lost) + " kept in memory lost: " + file_ + " still refuses them (" + last_error_ +
        ")");
}
