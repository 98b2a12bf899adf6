#pragma once
// The object-removal client that drives the real object-removal server (erasehost) as a
// child process through one Hostlink proxy, started with the server's own command line:
// the paths of the base model, the pass weights, the motion weights and the stand-in
// model repository, then --server. The proxy brings the stop file, the kept tail of the
// child's standard error and its log file.
//
// Threads: one request at a time. Every request (preload, the passes, ping, unload) holds
// the client's request lock from the send to the answer, so a second thread waits for the
// first; the callbacks of a pass run on the calling thread under that lock. cancel() and
// shutdown() take no request lock: cancel() ends the child at once, also while a request
// waits on it, and the next request starts a fresh child.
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

#include "backend/base/children/proc_handles.h"
#include "backend/base/core/json.h"
#include "backend/clients/child_link.h"
#include "backend/clients/void_wrapper.h"
#include "backend/engine_host/hostlink.h"

namespace tsy::clients {

namespace fs = std::filesystem;

// The server program's name: "<install>/cli/erasehost" in an install, the program of
// the build tree's cli/erasehost folder in a development run.
inline constexpr std::string_view VOID_SERVER_PROGRAM = "erasehost";
// The stand-in of the model repository below a models folder; the cpu engine's setup
// step writes it there.
inline constexpr std::string_view VOID_REPOSITORY_REL = "void/void-model";
// The engine-environment tag of the proxy, and the name its cancellation texts carry.
inline constexpr std::string_view VOID_ENV = "voidenv";
inline constexpr std::string_view VOID_DISPLAY_NAME = "VOID";

// How long a request may go without any event from the server. A pass announces its
// stages and then may send nothing until its frames are written; loading the pipeline
// sends nothing at all.
struct VoidTimeouts {
    double startup = 120.0;    // until the server is ready
    double control = 120.0;    // ping
    // An idle server's unload, which a server that stopped answering would otherwise hold
    // for the control bound; one that does not answer in time is ended.
    double idle_release = 15.0;
    double load = 3600.0;      // load_model
    double pass = 6 * 3600.0;  // predict, predict_pass2
};

// Where the server's files lie, as its command line names them.
struct VoidServerPaths {
    fs::path void_root;         // --void-root, the stand-in model repository
    fs::path model_path;        // --model-path, the base model folder
    fs::path transformer_path;  // --transformer-path, the Pass 1 weights
    // Both set, or neither: Pass 2 is offered only when its weights and the motion
    // weights are present.
    std::optional<fs::path> transformer_path_pass2{};
    std::optional<fs::path> raft_weights{};
};

// The paths for the install `root`, from the model inventory (void_backbone, void_pass1,
// void_pass2, void_raft_large) and the repository's place below the models folders.
VoidServerPaths resolve_void_server_paths(const fs::path& root);

// The server's argument vector, the program first.
std::vector<std::string> void_server_argv(const fs::path& program, const VoidServerPaths& paths);

// The server program for the install `root`: <root>/cli/erasehost when it is a file, else
// the program in the build tree this library was built in (cli/erasehost/erasehost); the
// install's path when neither exists, so that the start fails naming it.
fs::path find_void_server_program(const fs::path& root);

// The request parameters of a pass: the keywords as given, with the delivery record
// {dir, stem, first, count} turned into the server's raw_dump_dir, delivery_stem,
// delivery_first and delivery_count. The record's folder is where the frames go.
Json void_pass_params(const Json& keywords);

struct VoidClientOptions {
    fs::path root{};                       // the installation's base folder
    std::optional<fs::path> program{};     // none: find_void_server_program(root)
    std::optional<VoidServerPaths> paths{};  // none: resolve_void_server_paths(root)
    VoidTimeouts timeouts{};
    std::optional<std::map<std::string, std::string>> extra_env{};  // laid over the child's environment
    // The server reads no stop file, so a cancel goes straight to SIGTERM, which the
    // server takes to remove its staged copies of the inputs before it ends; a grace for
    // the stop file would only hold the cancel back.
    hostlink::Tuning tuning = [] {
        hostlink::Tuning t;
        t.stop_grace_sec = 0.0;
        t.term_grace_sec = proc_handles::TERM_GRACE_SEC;
        return t;
    }();
};

class VoidClient : public VoidWrapper {
public:
    explicit VoidClient(VoidClientOptions options);
    // Closes the proxy: the child is asked to shut down, then ended.
    ~VoidClient() override;
    VoidClient(const VoidClient&) = delete;
    VoidClient& operator=(const VoidClient&) = delete;

    std::string type_name() const override { return "VoidWrapper"; }

    // Drops the pipeline of an idle, live child; never starts a child and never waits
    // for a request in flight.
    bool offers_unload() const override { return true; }
    void unload() override;

    // Starts the child when there is none and has it load the pipeline for the memory
    // mode and sample size ("load_model").
    void preload(const std::string& gpu_memory_mode, const Json& sample_size) override;
    PassResult predict(const Json& params, const PassCallbacks& callbacks) override;
    PassResult predict_pass2(const Json& params, const PassCallbacks& callbacks) override;
    // True when the child's command line carries the Pass 2 options and both files are
    // still present.
    bool pass2_available() override;
    // Ends the child at once, from any thread; a request waiting on it fails with
    // ServerError "VOID cancelled".
    void cancel() override;
    void shutdown() override;
    // The base model and the Pass 1 weights are required; Pass 2 and its motion weights
    // are followed as they come and go.
    std::vector<weightdirs::ModelIdentity> model_files() const override;

    // The server's "ping" answer (starts the child when there is none).
    Json ping();

    // The command line the next child starts with, the program first.
    std::vector<std::string> argv() const;
    // The current child's process id, none without one.
    std::optional<int> child_pid() const;
    // The current proxy's standard-error log.
    fs::path stderr_log_path() const;

private:
    std::shared_ptr<hostlink::Hostlink> make_link() const;
    // The proxy for the next request: a fresh one after a cancel or a shutdown.
    std::shared_ptr<hostlink::Hostlink> live_link();
    Json send(const std::string& command, const Json& params, double timeout, const PassCallbacks* callbacks);

    VoidClientOptions options_;
    fs::path program_;
    VoidServerPaths paths_;

    RequestGate requests_;
    RenewableLink link_;
};

// The default factory of the object-removal client: a VoidClient for the install root.
std::shared_ptr<VoidWrapper> make_default_void_client(const fs::path& root);

}  // namespace tsy::clients
