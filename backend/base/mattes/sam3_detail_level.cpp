/*
 * Checks level names against LEVELS and keeps one process-wide selection behind a mutex; the
 * selection starts at DEFAULT and only ever holds a member of LEVELS.
 */
#include "backend/base/mattes/sam3_detail_level.h"

#include <mutex>

namespace tsy::sam3_detail_level {
namespace {
std::mutex& selection_mutex() {
    static std::mutex m;
    return m;
}
// Callers hold selection_mutex for as long as they use the returned reference.
std::string& selection() {
    static std::string s(DEFAULT);
    return s;
}
}  // namespace

bool is_level(std::string_view name) {
    for (auto level : LEVELS)
        if (level == name) return true;
    return false;
}

std::string normalize(const std::optional<std::string>& name) {
    if (name && is_level(*name)) return *name;
    return std::string(DEFAULT);
}

std::string current() {
    std::lock_guard<std::mutex> lock(selection_mutex());
    // Copied while the lock is still held.
    return selection();
}

void set_current(std::string_view name) {
    std::lock_guard<std::mutex> lock(selection_mutex());
    selection() = is_level(name) ? std::string(name) : std::string(DEFAULT);
}

}  // namespace tsy::sam3_detail_level
