/*
 * Turns object-removal passes into JSON requests to one child server and wraps its answers as
 * PassResult. The constructor settles the program and the paths from options_, which is declared
 * before them because both are derived from it; no proxy is made until a request asks link_ for
 * one. Requests go through send(), which takes a turn on requests_, fetches the live proxy and
 * waits for the answer. cancel() and shutdown() bypass that queue and take the proxy out of link_,
 * so a later request builds another with the same command line.
 */
#include "backend/clients/server_program.h"
#include "backend/clients/void_client.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/values.h"
#include "backend/clients/factories.h"
#include "backend/weightdirs/inventory.h"
#include "backend/weightdirs/locations.h"
#include "backend/weightdirs/model_identity.h"
#include "backend/weightdirs/presence.h"

namespace tsy::clients {

namespace {

// Built on the first call, so a use while the library is still loading does not depend on the
// order in which static objects are initialised.
const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.clients.void_client");
    return logger;
}

// The presence rule of the inventory entry `key`, applied to the very file the child is given.
bool present_as(const fs::path& path, std::string_view key) {
    return weightdirs::detail::_present_at(path, weightdirs::spec_for(key));
}

std::string cancelled_text() { return std::string(VOID_DISPLAY_NAME) + " cancelled"; }

}  // namespace

// --- Command line -----------------------------------------------------------------------

VoidServerPaths resolve_void_server_paths(const fs::path& root) {
    VoidServerPaths p;
    p.void_root = weightdirs::resolve_models_path(fs::path(std::string(VOID_REPOSITORY_REL)), root);
    // The base model and Pass 1 paths are stored without a presence check in this function, unlike
    // the Pass 2 pair below.
    p.model_path = weightdirs::resolve_model_path("void_backbone", root);
    p.transformer_path = weightdirs::resolve_model_path("void_pass1", root);
    const fs::path pass2 = weightdirs::resolve_model_path("void_pass2", root);
    const fs::path raft = weightdirs::resolve_model_path("void_raft_large", root);
    // The server's Pass 2 needs both: its own weights and the motion weights of its noise warp.
    if (present_as(pass2, "void_pass2") && present_as(raft, "void_raft_large")) {
        // Set together or not at all: with the Pass 2 weights present but the motion weights
        // absent, both stay empty and the server is started for Pass 1 only.
        p.transformer_path_pass2 = pass2;
        p.raft_weights = raft;
    }
    return p;
}

std::vector<std::string> void_server_argv(const fs::path& program, const VoidServerPaths& paths) {
    std::vector<std::string> argv{program.string(),
                                  "--void-root",
                                  paths.void_root.string(),
                                  "--model-path",
                                  paths.model_path.string(),
                                  "--transformer-path",
                                  paths.transformer_path.string()};
    // Tested again because VoidClientOptions::paths may come from a caller who filled in just one
    // of the two; a lone path is left off the command line.
    if (paths.transformer_path_pass2 && paths.raft_weights) {
        argv.insert(argv.end(), {"--transformer-path-pass2", paths.transformer_path_pass2->string(), "--raft-weights",
                                 paths.raft_weights->string()});
    }
    argv.push_back("--server");
    return argv;
}

fs::path find_void_server_program(const fs::path& root) { return find_server_program(root, VOID_SERVER_PROGRAM); }

// Translates the delivery record and copies every other keyword unchanged. For example,
// {video_path: "a.mp4", delivery: {dir: "/out", stem: "shot", first: 10, count: 5}} becomes
// video_path "a.mp4", raw_dump_dir "/out", delivery_stem "shot", delivery_first 10 and
// delivery_count 5. The four derived values are written after the loop, so they replace keywords
// of the same names.
Json void_pass_params(const Json& keywords) {
    if (!keywords.is_object()) throw TypeError("the pass keywords must be a mapping, not " + values::repr(keywords));
    Json out = Json::object();
    const Json* delivery = nullptr;
    for (auto it = keywords.begin(); it != keywords.end(); ++it) {
        if (it.key() == "delivery") {
            // A null delivery counts as no delivery. The pointer refers into `keywords`, which
            // outlives its use here.
            if (!it.value().is_null()) delivery = &it.value();
            continue;
        }
        out[it.key()] = it.value();
    }
    if (!delivery) return out;
    if (!delivery->is_object()) throw TypeError("the delivery record must be a mapping, not " + values::repr(*delivery));
    // The lookups below are on a const object and cannot add a missing key, so all four are
    // checked first; the KeyError names the first one absent in this order.
    for (const char* key : {"dir", "stem", "first", "count"})
        if (!delivery->contains(key)) throw KeyError(key);
    const Json& dir = (*delivery)["dir"];
    out["raw_dump_dir"] = dir.is_string() ? dir : Json(values::str(dir));
    out["delivery_stem"] = values::str((*delivery)["stem"]);
    out["delivery_first"] = values::to_int((*delivery)["first"]);
    out["delivery_count"] = values::to_int((*delivery)["count"]);
    return out;
}

// --- The client ---------------------------------------------------------------------------

VoidClient::VoidClient(VoidClientOptions options)
    : options_(std::move(options)),
      program_(options_.program ? *options_.program : find_void_server_program(options_.root)),
      paths_(options_.paths ? *options_.paths : resolve_void_server_paths(options_.root)),
      requests_(VOID_DISPLAY_NAME) {}

VoidClient::~VoidClient() {
    // Taking the proxy out first leaves link_ without it. Exceptions from the close must end here,
    // since one leaving a destructor would terminate the process.
    const auto link = link_.take();
    if (!link) return;
    try {
        link->close(2.0);
    } catch (const std::exception& e) {
        log().warning("VoidWrapper: closing the server failed: %s", describe_exception(e));
    } catch (...) {
    }
}

std::vector<weightdirs::ModelIdentity> VoidClient::model_files() const {
    // Explicit paths may point outside the inventory, whose identities for the root would then
    // describe other files than the child is given.
    if (options_.paths) return {};
    return weightdirs::model_identity(
        {{"void_backbone"}, {"void_pass1"}, {"void_pass2", false}, {"void_raft_large", false}}, options_.root);
}

std::vector<std::string> VoidClient::argv() const { return void_server_argv(program_, paths_); }

std::shared_ptr<hostlink::Hostlink> VoidClient::make_link() const {
    hostlink::HostlinkOptions o = child_options(VOID_ENV, VOID_DISPLAY_NAME, program_, options_.root,
                                                options_.timeouts.startup, options_.extra_env);
    o.argv = argv();
    return std::make_shared<hostlink::Hostlink>(std::move(o), options_.tuning);
}

std::shared_ptr<hostlink::Hostlink> VoidClient::live_link() {
    return link_.live([this] { return make_link(); });
}

namespace {

// (work done, whole work) of the server's work event; none for any other event, or for one
// whose figures make no sense (a bar is never moved by a line it cannot read).
std::optional<std::pair<std::int64_t, std::int64_t>> work_of(const Json& event) {
    // The object test comes first because value() with a key throws on any other JSON type.
    if (!event.is_object() || event.value("type", Json()) != "work") return std::nullopt;
    // The fallback of -1 makes a missing figure fail the range test below. With a total of 40, a
    // current of 0 or 40 passes and 41 is dropped; a total of 0 is dropped too, so a receiver can
    // divide by it.
    const std::int64_t current = values::to_int_or(event.value("current", Json()), -1);
    const std::int64_t total = values::to_int_or(event.value("total", Json()), -1);
    if (total <= 0 || current < 0 || current > total) return std::nullopt;
    return std::make_pair(current, total);
}

}  // namespace

Json VoidClient::send(const std::string& command, const Json& params, double timeout,
                      const PassCallbacks* callbacks) {
    // The turn is taken before the proxy is looked up, so a request that queued behind a cancelled
    // one gets a fresh proxy, not the spent one.
    RequestTurn turn(requests_);
    // This shared pointer keeps the proxy alive until the request returns, even if cancel()
    // removes it from link_ meanwhile.
    auto link = live_link();
    hostlink::RequestOptions ro;
    ro.timeout = timeout;
    if (callbacks) {
        ro.on_progress = callbacks->on_progress;
        ro.on_stage = callbacks->on_stage;
        // Calling an empty std::function throws, so the event handler is installed only when there
        // is an on_work to call; the handler holds its own copy.
        if (callbacks->on_work)
            ro.on_event = [on_work = callbacks->on_work](const Json& event) {
                if (const auto work = work_of(event)) on_work(work->first, work->second);
            };
    }
    return link->request(command, params, ro);
}

void VoidClient::preload(const std::string& gpu_memory_mode, const Json& sample_size) {
    Json params = Json::object();
    params["gpu_memory_mode"] = gpu_memory_mode;
    params["sample_size"] = sample_size;
    send("load_model", params, options_.timeouts.load, nullptr);
}

namespace {

PassResult pass_result(Json data) {
    PassResult r;
    // The time is read before `data` is moved away. A missing or unreadable figure leaves
    // elapsed_sec at 0.0, and the answer itself is kept whole.
    if (auto it = data.find("elapsed_sec"); it != data.end()) {
        if (auto seconds = values::try_float(*it)) r.elapsed_sec = *seconds;
    }
    r.data = std::move(data);
    return r;
}

}  // namespace

namespace {

// The folders a pass writes and those it reads its movies from (a folder of Pass 1 frames
// itself), each handed with the identity the job checked: the server opens its inputs in
// those folders only, so a folder or a movie swapped after the check is never read.
Json with_pass_folders(Json params) {
    return with_write_folders(std::move(params), {"output_dir", "raw_dump_dir", "pass1_video_path"},
                              {"video_path", "mask_path", "pass1_video_path"});
}

}  // namespace

PassResult VoidClient::predict(const Json& params, const PassCallbacks& callbacks) {
    // The delivery record has to be translated first: raw_dump_dir, one of the folders
    // with_pass_folders looks for, may exist only after that.
    return pass_result(send("predict", with_pass_folders(void_pass_params(params)), options_.timeouts.pass, &callbacks));
}

// Does not consult pass2_available(): the request is sent even when the child was started without
// the Pass 2 options, so callers ask beforehand.
PassResult VoidClient::predict_pass2(const Json& params, const PassCallbacks& callbacks) {
    return pass_result(send("predict_pass2", with_pass_folders(void_pass_params(params)), options_.timeouts.pass, &callbacks));
}

// Queues like a pass does. The control timeout is given to the request alone, not to the wait for
// its turn.
Json VoidClient::ping() { return send("ping", Json::object(), options_.timeouts.control, nullptr); }

bool VoidClient::pass2_available() {
    // paths_ is fixed at construction, so Pass 2 files that appear later do not turn this true;
    // files that disappear do turn it false.
    if (!paths_.transformer_path_pass2 || !paths_.raft_weights) return false;
    return present_as(*paths_.transformer_path_pass2, "void_pass2") && present_as(*paths_.raft_weights, "void_raft_large");
}

void VoidClient::unload() {
    // A pass in flight keeps its pipeline: the unload is skipped rather than waited for.
    if (!unload_when_idle(requests_, link_, options_.timeouts.idle_release))
        log().debug("VoidWrapper.unload skipped: a request is in flight");
}

void VoidClient::cancel() {
    // Waiting for a turn here would hold the cancel until the running pass had ended. The proxy is
    // removed before the abort, so a request arriving in between does not pick up the dying one.
    // Without a proxy nothing happens.
    if (const auto link = link_.spend()) link->abort(cancelled_text());
}

void VoidClient::shutdown() {
    // Closes with a grace period where cancel() aborts. The client stays usable afterwards.
    if (const auto link = link_.spend()) link->close(DROP_GRACE_S);
}

std::optional<int> VoidClient::child_pid() const { return link_.child_pid(); }

fs::path VoidClient::stderr_log_path() const {
    // The local copy keeps the proxy alive while its path is read, whatever another thread does to
    // link_; without a proxy the path is empty.
    const auto link = link_.current();
    return link ? link->stderr_log_path() : fs::path();
}

// --- Default factory --------------------------------------------------------------------

std::shared_ptr<VoidWrapper> make_default_void_client(const fs::path& root) {
    return std::make_shared<VoidClient>(VoidClientOptions{.root = root});
}

namespace {

// The real client becomes the process's object-removal client as soon as this library loads.
[[maybe_unused]] const bool registered = register_default_factory(
    &ClientFactories::void_wrapper, &ClientFactories::void_wrapper_runs_on_cpu, &make_default_void_client);

}  // namespace

}  // namespace tsy::clients
