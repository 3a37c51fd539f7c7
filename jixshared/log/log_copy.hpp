// The copy of a request or reply body that a log line shows: its first few KiB, then its whole length. A body may be
// tens of megabytes; a log line that quoted it whole would flood standard output (and the journal behind it) for one
// mistyped field.
//
// Secrets are masked by whoever writes into the copy, as it writes, so that a cut never falls inside a live secret.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jix::task_log {

// The most bytes of a body or reply that one log line keeps.
inline constexpr std::size_t COPY_BYTES = 4096;

// A text written piece by piece, of which only the first `keep` bytes are kept while every byte is counted. Writing a
// piece past the kept part costs no copy, so a writer may go on to the end of a large value just to learn its length.
class LogCopy {
public:
    explicit LogCopy(std::size_t keep = COPY_BYTES) : keep_(keep) {}

    // Adds `piece` at the end of the text.
    void append(std::string_view piece) {
        if (kept_.size() < keep_) kept_.append(piece.substr(0, keep_ - kept_.size()));
        total_ += piece.size();
    }
    void append(char c) { append(std::string_view(&c, 1)); }
    // Counts `n` more bytes of the text without their content: for a writer that knows how long a piece is that
    // would not be kept anyway.
    void skip(std::size_t n) noexcept { total_ += n; }
    // How many more bytes would be kept.
    std::size_t room() const noexcept { return keep_ - kept_.size(); }
    std::size_t total() const noexcept { return total_; }

    // The text when it was at most `keep` bytes long; otherwise its kept part (without a character that the cut split
    // in two) followed by "... (<total> bytes)".
    std::string finish() &&;

private:
    std::size_t keep_;
    std::size_t total_ = 0;
    std::string kept_;
};

// `text` as a log line shows a copy of it: whole when it is at most `keep` bytes long, else cut as LogCopy does.
std::string cut_copy(std::string_view text, std::size_t keep = COPY_BYTES);

}  // namespace jix::task_log
