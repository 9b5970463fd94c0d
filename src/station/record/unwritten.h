// Rows that a local file refused (another process holding it locked beyond the busy timeout, a
// read-only or full disk): kept in memory in the order they came, and written before any later
// row once the file takes them again, so that none is lost silently and none overtakes another.
// A person is told once when the file starts refusing, and once when the kept rows are written.
// Not locked by itself: its record calls it under its own mutex.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"

class unwritten_rows {
public:
    // Writes one row somewhere; false, with `error` saying why, when it was not written.
    using writer = std::function<bool(const run_row& row, std::string& error)>;

    // Called after each change of the kept rows, before the message that tells of it: a record
    // whose readers see a copy of them refreshes it there, so that nobody reads a count that
    // the message has already said is gone.
    using changed_hook = std::function<void()>;

    // `file` names what the rows go to in the messages ("the record /var/lib/.../record.sqlite").
    unwritten_rows(std::string file, record_notice say, changed_hook changed = {})
        : file_(std::move(file)), say_(std::move(say)), changed_(std::move(changed)) {}

    // Writes `row` through `write`, the kept rows first; a row that can't be written is kept, and
    // so is every row after it while any is kept.
    void write(const run_row& row, const writer& write);
    // Writes the kept rows through `write` (to `where`, as the message names it), oldest first,
    // until one is refused.
    void retry(const writer& write, std::string_view where);
    // Says that the rows still kept are lost (the station is ending); forgets them.
    void give_up();

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // The kept rows, oldest first.
    std::vector<run_row> rows() const { return {rows_.begin(), rows_.end()}; }
    const std::string& file() const { return file_; }

private:
    void say(const std::string& line) const;
    void changed() const;

    const std::string file_;
    const record_notice say_;
    const changed_hook changed_;
    std::deque<run_row> rows_;
    std::size_t episode_rows_ = 0;  // rows kept since the file last took every row
    std::string last_error_;
};
