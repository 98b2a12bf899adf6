#include "app/cmd_jobs.h"
#include "app/commands.h"
#include "app/stop_signals.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/escape.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/jobs/memory_preflight.h"
#include "backend/base/jobs/param_keys.h"
#include "backend/base/jobs/project_lease.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "backend/project/project_file.h"
#include "backend/promptbench/session.h"
#include "backend/base/jobs/progress.h"
#include "backend/service/job_run.h"
#include "backend/service/runrouter.h"
#include "backend/service/service.h"
#include "backend/service/submit_defaults.h"
#include "backend/workline/workline.h"

namespace fs = std::filesystem;

namespace tsy::app {
namespace {

namespace wl = workline;

// Every line the command writes carries names from outside (the project's clip, its
// layers, files): each one shown escaped, one line.
std::string shown(std::string_view text) { return values::escape_controls(text); }

// A job's lines come from several threads (the job's own, its engine's readers, the stop
// signals' watcher): each is written whole, in one write under one lock, so that no line
// is cut into by another ("...clean plate SIGTERM13/100").
void say(std::ostream& to, const std::string& line) {
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    to.write(line.data(), static_cast<std::streamsize>(line.size()));
    to.flush();
}

// The session the project file holds now; none when it holds none. A project file that
// cannot be read is its parse error, never a project without a session.
std::optional<promptbench::Promptbench> stored_session(const fs::path& project_dir) {
    require_readable_project_file(project_dir);
    return promptbench::Promptbench::stored_in(project::read_project_json(project_dir).value_or(Json(nullptr)),
                                               project::project_file(project_dir).value_or(project_dir));
}

struct Worker {
    service::RuzevuzidService& service;
    wl::GPUWorkline& queue;
    service::JobProject& project;
    std::ostream& progress;
    std::string last_error{};

    // One job from its start to its one ending.
    void run(const wl::JobPtr& job) {
        const std::string tag = "[" + shown(job->id) + "] ";
        const std::string& clip_name = project.clip().name;
        service::JobHooks hooks{
            .on_status = [&](const std::string& text) { say(progress, tag + shown(text) + "\n"); },
            .on_warning = [&](const std::string& text) { say(progress, tag + "warning: " + shown(text) + "\n"); },
            .on_progress =
                [&](const progress::ProgressReport& r) {
                    queue.report_progress(clip_name, r.current, r.total);
                    say(progress, tag + (r.stage.empty() ? "" : shown(r.stage) + " ") + std::to_string(r.current) +
                                      "/" + std::to_string(r.total) + "\n");
                },
            .cancelled = [job] { return job->is_cancelled(); },
        };
        say(progress, tag + "running " + std::string(wl::value(job->job_type)) + " for '" + shown(clip_name) + "'\n");
        const service::JobEnd end = service::run_job(service, *job, project, hooks);
        switch (end.state) {
            case service::JobEnd::State::RAN:
                queue.complete_job(job);
                break;
            case service::JobEnd::State::SUPERSEDED:
                job->set_superseded(true);
                job->request_cancel(wl::CANCEL_SUPERSEDED);
                queue.mark_cancelled(job);
                break;
            case service::JobEnd::State::CANCELLED:
                queue.mark_cancelled(job);
                break;
            case service::JobEnd::State::FAILED:
                last_error = end.error;
                queue.fail_job(job, end.message, end.device_lost);
                break;
        }
    }
};

// A job asked to stop ends by itself as soon as its pipeline next looks at its cancel;
// one whose engine hangs in a request never looks. So, once a stop came and the job is
// still there after a short grace, its engines are ended (each through its stop file, then
// SIGTERM, then SIGKILL): the request in flight fails, and the job settles as cancelled.
// A job still there LONGEST after the stop waits in a call that nothing can cut short (an
// open or a read on storage that hangs): the program is then ended by the signal that
// asked for the stop, as a second one would end it, after `give_up` (which says so and
// gives the project's lease up); every file the job publishes is whole or not there, so
// nothing half written is left. Once its engines are ended the job is waited for to that
// same bound: settling (a removal dropping its unfinished version folder, the session
// written back) can take seconds on a loaded machine, and a job given up leaves that
// folder in place.
class EngineStopper {
public:
    static constexpr auto GRACE = std::chrono::seconds(3);
    // The longest a stopped job is waited for, whatever its engines' end does (it may
    // itself wait on the storage that hangs).
    static constexpr auto LONGEST = std::chrono::seconds(20);

    EngineStopper(service::RuzevuzidService& service, wl::JobType kind, std::function<void(int)> give_up)
        : give_up_(std::move(give_up)),
          thread_([this, &service, kind] {
              {
                  std::unique_lock hold(mutex_);
                  changed_.wait(hold, [&] { return signal_ != 0 || done_; });
                  if (changed_.wait_for(hold, GRACE, [&] { return done_; })) return;
              }
              try {
                  service.abort_active_engine(kind);
              } catch (const std::exception& e) {
                  std::cerr << "ending the job's engines failed: " << shown(e.what()) << "\n";
              }
          }) {}
    ~EngineStopper() { finish(); }
    // The job has ended: nothing is left for a late stop to end.
    void finish() {
        {
            std::lock_guard hold(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (last_.joinable()) last_.join();
    }
    EngineStopper(const EngineStopper&) = delete;
    EngineStopper& operator=(const EngineStopper&) = delete;

    // The stop signal `sig` came.
    void arm(int sig) {
        {
            std::lock_guard hold(mutex_);
            if (done_) return;
            signal_ = sig;
            // The last watch starts with the stop, not with the job: a job in a room of few
            // tasks (a cgroup's pids.max) has no thread of its own taken for a stop that may
            // never come.
            if (!last_.joinable()) last_ = std::thread([this] { watch_to_the_end(); });
        }
        changed_.notify_all();
    }

private:
    void watch_to_the_end() {
        std::unique_lock hold(mutex_);
        changed_.wait_until(hold, std::chrono::steady_clock::now() + LONGEST, [&] { return done_; });
        if (done_) return;
        const int sig = signal_;
        hold.unlock();
        give_up_(sig);
    }

    std::function<void(int)> give_up_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int signal_ = 0;
    bool done_ = false;
    std::thread thread_;
    std::thread last_;
};

bool session_has_layers(const fs::path& project_dir) {
    const std::optional<promptbench::Promptbench> session = stored_session(project_dir);
    return session && !session->layers.empty();
}

std::vector<std::int64_t> parse_layer_list(const std::string& text) {
    std::vector<std::int64_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        try {
            std::size_t used = 0;
            out.push_back(std::stoll(item, &used));
            if (used != item.size()) throw std::invalid_argument(item);
        } catch (const std::logic_error&) {
            throw ValueError("--layers: '" + item + "' is not a layer id");
        }
        at = comma + 1;
    }
    return out;
}

// Layer ids typed on the command line must name layers of the project: the run passes
// over an id it does not know, and a job that mattes nothing would still complete.
void check_layers_named(const fs::path& project_dir, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    const std::optional<promptbench::Promptbench> session = stored_session(project_dir);
    for (std::int64_t id : ids)
        if (!session || !session->get_layer(id))
            throw ValueError("--layers: the project in " + project_dir.string() + " has no layer " +
                             std::to_string(id));
}

// The kinds run-job runs, as its help lists them.
constexpr std::string_view RUN_JOB_KINDS[] = {"sam3_track", "mematte_alpha", "vuro_vared_alpha", "void_cleanup",
                                              "edge_extend"};

// A --kind that names no job is answered with the kinds, and the one meant when the typed
// name begins one of them ("mematte" for "mematte_alpha").
void check_kind(const std::string& kind) {
    try {
        (void)wl::job_type_of(kind);
        return;
    } catch (const ValueError&) {
    }
    std::string kinds, meant;
    for (std::string_view k : RUN_JOB_KINDS) {
        kinds += (kinds.empty() ? "" : ", ") + std::string(k);
        if (meant.empty() && !kind.empty() && k.rfind(kind, 0) == 0) meant = k;
    }
    std::string text = "--kind '" + kind + "' is not a job kind; the kinds are " + kinds;
    if (!meant.empty()) text += " (for this one, type --kind " + meant + ")";
    throw ValueError(text);
}

// The parameters each kind of run-job reads, as the dispatch binds them into its pipeline
// call. Keys beginning with "_" are the submitters' own and are not checked.
std::vector<std::string_view> known_param_keys(wl::JobType kind) {
    namespace pk = param_keys;
    const std::vector<std::string_view> matting = {"per_object", "selected_layer_ids", "mask_preprocess",
                                                   "highlight_rolloff", "matte_mode", "adaptive_trimap",
                                                   pk::temporal_smoothing::PARAM};
    std::vector<std::string_view> keys;
    switch (kind) {
        case wl::JobType::SAM3_TRACK:
            return {"track_mode", "track_direction", "threshold", "two_pass_crop", "total_frames"};
        case wl::JobType::MEMATTE_ALPHA:
            keys = matting;
            keys.insert(keys.end(), {"model_variant", "trimap_erode_px", "trimap_dilate_px", "max_internal_size",
                                     pk::trimap_marks::KEEP_BASE_OPTION, pk::trimap_marks::LOCAL_MARGIN_OPTION,
                                     pk::follow_r::FOLLOW_PARAM});
            return keys;
        case wl::JobType::VURO_VARED_ALPHA:
            keys = matting;
            keys.insert(keys.end(), {"r_erode", "r_dilate", vuro_vared_sizes::LOWER_TO_FIT_PARAM,
                                     pk::memory_preflight::PREFLIGHT_PARAM, pk::auto_enhance::FIRST_PASS_PARAM,
                                     pk::auto_enhance::HINT_TRUST_PARAM, "hint_mode"});
            return keys;
        case wl::JobType::VOID_CLEANUP:
            keys = {"layer_id", "layer_ids", "prompt"};
            keys.insert(keys.end(), service::detail::VOID_KEYS.begin(), service::detail::VOID_KEYS.end());
            return keys;
        case wl::JobType::EDGE_EXTEND:
            return {"layer_id",  "layer_ids",  "extend_px",  "plate_encoding", "rebuild_edge", "edge_shift",
                    "edge_slice", "rim_join",  "soft_shift", "soft_from",      "despill",      "display_values"};
        default:
            return {};  // a kind run-job does not list: its parameters are not checked
    }
}

// A key the job does not read is named in a warning, with the key meant when it differs
// from one only in case, dashes or underscores ("trackmode" for "track_mode"); the job runs
// with the keys it knows, as it would have.
void warn_unknown_param_keys(wl::JobType kind, const Json& given, std::ostream& progress) {
    const std::vector<std::string_view> known = known_param_keys(kind);
    if (known.empty() || !given.is_object()) return;
    const auto folded = [](std::string_view key) {
        std::string out;
        for (char ch : key)
            if (ch != '_' && ch != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    };
    std::string listed;
    for (std::string_view k : known) listed += (listed.empty() ? "" : ", ") + std::string(k);
    for (auto it = given.begin(); it != given.end(); ++it) {
        const std::string& key = it.key();
        if (key.starts_with("_") || std::find(known.begin(), known.end(), key) != known.end()) continue;
        std::string text = "warning: --params key '" + shown(key) + "' is not a parameter of " +
                           std::string(wl::value(kind)) + " and is left out";
        const auto meant = std::find_if(known.begin(), known.end(), [&](std::string_view k) { return folded(k) == folded(key); });
        if (meant != known.end())
            text += " (for this one, type \"" + std::string(*meant) + "\")";
        else
            text += "; its parameters are " + listed;
        progress << "tessaly-app: " << text << "\n";
    }
}

}  // namespace

int run_job(const fs::path& project_dir, const RunJobRequest& request, std::ostream& out, std::ostream& progress) {
    service::start_up();
    std::optional<std::vector<shotmemo::ClipEntry>> scanned = prepare_clip_frames(project_dir, progress);
    const wl::JobType kind = wl::job_type_of(request.kind);
    if (!request.params.is_object()) throw ValueError("the job parameters must be a JSON object");
    service::JobProject project = service::JobProject::open(project_dir, std::move(scanned));
    const shotmemo::ClipEntry& clip = project.clip();
    // One writing job per project, across applications and the farm's sessions: a job that
    // another one's results would change under it is refused naming that job.
    project_lease::ProjectLease lease(project_dir, "tessaly-app run-job " + request.kind);
    // The job writes the project only while the lease is its own, as a farm request does:
    // once another job may have taken the project over (this one stood still past its
    // lease, its storage hung that long), every write it would publish there is refused
    // and the job fails saying why.
    const publish_fence::Scope fence(project_dir, [&lease] {
        const std::string why = lease.why_lost();
        return why.empty() ? why : "the job no longer holds the project's lease: " + why;
    });

    service::RuzevuzidService service;
    const std::shared_ptr<wl::GPUWorkline> queue = service.workline();
    const wl::JobPtr job = wl::GPUJob::make(kind, clip.name, {.params = request.params});
    if (!queue->submit(job)) {
        out << "job " << shown(job->id) << " refused: " << shown(job->error_message().value_or("")) << "\n";
        return 1;
    }
    out << "submitted job " << shown(job->id) << " (" << wl::value(kind) << ") for '" << shown(clip.name) << "'\n";
    // The user's "start new jobs on their own" setting holds what the desktop application
    // queues for later; the job typed here is asked to run now.
    if (queue->is_held(job->id)) queue->unhold(job->id);

    // A stop signal cancels the job: it then ends as a cancel ends it, its engine servers
    // stopped and a removal's unfinished version folder dropped, and the session goes back
    // into the project file before the program ends by that signal.
    EngineStopper stopper(service, kind, [&, id = job->id](int sig) {
        say(progress, "[" + shown(id) + "] the job has not ended since " + StopSignals::name(sig) +
                          " came: one of its calls waits on something that does not answer (a FIFO, a device, storage "
                          "that hangs); the program ends without it\n");
        // The lease may stand on the storage that hangs: its release is waited for a moment only.
        auto released = std::make_shared<std::promise<void>>();
        std::future<void> gone = released->get_future();
        std::thread([&lease, released] {
            lease.release();
            released->set_value();
        }).detach();
        (void)gone.wait_for(std::chrono::seconds(1));
        StopSignals::end_by_signal(sig, {&out, &progress});
    });
    const StopSignals stop([&queue, &progress, &stopper, id = job->id](int sig) {
        say(progress, "[" + shown(id) + "] " + StopSignals::name(sig) + " received: cancelling the job\n");
        queue->cancel_all(wl::CANCEL_BY_USER);
        stopper.arm(sig);
    });
    Worker worker{service, *queue, project, progress};
    while (const wl::JobPtr next = queue->next_job()) {
        if (!queue->start_job(next)) break;
        worker.run(next);
    }
    stopper.finish();

    out << "job " << shown(job->id) << ": " << wl::value(job->status()) << "\n";
    if (job->status() == wl::JobStatus::FAILED)
        out << "error: " << shown(worker.last_error.empty() ? job->error_message().value_or("") : worker.last_error)
            << "\n";
    // Whatever the job's end: a cancelled or failed track keeps what it tracked, and its
    // checkpoints are what the next job resumes from.
    // A program that ends by its stop signal runs no destructor: the lease is given up
    // first, or a host that cannot see this process would find the project busy for good.
    const auto end_if_stopped = [&] {
        if (stop.received() != 0) lease.release();
        stop.end_if_stopped({&out, &progress});
    };
    if (const std::optional<std::string> failed = project.put_session_back()) {
        out << "error: " << shown(*failed) << "\n";
        end_if_stopped();
        return 1;
    }
    end_if_stopped();
    return job->status() == wl::JobStatus::COMPLETED ? 0 : 1;
}

Json matting_params(const std::string& kind, Json params, const MattingSettings& m, bool layered) {
    const wl::JobType type = wl::job_type_of(kind);
    if (type != wl::JobType::VURO_VARED_ALPHA && type != wl::JobType::MEMATTE_ALPHA) return params;
    if (!params.is_object()) return params;
    if (m.per_object) params["per_object"] = true;
    if (type == wl::JobType::MEMATTE_ALPHA) {
        // Without layers there is only the clip's own mask to matte.
        if (m.whole_clip) params["per_object"] = false;
    }
    if (!m.layers.empty()) {
        Json ids = Json::array();
        for (std::int64_t id : m.layers) ids.push_back(id);
        params["selected_layer_ids"] = ids;
    }
    if (m.matte_mode) params["matte_mode"] = *m.matte_mode;
    if (m.temporal_smoothing) params[std::string(param_keys::temporal_smoothing::PARAM)] = *m.temporal_smoothing;
    if (m.follow_r) params[std::string(param_keys::follow_r::FOLLOW_PARAM)] = true;
    if (m.lower_to_fit) params[std::string(vuro_vared_sizes::LOWER_TO_FIT_PARAM)] = true;
    if (m.memory_preflight) params[std::string(param_keys::memory_preflight::PREFLIGHT_PARAM)] = true;
    // The application submits the job, so it gives what a submitter owes the run (the
    // window overlap, one matte per layer in a layered session).
    return service::with_submit_defaults(type, std::move(params), layered);
}

void add_job_commands(CLI::App& app, int& exit_code) {
    auto dir = std::make_shared<std::string>();
    auto kind = std::make_shared<std::string>("sam3_track");
    auto params = std::make_shared<std::string>("{}");
    auto m = std::make_shared<MattingSettings>();
    auto layers = std::make_shared<std::string>();
    auto matte_mode = std::make_shared<std::string>();
    auto smoothing = std::make_shared<std::int64_t>(-1);
    auto lower_when_short = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("run-job", "Queue one GPU job for the project's clip and run it through the dispatch");
    // Each example line is run by the tests as it stands, PROJECT made a project's folder.
    cmd->footer(
        "Kinds, each with an example (PROJECT is the folder create-project printed, layer 1 the\n"
        "first layer add-layer made):\n"
        "  sam3_track        track every layer's prompts through the clip (alpha/Hard/layer_<id>); a\n"
        "                    second run continues where the last one ended, and \"track_mode\":\n"
        "                    \"retrack\" tracks every frame again from scratch\n"
        "    tessaly-app run-job PROJECT\n"
        "    tessaly-app run-job PROJECT --params '{\"track_mode\": \"retrack\"}'\n"
        "  mematte_alpha     MEMatte soft mattes: in a project whose session has layers, one matte\n"
        "                    per layer (alpha/Soft/layer_<id>); --whole-clip mattes the clip's own\n"
        "                    mask instead (alpha/Soft)\n"
        "    tessaly-app run-job PROJECT --kind mematte_alpha\n"
        "  vuro_vared_alpha  Vuro Vared soft mattes per layer, with --per-object and --layers IDS\n"
        "                    (alpha/Pre_Soft/layer_<id>)\n"
        "    tessaly-app run-job PROJECT --kind vuro_vared_alpha --per-object --layers 1\n"
        "  void_cleanup      remove a layer's object; \"prompt\" describes what the cleaned area\n"
        "                    shows (cleanup/Cleanup/layer_<id>/v<NNN>)\n"
        "    tessaly-app run-job PROJECT --kind void_cleanup --params '{\"layer_id\": 1, \"prompt\": \"an empty lawn\"}'\n"
        "  edge_extend       Edge Fix of a layer from its Soft mattes, put first in\n"
        "                    review/layer_<id>/.review_fix (copies of its alpha/Soft mattes, say);\n"
        "                    \"edge_slice\" (\"colour\" or \"density\"), \"soft_shift\" (pixels, 0 keeps\n"
        "                    the edge) and \"soft_from\" (1 to 20, 4 is usual) must be given;\n"
        "                    \"edge_slice\" may be left out while no edge moves (\"edge_shift\" 0,\n"
        "                    \"soft_shift\" not below 0), where the two make the same frames\n"
        "                    (cleanup/edge_extend/layer_<id>/v<NNN>)\n"
        "    tessaly-app run-job PROJECT --kind edge_extend --params '{\"layer_id\": 1, \"edge_slice\": \"colour\", "
        "\"soft_shift\": 0, \"soft_from\": 4}'\n");
    cmd->add_option("project_dir", *dir, "The project folder")->required()->transform(absolute_path());
    cmd->add_option("--kind", *kind, "The job kind (sam3_track, mematte_alpha, vuro_vared_alpha, void_cleanup, edge_extend, ...)")
        ->capture_default_str();
    cmd->add_option("--params", *params, "The job's parameters as a JSON object")->capture_default_str();
    // The matting jobs' settings; each, when given, takes the place of the same key in --params.
    CLI::Option* per_object = cmd->add_flag("--per-object", m->per_object, "Matting: one matte per layer");
    cmd->add_flag("--whole-clip", m->whole_clip,
                  "MEMatte: one matte of the clip's own mask, even when the session has layers")
        ->excludes(per_object);
    cmd->add_option("--layers", *layers, "Matting: the layer ids to matte, comma-separated");
    cmd->add_option("--matte-mode", *matte_mode, "Matting: continue or regenerate");
    // A word is left to the conversion, which names the option; a number must not be negative.
    cmd->add_option("--temporal-smoothing", *smoothing,
                    "Matting: temporal smoothing radius in frames (MEMatte smooths its mattes behind --follow-r; "
                    "Vuro Vared leaves its mattes as they are and only computes the optical flow ahead for a "
                    "later smoothing pass)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                double value = 0;
                if (!CLI::detail::lexical_cast(text, value) || value >= 0) return "";
                return "the radius is a number of frames, 0 or more, not " + text;
            },
            "FRAMES>=0"));
    cmd->add_flag("--follow-r", m->follow_r, "Matting: keep each layer's R current behind the run");
    cmd->add_flag("--lower-to-fit", m->lower_to_fit, "Vuro Vared: run at an input size that fits the card");
    cmd->add_flag("--memory-preflight", m->memory_preflight, "Vuro Vared: test each layer against the card first");
    cmd->add_option("--lower-when-short", *lower_when_short,
                    "Vuro Vared: yes or no, the answer when a layer does not fit the card")
        ->check(CLI::IsMember({"yes", "no"}));
    cmd->callback([=, &exit_code] {
        refuse_if_not_project(*dir);
        MattingSettings settings = *m;
        settings.layers = parse_layer_list(*layers);
        if (!matte_mode->empty()) settings.matte_mode = *matte_mode;
        if (*smoothing >= 0) settings.temporal_smoothing = *smoothing;
        // A MEMatte run smooths only behind the R that --follow-r keeps current; without it
        // the run would come out the same and a changed radius would pass for current.
        if (*smoothing > 0 && !m->follow_r && *kind == "mematte_alpha")
            throw ValueError("--temporal-smoothing " + std::to_string(*smoothing) +
                             " smooths the mattes behind --follow-r: add --follow-r, or leave --temporal-smoothing out");
        // A Vuro Vared run is not smoothed: the radius only has the optical flow computed ahead.
        if (*smoothing > 0 && *kind == "vuro_vared_alpha")
            std::cerr << "warning: --temporal-smoothing " << std::to_string(*smoothing)
                      << " leaves Vuro Vared's mattes as they are: it only computes the optical flow ahead for a "
                         "later smoothing pass\n";
        std::optional<memory_preflight::LowerAnswerGuard> answer;
        if (!lower_when_short->empty()) {
            const bool yes = *lower_when_short == "yes";
            answer.emplace([yes](progress::ProgressContext*, const std::string&, const Json&) { return yes; });
        }
        check_kind(*kind);
        const wl::JobType type = wl::job_type_of(*kind);
        // What the dispatch would refuse in the desktop application's words is answered
        // here with what to type.
        if (type == wl::JobType::SAM3_TRACK && !session_has_layers(*dir))
            throw ValueError("the project in " + *dir + " has no layers to track; add one first, for example: "
                             "tessaly-app add-layer " + *dir + " --frame 0 --text WORD (or --box X1 Y1 X2 Y2)");
        Json given;
        try {
            given = json::loads(*params);
        } catch (const std::exception& e) {
            throw ValueError("--params is not JSON (" + std::string(e.what()) + "): give the job's parameters as a "
                             "JSON object, for example --params '{\"layer_id\": 1}'");
        }
        warn_unknown_param_keys(type, given, std::cerr);
        const bool per_object_given = given.is_object() && given.contains("per_object");
        if (type == wl::JobType::VURO_VARED_ALPHA && !m->per_object && !per_object_given)
            throw ValueError("vuro_vared_alpha mattes each layer on its own: add --per-object (and --layers IDS to "
                             "choose the layers)");
        const bool layered = wl::job_type_of(*kind) == wl::JobType::MEMATTE_ALPHA && session_has_layers(*dir);
        const Json job_params = matting_params(*kind, given, settings, layered);
        if (job_params.contains("selected_layer_ids")) check_layers_named(*dir, settings.layers);
        exit_code = run_job(*dir, {.kind = *kind, .params = job_params}, std::cout, std::cerr);
    });
}

}  // namespace tsy::app
