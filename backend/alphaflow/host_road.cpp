// The one road of a unit of matting work to the matting host: announce the request, load
// the engine with its progress on the job's bar, withdraw the announcement, run it, and
// turn a host failure into a cancellation or one finished sentence for the operator.
#include <exception>
#include <set>

#include "backend/alphaflow/load_reports.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/run_request.h"
#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/memory_words.h"
#include "backend/base/core/server_time.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cuda_context.h"
#include "backend/base/mattes/alpha_publish.h"

namespace tsy::alphaflow {

namespace {

// The host reads a request's masks, hints, marks and trimap bases by their paths, in a
// process of its own that no read scope of this one covers. Each folder it is given, every
// link in it and every base file are checked here as this process's own reads of them are
// (clip_guard::check_read, under the run's read scope): a link that leads out of the
// project, or nowhere, is refused naming it before anything is sent.
void refuse_reads_outside(const Json& request, const std::string& label) {
    if (!request.is_object()) return;
    const std::string what = label + ":";
    for (const char* key : {"masks_dir", "hint_dir", "marks_dir"}) {
        const auto it = request.find(key);
        if (it == request.end() || !it->is_string()) continue;
        const fs::path folder = it->get<std::string>();
        clip_guard::check_read(folder, what);
        std::error_code ec;
        for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
            std::error_code lec;
            if (entry->is_symlink(lec)) clip_guard::check_read(entry->path(), what);
        }
    }
    const auto bases = request.find("trimap_bases");
    if (bases != request.end() && bases->is_array())
        for (const Json& base : *bases)
            if (base.is_string()) clip_guard::check_read(base.get<std::string>(), what);
}

// The folders the host reads for a request, as it names them.
std::vector<fs::path> read_folders_of(const Json& request) {
    std::vector<fs::path> folders;
    if (!request.is_object()) return folders;
    for (const char* key : clients::READ_FOLDER_KEYS) {
        const auto it = request.find(key);
        if (it != request.end() && it->is_string() && !it->get<std::string>().empty())
            folders.emplace_back(it->get<std::string>());
    }
    return folders;
}

// Loads, then withdraws the announcement in every case. A failed load is what the caller
// sees: a failing withdrawal after it is only logged.
void load_then_forget(clients::MattingService& service, const MatteOnHostOptions& o) {
    std::exception_ptr load_failure;
    try {
        service.load(o.engine_name, _load_reports(o.request.ctx), o.request.engine);
    } catch (...) {
        load_failure = std::current_exception();
    }
    if (!load_failure) {
        service.forget_announcement();
        return;
    }
    try {
        service.forget_announcement();
    } catch (const std::exception& e) {
        logger().warning("%s: the announced request could not be withdrawn after the failed load: %s", o.label,
                         describe_exception(e));
    } catch (...) {
        logger().warning("%s: the announced request could not be withdrawn after the failed load", o.label);
    }
    std::rethrow_exception(load_failure);
}

// When the run begins, in the output folder's own file-server time: the frames the host
// writes are stamped by the same server, so a frame of this run is never older than this
// whatever this host's clock says, and a frame an earlier run left always is. An output
// folder that is not there yet holds nothing of an earlier run.
fs::file_time_type run_start_in(const MatteOnHostOptions& o) {
    const HostRunRequest& r = o.request;
    std::error_code ec;
    if (!fs::is_directory(r.out_dir, ec)) return fs::file_time_type::min();
    try {
        return server_time::now_in(r.out_dir);
    } catch (const fs::filesystem_error& e) {
        std::throw_with_nested(RuzevuzidError(o.label + " cannot write alpha frames for '" + r.clip_name + "' in " +
                                              r.out_dir + ": " + e.code().message()));
    }
}

// The host's answer counts for nothing without the frames: every frame of the request
// that it was to write must be in the output folder, written by this run.
void check_frames_on_disk(const MatteOnHostOptions& o, const Json& answer, fs::file_time_type since) {
    const HostRunRequest& r = o.request;
    held_folder::check_in_place(r.out_dir);
    std::set<std::int64_t> kept;
    if (r.kept_positions) kept.insert(r.kept_positions->begin(), r.kept_positions->end());
    const std::vector<std::string> missing = alpha_publish::frames_not_written(r.out_dir, r.frame_names, kept, since);
    if (missing.empty()) return;
    std::int64_t asked = 0;
    for (std::size_t i = 0; i < r.frame_names.size(); ++i) asked += kept.count(static_cast<std::int64_t>(i)) ? 0 : 1;
    constexpr std::size_t NAMED = 8;
    std::string names;
    for (std::size_t i = 0; i < missing.size() && i < NAMED; ++i) names += (i ? ", " : "") + missing[i];
    if (missing.size() > NAMED) names += ", and " + std::to_string(missing.size() - NAMED) + " more";
    const auto said = answer.is_object() ? answer.find("frames_written") : answer.end();
    const std::string told = said != answer.end() && !said->is_null() ? said->dump() : "";
    const std::string claim = !told.empty() && told.size() <= 40 ? " (it answered frames_written " + told + ")" : "";
    throw RuzevuzidError(o.label + " wrote " + std::to_string(asked - static_cast<std::int64_t>(missing.size())) +
                         " of " + std::to_string(asked) + " alpha frame(s) for '" + r.clip_name + "'" + claim +
                         "; missing from " + r.out_dir + ": " + names);
}

}  // namespace

std::int64_t MattingPipelinesMixin::_matte_on_host(const MatteOnHostOptions& o) {
    const HostRunRequest& r = o.request;
    auto service = _get_matting_service();
    Json request = _host_run_request(r);
    ProgressContext* ctx = r.ctx;
    if (ctx && ctx->trimap_cancel_file && !ctx->trimap_cancel_file->empty())
        request["cancel_file"] = ctx->trimap_cancel_file->string();

    clients::RunCallbacks callbacks;
    callbacks.on_progress = [progress = r.progress](std::int64_t done, std::int64_t total, const std::string&) {
        if (progress) progress(done, total);
    };
    if (ctx) {
        callbacks.on_stage = [ctx](const std::string& text) { ctx->status(text); };
        callbacks.on_shortage = ctx->shortage_warning(o.label);
    }
    callbacks.on_artifact = r.on_piece;

    refuse_reads_outside(request, o.label);
    // The folders it reads are held as checked here for the whole run: the host is handed
    // their identities with their paths, and refuses one whose path leads elsewhere by the
    // time it opens it, rather than reading what a swapped name leads to.
    const std::vector<held_folder::Pin> reads_held = clip_guard::pin_reads(read_folders_of(request), o.label);
    const fs::file_time_type since = run_start_in(o);
    Json answer;
    std::vector<held_folder::Pin> next_held;
    try {
        service->announce_first_request(request);
        load_then_forget(*service, o);
        _end_load_scale(ctx);
        std::optional<Json> next;
        if (r.read_ahead) {
            try {
                next = r.read_ahead();
                // The host may read ahead what it is told of: a next request whose reads
                // are refused is not announced (its own run refuses it, naming them).
                if (next) {
                    refuse_reads_outside(*next, o.label);
                    next_held = clip_guard::pin_reads(read_folders_of(*next), o.label);
                }
            } catch (const std::exception& e) {
                logger().debug("%s: next request not announced\n%s", o.label, describe_exception(e));
                next.reset();
            }
        }
        answer = service->run(request, next, callbacks);
    } catch (const ServerError& e) {
        const std::string text = e.what();
        if (ctx && ctx->is_cancelled())
            std::throw_with_nested(JobCancelledError("Job cancelled for '" + r.clip_name + "' at frame 0"));
        if (cuda_context::is_oom(e)) {
            logger().error("%s OOM for '%s': %s", o.label, r.clip_name, text);
            std::throw_with_nested(RuzevuzidError(memory_words::message(
                {.label = o.label,
                 .doing = "processing '" + r.clip_name + "'",
                 .card_hint = o.oom_hint,
                 .host_hint = tr("Matte a shorter frame range or fewer layers at once, or give the job more memory "
                                 "(a larger memory request on the farm)."),
                 .on_card = cuda_context::card_present()},
                text)));
        }
        std::throw_with_nested(RuzevuzidError(o.label + " failed for '" + r.clip_name + "': " + text));
    }
    check_frames_on_disk(o, answer, since);
    if (!answer.is_object()) return 0;
    auto it = answer.find("frames_written");
    if (it == answer.end() || it->is_null()) return 0;
    try {
        return values::to_int(*it);
    } catch (const std::exception& e) {
        std::throw_with_nested(RuzevuzidError(o.label + " gave an unreadable answer for '" + r.clip_name +
                                              "': frames_written " + e.what()));
    }
}

std::int64_t MattingPipelinesMixin::_mematte_on_host(const HostRunRequest& request) {
    MatteOnHostOptions o{.engine_name = "mematte",
                         .label = tsy_text::not_text("MEMatte"),
                         .oom_hint = tr("Close other GPU applications."),
                         .request = request};
    if (!o.request.mask_threshold) o.request.mask_threshold = Json(10);
    return _matte_on_host(o);
}

}  // namespace tsy::alphaflow
