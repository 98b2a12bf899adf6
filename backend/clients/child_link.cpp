/*
 * Supports clients that talk to a child process: it notes in a request's parameters the folders
 * the request names, lets one request at a time through a client, and keeps a link to the child
 * that can be replaced. A RequestTurn holds the gate's mutex for its lifetime and records the
 * owning thread, which is how a nested request is recognised. RenewableLink hands out its link
 * until it is spent, then builds another on the next call to live. unload_when_idle joins the two,
 * taking the gate before it touches the link.
 */
#include "backend/clients/child_link.h"

#include <chrono>
#include <utility>
#include <vector>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/write_folders.h"

namespace tsy::clients {

Json with_write_folders(Json params, std::initializer_list<const char*> keys) { return with_write_folders(std::move(params), keys, {}); }

namespace {

// The folders `folder_keys` name and those of the files `file_keys` name, in that order.
std::vector<std::filesystem::path> named_folders(const Json& params, std::span<const char* const> folder_keys,
                                                 std::span<const char* const> file_keys) {
    std::vector<std::filesystem::path> folders;
    // Each test relies on the one before it: the key is looked up only in an object that contains
    // it, and read as text only if it is a string. Absent, non-string and empty values are skipped
    // without an error.
    const auto named = [&params](const char* key) {
        return params.is_object() && params.contains(key) && params[key].is_string() &&
               !params[key].get<std::string>().empty();
    };
    for (const char* key : folder_keys)
        if (named(key)) folders.emplace_back(params[key].get<std::string>());
    // A file contributes its parent, so "out/a.png" adds "out". Repeats are kept: two files in one
    // folder add it twice.
    for (const char* key : file_keys)
        if (named(key)) folders.push_back(std::filesystem::path(params[key].get<std::string>()).parent_path());
    return folders;
}

}  // namespace

Json with_write_folders(Json params, std::initializer_list<const char*> folder_keys,
                        std::initializer_list<const char*> file_keys) {
    // The folders are gathered as paths of their own before add runs, so none of them refers into
    // params while it is being updated.
    write_folders::add(params, named_folders(params, folder_keys, file_keys));
    return params;
}

// Folders that are only read join the same list as the written ones, after them. Both key lists
// must name folders, not files, as no parent is taken.
Json with_held_folders(Json params, std::initializer_list<const char*> write_keys,
                       std::span<const char* const> read_keys) {
    std::vector<std::filesystem::path> folders = named_folders(params, write_keys, {});
    for (std::filesystem::path& folder : named_folders(params, read_keys, {})) folders.push_back(std::move(folder));
    write_folders::add(params, folders);
    return params;
}

RequestTurn::RequestTurn(RequestGate& gate) : gate_(gate) {
    // This has to come before the lock, since a thread that waits for a mutex it already holds
    // never wakes. Throwing here leaves the mutex untouched, and the destructor does not run for
    // an object whose constructor threw.
    if (gate_.held_here())
        throw ServerError(gate_.display_name_ +
                          ": a request was made from a callback of a request on the same client; it would "
                          "wait for itself");
    gate_.mutex_.lock();
    gate_.owner_ = std::this_thread::get_id();
}

// The caller must already hold the gate's mutex. This only records the owner, and the destructor
// then unlocks as for an ordinary turn.
RequestTurn::RequestTurn(RequestGate& gate, std::adopt_lock_t) : gate_(gate) {
    gate_.owner_ = std::this_thread::get_id();
}

RequestTurn::~RequestTurn() {
    // The owner is cleared while the mutex is still held; after the unlock, this write could erase
    // the id of the next thread to enter.
    gate_.owner_ = std::thread::id();
    gate_.mutex_.unlock();
}

hostlink::HostlinkOptions child_options(std::string_view env, std::string_view display_name,
                                        const std::filesystem::path& program, const std::filesystem::path& root,
                                        double startup_timeout,
                                        const std::optional<std::map<std::string, std::string>>& extra_env) {
    hostlink::HostlinkOptions o;
    o.env = std::string(env);
    o.python_exe = program;
    o.server_script = program;
    // Not the working folder: it may be anybody's, and a server resolves nothing against it.
    o.repo_root = root.empty() ? app_paths::install_root() : root;
    o.startup_timeout = startup_timeout;
    o.extra_env = extra_env;
    o.display_name = std::string(display_name);
    return o;
}

std::shared_ptr<hostlink::Hostlink> RenewableLink::live(const Make& make, bool* renewed) {
    if (renewed) *renewed = false;
    {
        std::lock_guard lock(mutex_);
        if (link_ && !spent_) return link_;
    }
    // make runs without the mutex, so a slow start does not block usable, spend or the other
    // accessors. If it throws, the old link and its spent mark stay as they were and renewed
    // remains false.
    auto fresh = make();
    // Declared outside the locked block so that the last reference is dropped after the mutex is
    // released.
    std::shared_ptr<hostlink::Hostlink> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(link_, fresh);
        spent_ = false;
    }
    if (renewed) *renewed = true;
    // The spent proxy's child was ended by the cancel or the shutdown; letting it go reaps it.
    old.reset();
    return fresh;
}

std::shared_ptr<hostlink::Hostlink> RenewableLink::usable() const {
    std::lock_guard lock(mutex_);
    return spent_ ? nullptr : link_;
}

// Unlike usable, this also returns a link that has been spent.
std::shared_ptr<hostlink::Hostlink> RenewableLink::current() const {
    std::lock_guard lock(mutex_);
    return link_;
}

// The link is marked but kept, so the caller can still act on it; the next live replaces it.
std::shared_ptr<hostlink::Hostlink> RenewableLink::spend() {
    std::lock_guard lock(mutex_);
    spent_ = true;
    return link_;
}

std::shared_ptr<hostlink::Hostlink> RenewableLink::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(link_, nullptr);
}

std::optional<int> RenewableLink::child_pid() const {
    // The local shared pointer keeps the link alive during the query, even if another thread
    // replaces it meanwhile.
    const auto link = usable();
    if (!link) return std::nullopt;
    const auto pid = link->child_pid();
    if (!pid) return std::nullopt;
    return static_cast<int>(*pid);
}

// False means only that the gate stayed busy for 250 ms. True does not promise an unload: it is
// also returned when this thread holds the gate, when no usable link exists, and whatever
// try_unload reports.
bool unload_when_idle(RequestGate& gate, const RenewableLink& link, double request_timeout) {
    // Must precede the timed lock, because trying a standard timed mutex that the same thread
    // already owns is undefined.
    if (gate.held_here()) return true;
    if (!gate.mutex().try_lock_for(std::chrono::milliseconds(250))) return false;
    RequestTurn turn(gate, std::adopt_lock);
    if (const auto l = link.usable()) l->try_unload({.lock_timeout = 0.25, .request_timeout = request_timeout});
    return true;
}

}  // namespace tsy::clients
