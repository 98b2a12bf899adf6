#include "backend/clients/server_program.h"
#include "backend/clients/matting_client.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <exception>
#include <utility>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/clients/factories.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/weightdirs/locations.h"
#include "backend/weightdirs/model_identity.h"
#include "backend/weightdirs/presence.h"

namespace tsy::clients {

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.clients.matting_client");
    return logger;
}

void close_quietly(const std::shared_ptr<hostlink::Hostlink>& link, double timeout) {
    if (!link) return;
    try {
        link->close(timeout);
    } catch (const std::exception& e) {
        log().warning("Matting: closing the host failed: %s", describe_exception(e));
    } catch (...) {
        log().warning("Matting: closing the host failed");
    }
}

// The params of a command: the record's members, then `extra` over them.
Json with(const Json& base, std::initializer_list<std::pair<const char*, Json>> extra) {
    Json p = base.is_object() ? base : Json::object();
    for (const auto& [k, v] : extra) p[k] = v;
    return p;
}

}  // namespace

fs::path find_matting_server_program(const fs::path& root) { return find_server_program(root, MATTING_SERVER_PROGRAM); }

MattingClient::MattingClient(MattingClientOptions options)
    : options_(std::move(options)),
      program_(options_.program ? *options_.program
                                : find_matting_server_program(options_.root.empty() ? weightdirs::resolve_root()
                                                                                    : options_.root)),
      requests_(MATTING_DISPLAY_NAME) {}

MattingClient::~MattingClient() {
    join_leaving();
    close_quietly(take_link(), 2.0);
}

namespace {

std::optional<fs::path> root_arg(const fs::path& root) {
    return root.empty() ? std::nullopt : std::optional<fs::path>(root);
}

// The matting engines find their checkpoints below TESSALY_MODELS_PATH alone. Where it is
// not set, the host is pointed at the models folder in which the inventory (and so
// `tessaly-app models`) finds the matting models, so that a model listed present is one
// the host can load.
std::optional<std::map<std::string, std::string>> with_models_root(
    std::optional<std::map<std::string, std::string>> env, const fs::path& root) {
    if (env && env->count("TESSALY_MODELS_PATH")) return env;
    if (const char* set = std::getenv("TESSALY_MODELS_PATH"); set && *set) return env;
    try {
        const fs::path mematte = weightdirs::resolve_model_path("mematte", root_arg(root));
        if (!env) env.emplace();
        (*env)["TESSALY_MODELS_PATH"] = mematte.parent_path().string();
    } catch (const std::exception& e) {
        log().warning("Matting: the models folder could not be resolved: %s", describe_exception(e));
    }
    return env;
}

// The inventory row whose files an engine of the host opens; none for an engine that
// opens no model files.
std::optional<std::string_view> model_key_of(const std::string& engine_name) {
    if (engine_name == "mematte") return "mematte_s_real";
    if (engine_name == vuro_vared::names::ENGINE) return vuro_vared::names::MODEL;
    return std::nullopt;
}

// The models folder an engine's child reads its model from: the one where the inventory's
// lookup, which the listing uses as well, finds it. A model the listing calls missing (a
// download that has not finished among them) is refused here, since the engine would
// otherwise load what is in its folder anyway; a damaged copy is handed on, so that the
// engine names the damaged file.
std::optional<std::string> models_folder_for(const std::string& engine_name, const fs::path& root) {
    const std::optional<std::string_view> key = model_key_of(engine_name);
    if (!key) return std::nullopt;
    const weightdirs::ModelSpec& spec = weightdirs::spec_for(*key);
    const std::optional<fs::path> project_root = root_arg(root);
    if (weightdirs::model_state(spec, project_root) == weightdirs::ModelState::missing)
        weightdirs::refuse_missing_model(spec, project_root);
    fs::path folder = weightdirs::resolve_model_path(*key, project_root);
    const fs::path rest = weightdirs::detail::_strip_models_prefix(spec.rel_path);
    for (auto it = rest.begin(); it != rest.end(); ++it) folder = folder.parent_path();
    return folder.string();
}

// The identity of the model files an engine of the host opens, as they stand now.
std::vector<weightdirs::ModelIdentity> model_files_of(const std::string& engine_name, const fs::path& root) {
    const std::optional<std::string_view> key = model_key_of(engine_name);
    if (!key) return {};
    return weightdirs::model_identity({{std::string(*key)}}, root_arg(root));
}

}  // namespace

MattingClient::ChildEnv MattingClient::child_env() const {
    ChildEnv out;
    std::optional<std::map<std::string, std::string>> env = options_.extra_env;
    if (!(env && env->count("TESSALY_MODELS_PATH")) && next_models_) {
        if (!env) env.emplace();
        (*env)["TESSALY_MODELS_PATH"] = *next_models_;
    }
    out.env = with_models_root(std::move(env), options_.root);
    if (out.env)
        if (auto it = out.env->find("TESSALY_MODELS_PATH"); it != out.env->end()) out.models = it->second;
    return out;
}

std::shared_ptr<hostlink::Hostlink> MattingClient::make_link(const ChildEnv& env) const {
    hostlink::HostlinkOptions o = child_options(MATTING_ENV, MATTING_DISPLAY_NAME, program_, options_.root,
                                                options_.timeouts.startup, env.env);
    o.server_script = program_.parent_path() / std::string(MATTING_ENTRY_FILE);
    return std::make_shared<hostlink::Hostlink>(std::move(o), options_.tuning);
}

std::shared_ptr<hostlink::Hostlink> MattingClient::live_link() {
    std::lock_guard lock(link_mutex_);
    if (!link_) {
        const ChildEnv env = child_env();
        link_ = make_link(env);
        link_models_ = env.models;
        held_engine_.reset();
    }
    return link_;
}

std::shared_ptr<hostlink::Hostlink> MattingClient::take_link() {
    std::lock_guard lock(link_mutex_);
    held_engine_.reset();
    note_.reset();
    pending_note_.reset();
    return std::exchange(link_, nullptr);
}

Json MattingClient::send(const std::string& command, const Json& params, double timeout,
                         const hostlink::RequestOptions& ro) {
    auto link = live_link();
    hostlink::RequestOptions o = ro;
    o.timeout = timeout;
    try {
        return link->request(command, params, o);
    } catch (...) {
        // A child that died (or was ended for a stall or a failing callback) holds nothing
        // any more; the next request starts a new one.
        if (!link->has_live_child()) {
            std::lock_guard lock(link_mutex_);
            if (link_ == link) held_engine_.reset();
        }
        throw;
    }
}

void MattingClient::join_leaving() {
    std::thread t;
    {
        std::lock_guard lock(leaving_mutex_);
        t = std::move(leaving_);
    }
    if (t.joinable()) t.join();
}

// --- Residency ------------------------------------------------------------------------------

bool MattingClient::leave_the_card(bool for_segmenter, const std::string& reason) {
    RequestTurn turn(requests_);
    std::shared_ptr<hostlink::Hostlink> link;
    {
        std::lock_guard lock(link_mutex_);
        if (!link_ || !held_engine_ || !link_->has_live_child()) return false;
    }
    link = take_link();
    log().info("Matting: the host leaves the card for %s%s", reason.empty() ? std::string("another engine") : reason,
               for_segmenter ? " (segmenter)" : "");
    close_quietly(link, DROP_GRACE_S);
    return true;
}

void MattingClient::shutdown() {
    join_leaving();
    close_quietly(take_link(), DROP_GRACE_S);
}

void MattingClient::abort() {
    std::shared_ptr<hostlink::Hostlink> link;
    {
        std::lock_guard lock(link_mutex_);
        link = link_;
    }
    if (!link) return;
    link->abort();
    // The aborted proxy is closed for good; the next request starts a new child.
    std::lock_guard lock(link_mutex_);
    if (link_ == link) {
        link_.reset();
        held_engine_.reset();
        note_.reset();
    }
}

bool MattingClient::serving(double lock_timeout) {
    if (requests_.held_here()) return true;
    const auto wait = std::chrono::duration<double>(std::max(lock_timeout, 0.0));
    if (!requests_.mutex().try_lock_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)))
        return true;
    requests_.mutex().unlock();
    return false;
}

std::optional<std::string> MattingClient::held_engine() const {
    std::lock_guard lock(link_mutex_);
    return held_engine_;
}

std::optional<int> MattingClient::child_pid() const {
    std::lock_guard lock(link_mutex_);
    if (!link_) return std::nullopt;
    auto pid = link_->child_pid();
    if (!pid) return std::nullopt;
    return static_cast<int>(*pid);
}

// --- Pipeline calls ---------------------------------------------------------------------------

void MattingClient::announce_first_request(const Json& announced) {
    // The host reads ahead from the folders it is told of while it loads: only from the
    // folders the job holds, as its run will.
    const Json request = with_held_folders(announced, {}, READ_FOLDER_KEYS);
    std::shared_ptr<hostlink::Hostlink> link;
    {
        std::lock_guard lock(link_mutex_);
        link = link_;
    }
    if (!link || !link->has_live_child()) {
        // Nobody to read the note yet: the next load leaves it once its child is up.
        std::lock_guard lock(link_mutex_);
        pending_note_ = request;
        return;
    }
    auto note = link->leave_first_request(request);
    std::lock_guard lock(link_mutex_);
    note_ = note;
}

void MattingClient::forget_announcement() {
    std::optional<fs::path> note;
    {
        std::lock_guard lock(link_mutex_);
        note = std::exchange(note_, std::nullopt);
        pending_note_.reset();
    }
    if (!note) return;
    std::error_code ec;
    fs::remove(*note, ec);
    if (ec) throw std::system_error(ec, "cannot withdraw the announced request " + note->string());
}

Json MattingClient::load_held(const std::string& engine_name, const LoadReports& reports, const Json& params,
                              bool keep_segmenter) {
    std::shared_ptr<hostlink::Hostlink> stale;
    bool fresh = true;
    // A folder the caller names for the host is its choice; otherwise the engine reads its
    // model where the inventory's lookup finds it.
    const bool caller_chose_models = options_.extra_env && options_.extra_env->count("TESSALY_MODELS_PATH");
    const std::optional<std::string> models =
        caller_chose_models ? std::nullopt : models_folder_for(engine_name, options_.root);
    const std::vector<weightdirs::ModelIdentity> files =
        caller_chose_models ? std::vector<weightdirs::ModelIdentity>{} : model_files_of(engine_name, options_.root);
    {
        std::lock_guard lock(link_mutex_);
        if (link_ && held_engine_ && *held_engine_ != engine_name) {
            // The host cannot swap engines in place: the child goes, a new one comes.
            stale = std::exchange(link_, nullptr);
            held_engine_.reset();
            note_.reset();
        } else if (link_ && models && link_models_ != models) {
            // Its engines read the models folder given at its start.
            stale = std::exchange(link_, nullptr);
            held_engine_.reset();
            note_.reset();
        } else if (link_ && held_engine_ && held_files_ != files) {
            // The engine holds weights the models folder no longer has.
            log().info("Matting: the model files of %s changed since the host loaded them (%s)", engine_name,
                       weightdirs::describe_change(held_files_, files));
            stale = std::exchange(link_, nullptr);
            held_engine_.reset();
            note_.reset();
        }
        if (models) next_models_ = models;
        fresh = !(link_ && held_engine_ && *held_engine_ == engine_name && link_->has_live_child());
    }
    if (stale) {
        log().info("Matting: the host holds another engine; starting a new host for %s", engine_name);
        close_quietly(stale, DROP_GRACE_S);
    }
    const OnBeforeClaim claim = on_before_claim.get();
    if (fresh && claim) {
        try {
            claim("", keep_segmenter);
        } catch (const std::exception& e) {
            log().warning("Matting: making room on the card failed: %s", describe_exception(e));
        }
    }
    // An announcement waiting for a child is left at the load's first event.
    auto leave_pending = [this] {
        std::optional<Json> pending;
        std::shared_ptr<hostlink::Hostlink> link;
        {
            std::lock_guard lock(link_mutex_);
            pending = std::exchange(pending_note_, std::nullopt);
            link = link_;
        }
        if (!pending || !link) return;
        auto note = link->leave_first_request(*pending);
        std::lock_guard lock(link_mutex_);
        note_ = note;
    };
    hostlink::RequestOptions ro;
    ro.on_progress = [cb = reports.on_progress, leave_pending](std::int64_t c, std::int64_t t, const std::string& m) {
        leave_pending();
        if (cb) cb(c, t, m);
    };
    ro.on_stage = [cb = reports.on_stage, leave_pending](const std::string& m) {
        leave_pending();
        if (cb) cb(m);
    };
    Json answer = send("load", with(params, {{"engine", engine_name}}), options_.timeouts.load, ro);
    std::lock_guard lock(link_mutex_);
    held_engine_ = engine_name;
    held_files_ = files;
    return answer;
}

Json MattingClient::load(const std::string& engine_name, const LoadReports& reports, const Json& params) {
    RequestTurn turn(requests_);
    return load_held(engine_name, reports, params, false);
}

Json MattingClient::run(const Json& request, const std::optional<Json>& read_ahead, const RunCallbacks& callbacks) {
    RequestTurn turn(requests_);
    Json params = request.is_object() ? request : Json::object();
    if (read_ahead) params["read_ahead"] = with_held_folders(*read_ahead, {}, READ_FOLDER_KEYS);
    hostlink::RequestOptions ro;
    if (callbacks.on_progress) ro.on_progress = callbacks.on_progress;
    if (callbacks.on_stage) ro.on_stage = callbacks.on_stage;
    if (callbacks.on_artifact) ro.on_artifact = callbacks.on_artifact;
    if (callbacks.on_shortage) ro.on_shortage = callbacks.on_shortage;
    return send("run", with_held_folders(std::move(params), {"out_dir"}, READ_FOLDER_KEYS), options_.timeouts.run, ro);
}

Json MattingClient::memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total) {
    RequestTurn turn(requests_);
    return send("memory_preflight", Json{{"width", width}, {"height", height}, {"total", total}},
                options_.timeouts.run, {});
}

namespace {

// A load started ahead on a thread of its own; its failure is only logged, because the
// pass's own load asks again and reports it.
class ClientLoadingAhead final : public LoadingAhead {
public:
    ClientLoadingAhead(std::shared_ptr<MattingClient> client, std::string engine, LoadReports reports, Json params,
                       bool when_asked)
        : client_(std::move(client)), engine_(std::move(engine)), reports_(std::move(reports)),
          params_(std::move(params)) {
        if (!when_asked) begin();
    }
    ~ClientLoadingAhead() override {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            t = std::move(thread_);
        }
        if (t.joinable()) t.join();
    }
    std::function<void()> start() override {
        return [this] { begin(); };
    }

private:
    void begin() {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        thread_ = std::thread([client = client_, engine = engine_, reports = reports_, params = params_] {
            ::pthread_setname_np(::pthread_self(), "matting-ahead");
            try {
                client->load(engine, reports, params);
            } catch (const std::exception& e) {
                log().warning("Matting: the load of %s ahead of the run failed: %s", engine, describe_exception(e));
            } catch (...) {
                log().warning("Matting: the load of %s ahead of the run failed", engine);
            }
        });
    }

    std::shared_ptr<MattingClient> client_;
    std::string engine_;
    LoadReports reports_;
    Json params_;
    std::mutex mutex_;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<LoadingAhead> MattingClient::loading_ahead(const std::string& engine_name, const LoadReports& reports,
                                                           bool when_asked, const Json& params) {
    return std::make_unique<ClientLoadingAhead>(shared_from_this(), engine_name, reports, params, when_asked);
}

bool MattingClient::load_when_idle(const std::string& engine_name, IdleTest idle, bool keep_segmenter,
                                   const Json& params) {
    RequestTurn turn(requests_);
    // Tested under the request lock, at the moment the load would start.
    if (idle && !idle()) return false;
    load_held(engine_name, {}, params, keep_segmenter);
    return true;
}

bool MattingClient::let_go_when_idle(IdleTest idle, const std::string& next_engine) {
    std::unique_lock<std::timed_mutex> hold(requests_.mutex(), std::try_to_lock);
    if (!hold.owns_lock()) return false;  // a request is under way: the host is needed
    if (idle && !idle()) return false;
    std::shared_ptr<hostlink::Hostlink> link;
    {
        std::lock_guard lock(link_mutex_);
        if (!link_ || !link_->has_live_child()) return false;
    }
    link = take_link();
    hold.unlock();
    log().info("Matting: letting the host go; %s comes next", next_engine.empty() ? std::string("nothing") : next_engine);
    join_leaving();
    std::lock_guard lock(leaving_mutex_);
    leaving_ = std::thread([link, timeout = options_.timeouts.control] {
        ::pthread_setname_np(::pthread_self(), "matting-leave");
        close_quietly(link, timeout);
    });
    return true;
}

Json MattingClient::temporal_smooth(const Json& request, const OnProgress& on_progress) {
    RequestTurn turn(requests_);
    hostlink::RequestOptions ro;
    if (on_progress) ro.on_progress = on_progress;
    return send("temporal_smooth", request, options_.timeouts.run, ro);
}

Json MattingClient::trimap_flow(const Json& jobs, const Json& size, const OnProgress& on_progress) {
    RequestTurn turn(requests_);
    hostlink::RequestOptions ro;
    if (on_progress) ro.on_progress = on_progress;
    return send("trimap_flow", Json{{"jobs", jobs}, {"size", size}}, options_.timeouts.run, ro);
}

Json MattingClient::trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                         const fs::path& cache_dir, const fs::path& out_dir) {
    RequestTurn turn(requests_);
    return send("trimap_guarded_walks",
                with_write_folders(Json{{"walks", walks},
                                        {"frames", frames},
                                        {"size", size},
                                        {"cache_dir", cache_dir.string()},
                                        {"out_dir", out_dir.string()}},
                                   {"out_dir"}),
                options_.timeouts.run, {});
}

// --- Default factory --------------------------------------------------------------------------

std::shared_ptr<MattingService> make_default_matting_client() {
    return std::make_shared<MattingClient>(MattingClientOptions{});
}

namespace {

[[maybe_unused]] const bool registered = register_default_factory(
    &ClientFactories::matting_service, &ClientFactories::matting_service_runs_on_cpu, &make_default_matting_client);

}  // namespace

}  // namespace tsy::clients
