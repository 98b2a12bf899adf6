/*
 * Keeps a process-wide list of fenced folders and asks the hold of those covering a target before
 * it is published. A Scope adds its entry when made and removes it by id when destroyed; lost()
 * does the asking and check() turns its answer into an exception. The mutex guards the list and
 * the ids, while the atomic count lets a process without fences skip the lock and the path work.
 */
#include "backend/base/core/publish_fence.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "backend/base/core/fs_util.h"

namespace tsy::publish_fence {

namespace fs = std::filesystem;

namespace {

struct Fence {
    unsigned long id = 0;
    fs::path root;
    HoldCheck lost;
    std::string why;  // set once the hold was found lost
};

std::mutex fences_mutex;
std::vector<Fence>& fences() {
    static std::vector<Fence>* all = new std::vector<Fence>();  // never destroyed: writers outlive exit
    return *all;
}
std::atomic<int> fence_count{0};
unsigned long next_id = 0;

bool under(const fs::path& path, const fs::path& root) {
    auto r = root.begin();
    // Compares whole path components, so "/a/bc" is not under "/a/b", while a folder is under
    // itself.
    for (auto p = path.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

}  // namespace

Scope::Scope(const fs::path& root, HoldCheck lost) {
    std::lock_guard<std::mutex> hold(fences_mutex);
    id_ = ++next_id;
    fences().push_back({id_, fs_util::abs_normal(root), std::move(lost), {}});
    fence_count.fetch_add(1);
}

Scope::~Scope() {
    std::lock_guard<std::mutex> hold(fences_mutex);
    std::erase_if(fences(), [this](const Fence& f) { return f.id == id_; });
    fence_count.fetch_sub(1);
}

std::optional<std::string> lost(const fs::path& target) {
    if (fence_count.load() == 0) return std::nullopt;
    const fs::path path = fs_util::abs_normal(target);
    std::vector<std::pair<unsigned long, HoldCheck>> asked;
    {
        std::lock_guard<std::mutex> hold(fences_mutex);
        for (const Fence& f : fences()) {
            if (!under(path, f.root)) continue;
            if (!f.why.empty()) return f.why;
            // The check is copied because its entry may be moved or erased once the lock is
            // released.
            asked.emplace_back(f.id, f.lost);
        }
    }
    // Asked without the lock: a check reads the hold's records, which a stalled mount may
    // hold up, and the writes under other folders go on meanwhile.
    for (const auto& [id, check] : asked) {
        const std::string why = check();
        if (why.empty()) continue;
        std::lock_guard<std::mutex> hold(fences_mutex);
        // Found again by id, since the scope may have ended meanwhile; a stored reason answers
        // later calls without asking again.
        for (Fence& f : fences())
            if (f.id == id) f.why = why;
        return why;
    }
    return std::nullopt;
}

void check(const fs::path& target) {
    if (const std::optional<std::string> why = lost(target))
        throw Fenced("not publishing " + target.string() + ": " + *why);
}

}  // namespace tsy::publish_fence
