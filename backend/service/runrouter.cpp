// The frame around every dispatched job: stale transactions, superseded edits, the
// matte-regeneration transaction with its commit or rollback, and the brush scope.
#include "backend/service/runrouter.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "backend/base/clip/in_out_range.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/escape.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/matte_transaction.h"
#include "backend/base/mattes/soft_matte.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "backend/shotdirs/tree.h"
#include "backend/shotmemo/clip_entry.h"

namespace fs = std::filesystem;

namespace tsy::service {
namespace {

using workline::JobType;
namespace mt = matte_transaction;

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.runrouter");
    return logger;
}

using json_fields::find;
using json_fields::truthy_at;

std::string text_at(const Json& params, std::string_view key, const char* fallback) {
    const Json* v = find(params, key);
    return v ? values::str(*v) : std::string(fallback);
}

// A list of clip-relative folder paths as a job stores it; none when absent or null.
std::optional<std::vector<std::string>> path_list(const Json& params, std::string_view key) {
    const Json* v = find(params, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) throw TypeError(std::string(key) + " must be a list of folder paths, not " + values::repr(*v));
    std::vector<std::string> out;
    for (const Json& item : *v) {
        if (!item.is_string())
            throw TypeError(std::string(key) + " must hold folder paths as texts, not " + values::repr(item));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// "_matte_regenerate_frames": a pair (first, last), both inclusive; none when absent or
// empty.
std::optional<mt::FrameRange> frame_range(const Json& params) {
    const Json* v = find(params, "_matte_regenerate_frames");
    if (!v || !values::truthy(*v)) return std::nullopt;
    if (!v->is_array() || v->size() != 2)
        throw ValueError("_matte_regenerate_frames must be a pair (first, last), not " + values::repr(*v));
    const mt::FrameRange range{values::to_int((*v)[0]), values::to_int((*v)[1])};
    if (range.first > range.second)
        throw ValueError("_matte_regenerate_frames " + values::repr(*v) + " runs back to front: the first frame " +
                         std::to_string(range.first) + " lies after the last frame " + std::to_string(range.second));
    return range;
}

// A back-to-front in and out range, of the clip or (for a track, which walks it) of the
// session, names no frame: a job over it is refused before anything runs, naming the clip
// and both ends, rather than finding nothing to do and passing that off as done.
void refuse_reversed_ranges(const ClipEntry& clip, const Promptbench* session, bool track) {
    try {
        if (clip.in_out_range) clip.in_out_range->check_order();
        if (track && session && session->in_point && session->out_point)
            in_out_range::refuse_reversed(*session->in_point, *session->out_point);
    } catch (const ValueError& e) {
        throw ValueError("Clip '" + values::escape_controls(clip.name) + "': " + e.what());
    }
}

// A clip-relative path in normal form with "/" separators and no trailing separator.
std::string normal(const std::string& rel) {
    std::string s = fs::path(rel).lexically_normal().generic_string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// A MEMatte run rewrites, besides a layer's folder (its frames and the pictures inside it:
// kept trimaps, hand areas, smoothed copies), the record of its settings and progress beside
// that folder. `rels` with that record added for every MEMatte layer folder among them, so
// that a rollback puts it back with the frames: the record would otherwise pass the old
// frames off as made with the failed run's settings, and a continue would keep them.
std::vector<std::string> with_layer_companions(std::vector<std::string> rels) {
    const std::string engine_dir = normal(shotdirs::alpha_subdir("mematte"));
    const std::size_t given = rels.size();
    for (std::size_t i = 0; i < given; ++i) {
        const fs::path rel(normal(rels[i]));
        if (rel.parent_path().generic_string() != engine_dir) continue;
        rels.push_back(run_settings::record_path(rel).generic_string());
    }
    return rels;
}

bool is_kind(const std::optional<JobType>& kind, JobType member) { return kind && *kind == member; }

std::optional<JobType> kind_of(const JobKindArg& job_type) {
    if (const auto* member = std::get_if<JobType>(&job_type)) return *member;
    return workline::find_job_type(std::get<std::string>(job_type));
}

// The clip's frame count, 0 when unknown.
std::int64_t clip_frame_count(const ClipEntry& clip) {
    return clip.input_asset ? clip.input_asset->frame_count : 0;
}

// The snapshot range of a MEMatte regenerate over frames: smoothing reaches `reach` frames
// beyond the edited ones on each side, so those are rewritten too. The widening stops at
// the clip's first and last frame; the edited frames themselves are kept as given.
mt::FrameRange widened(const mt::FrameRange& frames, std::int64_t reach, const ClipEntry& clip) {
    const std::int64_t first = std::min(frames.first, std::max<std::int64_t>(frames.first - reach, 0));
    std::int64_t last = frames.second + reach;
    if (const std::int64_t count = clip_frame_count(clip); count > 0)
        last = std::max(frames.second, std::min(last, count - 1));
    return {first, last};
}

// The outputs a matting regenerate replaces when its caller names none: each layer folder
// of the engine that the run makes again (the selected layers, every layer of the session
// when none is selected), or the engine's whole folder for a MEMatte run of the clip's own
// mask. A regenerate clears a layer's frames before it makes them again, so without a
// snapshot a failed run would leave the layer with fewer mattes than it had.
std::vector<std::string> regenerated_outputs(const std::optional<JobType>& kind, const Promptbench* session,
                                             const Json& params) {
    const bool vuro_vared = is_kind(kind, JobType::VURO_VARED_ALPHA);
    if (!vuro_vared && !is_kind(kind, JobType::MEMATTE_ALPHA)) return {};
    const std::string_view engine = vuro_vared ? vuro_vared::names::ENGINE : std::string_view("mematte");
    const Json* per_object = find(params, "per_object");
    if (!per_object || !values::truthy(*per_object) || !session) {
        if (vuro_vared) return {};  // refused before it writes anything
        return {normal(shotdirs::alpha_subdir(engine))};
    }
    std::vector<std::int64_t> ids;
    if (const Json* selected = find(params, "selected_layer_ids"); selected && selected->is_array())
        for (const Json& id : *selected)
            if (auto n = values::try_int(id)) ids.push_back(*n);
    if (ids.empty())
        for (const auto& layer : session->layers)
            if (layer) ids.push_back(layer->object_id);
    std::vector<std::string> out;
    for (const std::int64_t id : ids) {
        if (id < 1) continue;
        const std::string rel = normal(shotdirs::alpha_layer_subdir(engine, id));
        if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
    }
    return out;
}

// Whether a regenerate over a frame range rewrites those frames alone: a MEMatte run told to
// remake only some frames, or a brush job. Any other regenerate remakes the whole of each
// output, so its snapshot must hold the whole of each.
bool rewrites_range_only(const std::optional<JobType>& kind, const Json& params) {
    if (!is_kind(kind, JobType::VURO_VARED_ALPHA) && !is_kind(kind, JobType::MEMATTE_ALPHA)) return true;
    if (is_kind(kind, JobType::VURO_VARED_ALPHA)) return false;
    return truthy_at(params, "_matte_regenerate_only") || truthy_at(params, trimap_brush_work::FAST_FRAME);
}

std::int64_t smoothing_reach(PipelineCalls& service, const ClipEntry& clip, const Promptbench* session,
                             const Json& params) {
    std::int64_t reach = 0;
    if (!session) return reach;
    std::vector<std::int64_t> selected;
    if (const Json* ids = find(params, "selected_layer_ids"); ids && ids->is_array())
        for (const Json& id : *ids)
            if (auto n = values::try_int(id)) selected.push_back(*n);
    for (const auto& layer : session->layers) {
        if (!layer || std::find(selected.begin(), selected.end(), layer->object_id) == selected.end()) continue;
        reach = std::max(reach, service.published_smoothing(clip, *layer));
    }
    return reach;
}

template <class E>
bool holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string failure_text(const std::exception& e) {
    std::string text = describe_exception(e);
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        text += "\n  caused by: " + failure_text(inner);
    } catch (...) {
    }
    return text;
}

}  // namespace

std::vector<std::string> previous_track_outputs(const fs::path& clip_root, const Promptbench* session) {
    std::vector<std::int64_t> ids;
    // The objects whose raw masks a track of the layers clears and rewrites: a layer's
    // members, or the layer's own object when it names none.
    std::vector<std::int64_t> members;
    if (session)
        for (const auto& layer : session->layers) {
            if (!layer) continue;
            ids.push_back(layer->object_id);
            if (layer->is_group) continue;
            if (layer->member_obj_ids.empty())
                members.push_back(layer->object_id);
            else
                members.insert(members.end(), layer->member_obj_ids.begin(), layer->member_obj_ids.end());
        }
    return mt::previous_track_outputs(clip_root, ids, members);
}

namespace detail {

std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>> _with_soft_rollback(
    PipelineCalls& service, const ClipEntry& clip, const Promptbench* session, const std::vector<std::string>& rels,
    const std::optional<std::vector<std::string>>& folders) {
    std::vector<std::string> out = rels;
    const fs::path root(clip.root_path);
    if (session) {
        for (const auto& layer : session->layers) {
            if (!layer || layer->object_id < 1) continue;
            const std::string mine = normal(shotdirs::alpha_layer_subdir("mematte", layer->object_id));
            if (std::none_of(out.begin(), out.end(), [&](const std::string& r) { return normal(r) == mine; }))
                continue;
            const auto source = soft_matte::source_of(root, layer->object_id, layer->artifact_uid);
            if (!source || source->review_dir.empty()) continue;
            std::error_code ec;
            if (!fs::is_directory(source->review_dir, ec)) continue;
            const fs::path review = fs::weakly_canonical(source->review_dir, ec);
            if (ec) continue;
            const fs::path base = fs::weakly_canonical(root, ec);
            if (ec) continue;
            const fs::path rel = review.lexically_relative(base);
            if (rel.empty() || *rel.begin() == "..") continue;
            out.push_back(rel.generic_string());
        }
    }
    std::optional<std::vector<std::string>> more = folders;
    if (more) {
        for (std::string& folder : service.rollback_folders()) more->push_back(std::move(folder));
    }
    return {std::move(out), std::move(more)};
}

}  // namespace detail

DispatchOutcome run_pipeline_job(PipelineCalls& service, const JobKindArg& job_type, const ClipEntry& clip,
                                 Promptbench* session, JobParams& params, ProgressContext* ctx) {
    const fs::path root(clip.root_path);
    // A transaction that another worker still runs is never rolled back under it.
    mt::recover_stale_transactions(root, {.refuse_live = true});

    Json& values_in = params.values;
    if (!values_in.is_object()) throw TypeError("run_pipeline_job: the job parameters must be a mapping");
    refuse_reversed_ranges(clip, session, is_kind(kind_of(job_type), JobType::SAM3_TRACK));
    if (find(values_in, "_matte_regenerate_frames")) frame_range(values_in);

    if (truthy_at(values_in, trimap_brush_work::SUPERSEDED)) {
        values_in[std::string(EDIT_SUPERSEDED)] = true;
        return DispatchOutcome::SUPERSEDED;
    }

    const std::shared_ptr<edit_history::EditLease> lease = params.edit_lease;
    const bool has_frames = truthy_at(values_in, "_matte_regenerate_frames");
    if (lease) {
        if (!lease->current()) {
            values_in[std::string(EDIT_SUPERSEDED)] = true;
            return DispatchOutcome::SUPERSEDED;
        }
        if (!ctx)
            throw ValueError("run_pipeline_job: a job with an edit lease needs a job context to carry the lease");
        ctx->edit_lease = lease;
        if (const std::optional<mt::FrameRange> frames = frame_range(values_in)) {
            std::vector<std::int64_t> seeds;
            for (std::int64_t f = frames->first; f <= frames->second; ++f) seeds.push_back(f);
            ctx->edit_seed_frames = std::move(seeds);
        } else {
            ctx->edit_seed_frames = std::nullopt;
        }
    }

    const std::optional<JobType> kind = kind_of(job_type);
    const bool keep_on_cancel =
        (is_kind(kind, JobType::VURO_VARED_ALPHA) || is_kind(kind, JobType::MEMATTE_ALPHA)) && !lease && !has_frames;

    std::optional<std::vector<std::string>> rels = path_list(values_in, "_matte_regenerate_rels");
    const bool sam = is_kind(kind, JobType::SAM3_TRACK);
    const bool track = sam && text_at(values_in, "track_mode", "continue") == "retrack";
    if (track) rels = previous_track_outputs(root, session);

    std::optional<mt::MatteRegenerateTransaction> tx;
    const bool regenerate = text_at(values_in, "matte_mode", "continue") == "regenerate";
    if (!track && regenerate && (!rels || rels->empty())) rels = regenerated_outputs(kind, session, values_in);
    if (rels && !rels->empty() && (track || regenerate)) {
        std::optional<std::vector<std::string>> folders =
            track ? std::nullopt : path_list(values_in, "_matte_regenerate_folders");
        std::optional<mt::FrameRange> snapshot_frames = track ? std::nullopt : frame_range(values_in);
        if (snapshot_frames && !rewrites_range_only(kind, values_in)) snapshot_frames.reset();
        if (!track && snapshot_frames && is_kind(kind, JobType::MEMATTE_ALPHA)) {
            std::tie(*rels, folders) = detail::_with_soft_rollback(service, clip, session, *rels, folders);
            const std::int64_t reach = smoothing_reach(service, clip, session, values_in);
            // A brush job rewrites exactly its own frames.
            if (reach != 0 && !truthy_at(values_in, trimap_brush_work::FAST_FRAME))
                snapshot_frames = widened(*snapshot_frames, reach, clip);
        }
        if (!track && is_kind(kind, JobType::MEMATTE_ALPHA)) *rels = with_layer_companions(std::move(*rels));
        tx.emplace(root, *rels, text_at(values_in, "_matte_transaction_id", "job"),
                   mt::TransactionOptions{.frames = snapshot_frames,
                                          .folders = std::move(folders),
                                          .start_frame = clip.start_frame});
        tx->begin();
    }

    DispatchOutcome outcome = DispatchOutcome::RAN;
    try {
        const bool brush = truthy_at(values_in, trimap_brush_work::FAST_FRAME);
        if (ctx) ctx->trimap_brush_params = brush ? std::optional<Json>(values_in) : std::nullopt;
        {
            std::optional<trimap_brush_work::interruptible_request> request;
            if (brush) request.emplace(ctx, values_in);
            if (ctx)
                ctx->trimap_cancel_file = request ? std::optional<fs::path>(request->cancel_file()) : std::nullopt;
            detail::_run_pipeline_job_impl(service, job_type, clip, session, values_in, ctx);
        }
        const bool cancelled = ctx && ctx->is_cancelled();
        if (tx) {
            if ((cancelled && !keep_on_cancel) || (lease && !lease->current())) {
                tx->rollback();
                if (track) values_in[std::string(TRACK_ROLLED_BACK)] = true;
                if (lease) {
                    values_in[std::string(EDIT_SUPERSEDED)] = true;
                    outcome = DispatchOutcome::SUPERSEDED;
                }
            } else if (!lease) {
                tx->commit();
            } else {
                lease->publishing([&] { tx->commit(); });
            }
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const bool superseded = holds<edit_history::SupersededEdit>(error);
        if (tx) {
            try {
                const bool cancelled = holds<JobCancelledError>(error) || (ctx && ctx->is_cancelled());
                if (keep_on_cancel && cancelled) {
                    tx->commit();
                } else {
                    tx->rollback();
                    if (track) values_in[std::string(TRACK_ROLLED_BACK)] = true;
                }
            } catch (const std::exception& rollback_error) {
                log().error("Failed to settle matte output after regenerate error\n%s", failure_text(rollback_error));
                if (superseded)
                    std::throw_with_nested(
                        std::runtime_error("Superseded edit could not be rolled back; recovery snapshot retained"));
            }
        }
        if (superseded) {
            values_in[std::string(EDIT_SUPERSEDED)] = true;
            return DispatchOutcome::SUPERSEDED;
        }
        std::rethrow_exception(error);
    }
    return outcome;
}

}  // namespace tsy::service
