/*
 * Keeps the newest stderr lines in a mutex-guarded queue and pairs each drain with a rising
 * ticket. bind() empties the queue and issues the next ticket, add() appends and trims, and
 * finished() records the highest ticket reported. settle() sleeps until that record reaches the
 * latest ticket, so calling it before hint() lets late lines arrive.
 */
#include "backend/engine_host/stderr_tail.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string_view>

namespace tsy::stderr_tail {
namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

constexpr std::array<std::string_view, 7> kNoteworthy = {
    "error", "exception", "traceback", "fatal", "out of memory", "segmentation fault", "aborted",
};

}  // namespace

StderrTail::StderrTail(std::size_t max_lines) : max_lines_(std::max<std::size_t>(1, max_lines)) {}

std::uint64_t StderrTail::bind() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    return ++bound_;
}

void StderrTail::finished(std::uint64_t ticket) {
    {
        std::lock_guard lock(mutex_);
        // Taking the maximum keeps a late report from an older drain harmless: after ticket 3 has
        // finished, a late 2 leaves 3 in place.
        finished_ = std::max(finished_, ticket);
    }
    changed_.notify_all();
}

std::optional<std::string> StderrTail::add(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        while (lines_.size() > max_lines_) lines_.pop_front();
    }
    const std::string low = lower_ascii(line);
    for (auto word : kNoteworthy)
        if (low.find(word) != std::string::npos) return line;
    return std::nullopt;
}

void StderrTail::settle(std::optional<double> timeout) {
    double seconds = timeout.value_or(DEFAULT_SETTLE_SEC);
    // Written as a negation so that NaN also becomes zero; the cap on the next line keeps the cast
    // to long long in range.
    if (!(seconds > 0.0)) seconds = 0.0;
    seconds = std::min(seconds, 1e6);
    const auto bound = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return finished_ >= bound_; });
}

std::string StderrTail::hint(const std::filesystem::path& log_path) const {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return {};
    std::string text = "\nLast lines on the engine's stderr:";
    // With 40 lines held, quoting starts at index 28.
    const std::size_t first = lines_.size() > HINT_LINES ? lines_.size() - HINT_LINES : 0;
    for (std::size_t i = first; i < lines_.size(); ++i) text += "\n  " + lines_[i];
    text += "\nFull log: " + log_path.string();
    return text;
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace tsy::stderr_tail
