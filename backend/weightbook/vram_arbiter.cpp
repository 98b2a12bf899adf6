/*
 * Keeps a process-wide list of release callbacks and runs those of one kind on request. The list
 * holds weak pointers, so the handle given to the registrant decides how long an entry lives. A
 * request first copies the live entries under the registry lock, then calls each under that
 * entry's own lock. Dropping a handle takes the same entry lock, which makes withdrawal wait for a
 * running call.
 */
#include "backend/weightbook/vram_arbiter.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"

namespace tsy::vram_arbiter {

struct Registration::Entry {
    std::mutex call_mutex;  // held while the release runs and while it is withdrawn
    Release release;
    bool matting = false;
};

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.vram_arbiter");
    return logger;
}

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Registration::Entry>> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::unique_ptr<Registration> add(Release release, bool matting) {
    auto entry = std::make_shared<Registration::Entry>();
    entry->release = std::move(release);
    entry->matting = matting;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.entries.push_back(entry);
    }
    return std::make_unique<Registration>(entry);
}

// Drops expired entries on the way and returns owning pointers, so the registry lock is free again
// before a release runs; a release may therefore register or count without deadlock.
std::vector<std::shared_ptr<Registration::Entry>> live(bool matting) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<Registration::Entry>> out;
    auto& v = r.entries;
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
    for (const auto& w : v)
        if (auto e = w.lock(); e && e->matting == matting) out.push_back(std::move(e));
    return out;
}

bool call_all(bool matting, const std::string& reason) {
    bool freed = false;
    for (const auto& entry : live(matting)) {
        // Not recursive: a release that dropped its own handle from inside the call would block on
        // this lock.
        std::lock_guard<std::mutex> lock(entry->call_mutex);
        if (!entry->release) continue;  // withdrawn meanwhile
        try {
            if (entry->release(reason)) freed = true;
        } catch (const std::exception& e) {
            log().warning("%s release for %s failed: %s", matting ? "Matting" : "Generation", reason,
                          describe_exception(e));
        }
    }
    return freed;
}

}  // namespace

Registration::Registration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

Registration::~Registration() {
    std::lock_guard<std::mutex> lock(entry_->call_mutex);
    // A request may still own the entry through its copied list, so the callback is emptied here
    // for call_all to skip.
    entry_->release = nullptr;
}

std::unique_ptr<Registration> register_matting_release(Release release) { return add(std::move(release), true); }

std::unique_ptr<Registration> register_generation_release(Release release) {
    return add(std::move(release), false);
}

bool release_generation_for_matting(const std::string& reason) { return call_all(false, reason); }

bool release_matting_for_generation(const std::string& reason) { return call_all(true, reason); }

std::size_t matting_release_count() { return live(true).size(); }
std::size_t generation_release_count() { return live(false).size(); }

}  // namespace tsy::vram_arbiter
