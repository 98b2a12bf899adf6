#pragma once
// The matting service client that drives the real matting host (alphahost) as a child
// process through one Hostlink proxy, started as "<program> <folder>/matting_server.py
// --env mattingenv". Each call is one command of the engine line protocol; the request's
// events reach the callbacks on the calling thread before the call returns.
//
// The host holds one engine per process and refuses to swap: a load that names another
// engine than the one held ends the child and starts a new one. A load ahead runs on a
// thread of its own and is joined when its block ends.
//
// Threads: one request at a time. Every request holds the client's request lock from the
// send to the answer; a callback that calls back into the client gets ServerError
// instead of waiting for itself. abort() takes no request lock.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/clients/child_link.h"
#include "backend/clients/matting_service.h"
#include "backend/engine_host/hostlink.h"
#include "backend/weightdirs/model_identity.h"

namespace tsy::clients {

namespace fs = std::filesystem;

inline constexpr std::string_view MATTING_SERVER_PROGRAM = "alphahost";
inline constexpr std::string_view MATTING_ENTRY_FILE = "matting_server.py";
inline constexpr std::string_view MATTING_ENV = "mattingenv";
inline constexpr std::string_view MATTING_DISPLAY_NAME = "Matting";

struct MattingTimeouts {
    double startup = 120.0;
    double control = 120.0;  // unload and the like
    double load = 3600.0;
    double run = 3600.0;     // seconds without an event of the request
};

struct MattingClientOptions {
    fs::path root{};                     // the install root, working folder of the child; empty: this program's
    std::optional<fs::path> program{};   // none: <root>/cli/alphahost or the build tree's
    MattingTimeouts timeouts{};
    std::optional<std::map<std::string, std::string>> extra_env{};
    hostlink::Tuning tuning{};
};

// The host program for the install `root`.
fs::path find_matting_server_program(const fs::path& root);

class MattingClient : public MattingService, public std::enable_shared_from_this<MattingClient> {
public:
    explicit MattingClient(MattingClientOptions options = {});
    ~MattingClient() override;
    MattingClient(const MattingClient&) = delete;
    MattingClient& operator=(const MattingClient&) = delete;

    bool leave_the_card(bool for_segmenter, const std::string& reason) override;
    void shutdown() override;
    void abort() override;
    bool serving(double lock_timeout) override;

    void announce_first_request(const Json& request) override;
    void forget_announcement() override;
    Json load(const std::string& engine_name, const LoadReports& reports, const Json& params) override;
    Json run(const Json& request, const std::optional<Json>& read_ahead, const RunCallbacks& callbacks) override;
    std::unique_ptr<LoadingAhead> loading_ahead(const std::string& engine_name, const LoadReports& reports,
                                                bool when_asked, const Json& params) override;
    bool load_when_idle(const std::string& engine_name, IdleTest idle, bool keep_segmenter,
                        const Json& params) override;
    bool let_go_when_idle(IdleTest idle, const std::string& next_engine) override;
    Json memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total) override;
    Json temporal_smooth(const Json& request, const OnProgress& on_progress) override;
    Json trimap_flow(const Json& jobs, const Json& size, const OnProgress& on_progress) override;
    Json trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size, const fs::path& cache_dir,
                              const fs::path& out_dir) override;

    // The engine the current child holds, none without one.
    std::optional<std::string> held_engine() const;
    std::optional<int> child_pid() const;

private:
    // The environment a new child gets, and the models folder it names there.
    struct ChildEnv {
        std::optional<std::map<std::string, std::string>> env{};
        std::optional<std::string> models{};
    };
    ChildEnv child_env() const;
    std::shared_ptr<hostlink::Hostlink> make_link(const ChildEnv& env) const;
    // The proxy of the current child, a new one when there is none (or it was spent).
    std::shared_ptr<hostlink::Hostlink> live_link();
    // Takes the current proxy out of the client; the caller ends it.
    std::shared_ptr<hostlink::Hostlink> take_link();
    Json send(const std::string& command, const Json& params, double timeout, const hostlink::RequestOptions& ro);
    Json load_held(const std::string& engine_name, const LoadReports& reports, const Json& params,
                   bool keep_segmenter);
    void join_leaving();

    MattingClientOptions options_;
    fs::path program_;

    RequestGate requests_;

    mutable std::mutex link_mutex_;
    std::shared_ptr<hostlink::Hostlink> link_;
    std::optional<std::string> held_engine_;
    // The identity of the held engine's model files when it was loaded.
    std::vector<weightdirs::ModelIdentity> held_files_;
    // The models folder the current child was started with, and the one the next child
    // gets (that of the engine loaded last).
    std::optional<std::string> link_models_;
    std::optional<std::string> next_models_;
    std::optional<fs::path> note_;
    // An announcement made before a child existed: left at the next load's first event,
    // once the child is there to read it.
    std::optional<Json> pending_note_;
    // A child let go without waiting: its close runs here.
    std::mutex leaving_mutex_;
    std::thread leaving_;
};

std::shared_ptr<MattingService> make_default_matting_client();

}  // namespace tsy::clients
