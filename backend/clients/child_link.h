#pragma once
// What the clients that keep one model-server child share: one request at a time, the
// proxy options that start the child, and (for the clients whose child a cancel or a
// shutdown ends for good) the proxy renewed for the request after.
#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "backend/engine_host/hostlink.h"

namespace tsy::clients {

// `params` with the folders its `keys` name (those that are text) handed over as the
// folders the server may write, with the identity of each as the job holds it
// (write_folders::add): the server writes only into the folders the job checked.
Json with_write_folders(Json params, std::initializer_list<const char*> keys);
// The same for the folders `folder_keys` name and the folders of the files `file_keys` name
// (a one-frame command names the file it writes).
Json with_write_folders(Json params, std::initializer_list<const char*> folder_keys,
                        std::initializer_list<const char*> file_keys);

// The same for the folders `write_keys` name and those `read_keys` name, which the server
// reads: each one handed over with the identity of the folder the job holds there, so that
// the server reads only what the job checked.
Json with_held_folders(Json params, std::initializer_list<const char*> write_keys,
                       std::span<const char* const> read_keys);

// How long a server that is being dropped gets to end by itself before its process tree
// is stopped: a server that stopped answering (frozen, wedged) holds the request that
// drops it no longer than this, twice over (its request in flight, then its end).
inline constexpr double DROP_GRACE_S = 5.0;

// One request at a time, and which thread holds it, so that a callback of a request that
// calls back into the same client fails instead of waiting for itself.
class RequestGate {
public:
    explicit RequestGate(std::string_view display_name) : display_name_(display_name) {}
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // Whether the calling thread holds the gate (it is inside a request's callback).
    bool held_here() const { return owner_.load() == std::this_thread::get_id(); }
    std::timed_mutex& mutex() { return mutex_; }

private:
    friend class RequestTurn;
    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    std::string display_name_;
};

// One request's hold on its client's gate; ServerError "<client>: a request was made from
// a callback of a request on the same client; ..." when the thread holds it already.
class RequestTurn {
public:
    explicit RequestTurn(RequestGate& gate);
    // For a gate whose mutex the caller has just taken.
    RequestTurn(RequestGate& gate, std::adopt_lock_t);
    ~RequestTurn();
    RequestTurn(const RequestTurn&) = delete;
    RequestTurn& operator=(const RequestTurn&) = delete;

private:
    RequestGate& gate_;
};

// The proxy options of a child: `program` for the engine environment `env`, named
// `display_name` in texts, working in `root` (this program's install root when empty). The program
// names the child in labels, logs and its stop file unless the caller sets server_script.
hostlink::HostlinkOptions child_options(std::string_view env, std::string_view display_name,
                                        const std::filesystem::path& program, const std::filesystem::path& root,
                                        double startup_timeout,
                                        const std::optional<std::map<std::string, std::string>>& extra_env);

// A client's proxy once a cancel or a shutdown has spent it: the next request gets a new
// one (and a new child), and the spent one is let go, which reaps its child.
class RenewableLink {
public:
    using Make = std::function<std::shared_ptr<hostlink::Hostlink>()>;

    // The proxy for the next request; `make` makes one when there is none or it is spent,
    // and `renewed` (if given) says whether it did.
    std::shared_ptr<hostlink::Hostlink> live(const Make& make, bool* renewed = nullptr);
    // The proxy unless it is spent; none without one.
    std::shared_ptr<hostlink::Hostlink> usable() const;
    // The proxy, spent or not.
    std::shared_ptr<hostlink::Hostlink> current() const;
    // Marks the proxy spent and hands it over for its end (a cancel's abort, a close).
    std::shared_ptr<hostlink::Hostlink> spend();
    // Takes the proxy away, for the client's own end.
    std::shared_ptr<hostlink::Hostlink> take();
    // The child's process id unless the proxy is spent; none without a child.
    std::optional<int> child_pid() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<hostlink::Hostlink> link_;
    bool spent_ = false;  // cancelled or shut down: the next request makes a new one
};

// Lets the child's model go while no request runs (the child stays). Inside a request's
// own callback nothing happens; a request in flight that still holds the gate after 250 ms
// keeps its model: false then, so that the caller can say why nothing was let go.
bool unload_when_idle(RequestGate& gate, const RenewableLink& link, double request_timeout);

}  // namespace tsy::clients
