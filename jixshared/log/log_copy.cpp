#include "jixshared/log/log_copy.hpp"

#include <fmt/format.h>

namespace jix::task_log {

namespace {

// Drops a UTF-8 sequence that the cut left unfinished at the end of `text`, so the kept part stays readable.
void drop_split_character(std::string& text) {
    std::size_t i = text.size();
    std::size_t continuation = 0;
    while (i > 0 && continuation < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    if (i == 0) return;
    const auto lead = static_cast<unsigned char>(text[i - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > 1 && continuation + 1 < length) text.resize(i - 1);
}

}  // namespace

std::string LogCopy::finish() && {
    if (total_ <= kept_.size()) return std::move(kept_);
    drop_split_character(kept_);
    fmt::format_to(std::back_inserter(kept_), "... ({} bytes)", total_);
    return std::move(kept_);
}

std::string cut_copy(std::string_view text, std::size_t keep) {
    if (text.size() <= keep) return std::string(text);
    LogCopy copy(keep);
    copy.append(text);
    return std::move(copy).finish();
}

}  // namespace jix::task_log
