// The per-kind pipeline calls of the job dispatch: one binder per operation turns the
// job's parameters into the operation's options.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"
#include "backend/base/jobs/param_keys.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "backend/service/runrouter.h"
#include "backend/shotdirs/tree.h"
#include "backend/shotmemo/clip_entry.h"
#include "backend/workline/footprint.h"

namespace fs = std::filesystem;

namespace tsy::service {
namespace detail {
namespace {

using workline::JobType;
namespace ts = param_keys::temporal_smoothing;

// --- Reading parameters -------------------------------------------------------------------
// A default applies only when the key is absent; a key present as null keeps null.

using json_fields::find;
using json_fields::get;
using json_fields::required;

// "key or fallback": any value that counts false gives the fallback too.
Json get_or(const Json& params, std::string_view key, const Json& fallback) {
    const Json* v = find(params, key);
    return v && values::truthy(*v) ? *v : fallback;
}

// A parameter the operation cannot run without: its absence is answered with its name and
// what it takes, so that whoever wrote the request can put it right.
const Json& needed(const Json& params, std::string_view key, std::string_view operation, std::string_view takes) {
    if (const Json* v = find(params, key)) return *v;
    throw ValueError(fmt::format("{}: the parameter {} is missing; it takes {}", operation, key, takes));
}

// The layers a job names. A layer_id (or layer_ids) that was given but names no layer
// is answered as such, not as a missing one.
std::vector<std::int64_t> named_layers_or_refuse(const Json& params, std::string_view operation) {
    // The refusals run from the most specific to the plainest. An empty layer_ids list counts as
    // not given and lets layer_id be judged, and a null layer_id counts as missing. Callers may
    // rely on the returned list having at least one entry.
    std::vector<std::int64_t> ids = workline::named_layer_ids(params);
    if (!ids.empty()) return ids;
    const Json* many = find(params, "layer_ids");
    const Json* one = find(params, "layer_id");
    if (many && values::truthy(*many))
        throw ValueError(fmt::format("{}: layer_ids {} names no layer; it takes a list of layer numbers, for "
                                     "example [1, 2]",
                                     operation, values::repr(*many)));
    if (one && !one->is_null())
        throw ValueError(fmt::format("{}: layer_id {} is not a layer number; it takes the number of a layer, for "
                                     "example 1",
                                     operation, values::repr(*one)));
    throw ValueError(fmt::format("{}: missing layer_id", operation));
}

std::int64_t as_int(const Json& v) { return values::to_int(v); }
double as_real(const Json& v) { return values::to_float(v); }
std::string as_text(const Json& v) { return values::str(v); }
bool as_flag(const Json& v) { return values::truthy(v); }

// Parameters shared by several kinds of job, read once before the kind is chosen. The Json members
// are handed on unconverted, so a null stays a null for the operation to interpret.
struct CommonReads {
    bool per_object = false;
    Json selected_layer_ids = nullptr;
    Json mask_preprocess = nullptr;
    Json highlight_rolloff = nullptr;
    std::string matte_mode = "continue";
};

CommonReads read_common(const Json& params) {
    CommonReads c;
    c.per_object = as_flag(get(params, "per_object", false));
    c.selected_layer_ids = get(params, "selected_layer_ids");
    c.mask_preprocess = get(params, "mask_preprocess");
    c.highlight_rolloff = get(params, "highlight_rolloff");
    c.matte_mode = as_text(get(params, "matte_mode", "continue"));
    return c;
}

// --- Binders, one per operation, members in call order -----------------------------------

TrackSegmentationOptions bind_track(const Json& params, const ClipEntry& clip, Promptbench* session,
                                    const std::string& frames_dir, ProgressContext* ctx) {
    // The session and ctx pointers are borrowed, so the options must not outlive the call they are
    // built for.
    TrackSegmentationOptions o;
    o.session = session;
    o.frames_dir = frames_dir;
    o.masks_base_dir = (fs::path(clip.root_path) / shotdirs::sam_subdir()).string();
    // An absent, null or zero total_frames means the whole clip, and so does a negative one,
    // through the test below. With 120 frames on disk, 0 becomes 120, 80 stays 80 and 200 is
    // refused.
    o.total_frames = as_int(get_or(params, "total_frames", 0));
    const std::int64_t on_disk = _count_frames(frames_dir);
    if (o.total_frames <= 0) o.total_frames = on_disk;
    // The track sizes its frame lists from this count: a count past the clip is refused
    // before any frame is walked.
    if (o.total_frames > on_disk)
        throw RuzevuzidError(tsy_text::tr(
            "Clip '{clip}': the job asks for total_frames {asked}, but the clip has {frames} frame(s). Track within "
            "the clip's frames.",
            "{asked} and {frames} are frame counts; total_frames is the name of the job parameter.",
            Json{{"clip", clip.name}, {"asked", o.total_frames}, {"frames", on_disk}}));
    o.ctx = ctx;
    o.threshold = as_real(get(params, "threshold", 0.5));
    // Taken from the clip, not from the job's parameters, as are the frame folder and the masks
    // folder.
    o.start_frame = clip.start_frame;
    o.track_direction = as_text(get(params, "track_direction", "bidirectional"));
    o.track_mode = as_text(get(params, "track_mode", "continue"));
    o.two_pass_crop = as_flag(get(params, "two_pass_crop", true));
    // These two are fixed for a dispatched track; no job parameter changes them.
    o.shared_memory = true;
    o.frame_margin = true;
    return o;
}

DirarevoVuzFirstPassOptions bind_first_pass(const Json& params, const CommonReads& c, const ClipEntry& clip,
                                            Promptbench* session, ProgressContext* ctx) {
    DirarevoVuzFirstPassOptions o;
    // The options keep the address of the caller's clip, here and in the binders below, so the
    // clip must stay alive until the operation returns.
    o.clip = &clip;
    o.session = session;
    o.ctx = ctx;
    o.selected_layer_ids = c.selected_layer_ids;
    o.matte_mode = c.matte_mode;
    // Required here, while bind_dirarevovuz falls back to a default for the same parameter: a job
    // that chooses this first pass must state its trust.
    o.hint_quality = as_real(required(params, param_keys::auto_enhance::HINT_TRUST_PARAM));
    o.hint_mode = get(params, "hint_mode", "all");
    return o;
}

VuroVaredOptions bind_vuro_vared(const Json& params, const CommonReads& c, const ClipEntry& clip, Promptbench* session,
                                 ProgressContext* ctx, std::int64_t overlap, std::int64_t r_erode,
                                 std::int64_t r_dilate) {
    // The overlap and the two radii arrive already converted, because the branch reads them at set
    // points around its refusal. Reading them here instead would change which error a bad job
    // gets.
    VuroVaredOptions o;
    o.clip = &clip;
    o.session = session;
    o.ctx = ctx;
    o.overlap = overlap;
    o.mask_preprocess = c.mask_preprocess;
    o.highlight_rolloff = c.highlight_rolloff;
    o.selected_layer_ids = c.selected_layer_ids;
    o.r_erode = r_erode;
    o.r_dilate = r_dilate;
    o.matte_mode = c.matte_mode;
    o.adaptive_trimap = get(params, "adaptive_trimap");
    o.lower_to_fit = as_flag(get(params, vuro_vared_sizes::LOWER_TO_FIT_PARAM));
    o.memory_preflight = as_flag(get(params, param_keys::memory_preflight::PREFLIGHT_PARAM));
    return o;
}

MematteEngineSettings read_mematte_engine(const Json& run_args) {
    // Reads the arguments prepared by mematte_run_arguments, not the job's raw parameters. Each
    // one is required, so no default is chosen at this point, and both mematte binders receive the
    // same settings.
    MematteEngineSettings e{};
    e.model_variant = required(run_args, "model_variant");
    e.trimap_erode_px = as_int(required(run_args, "trimap_erode_px"));
    e.trimap_dilate_px = as_int(required(run_args, "trimap_dilate_px"));
    e.max_internal_size = as_int(required(run_args, "max_internal_size"));
    return e;
}

PerObjectMematteOptions bind_per_object_mematte(const Json& params, const CommonReads& c, const MematteEngineSettings& e,
                                                const Json& run_args, const ClipEntry& clip, Promptbench* session,
                                                ProgressContext* ctx) {
    PerObjectMematteOptions o;
    o.clip = &clip;
    o.session = session;
    o.ctx = ctx;
    o.engine = e;
    o.mask_preprocess = c.mask_preprocess;
    o.highlight_rolloff = c.highlight_rolloff;
    o.selected_layer_ids = c.selected_layer_ids;
    o.matte_mode = c.matte_mode;
    // Comes from the prepared arguments and must be there, whereas the options below it are read
    // from the job's own parameters and may be absent.
    o.adaptive_trimap = required(run_args, "adaptive_trimap");
    o.trimap_keep_base = as_flag(get(params, param_keys::trimap_marks::KEEP_BASE_OPTION));
    o.trimap_local_margin = get(params, param_keys::trimap_marks::LOCAL_MARGIN_OPTION);
    o.follow_r = as_flag(get(params, param_keys::follow_r::FOLLOW_PARAM));
    o.temporal_smoothing = get(params, ts::PARAM);
    o.regenerate_only = get(params, "_matte_regenerate_only");
    return o;
}

MematteOptions bind_mematte(const Json& params, const CommonReads& c, const MematteEngineSettings& e, const ClipEntry& clip,
                            ProgressContext* ctx) {
    // The run on the whole clip: it takes neither a session nor a layer selection, so the
    // per-object options have no place here.
    MematteOptions o;
    o.clip = &clip;
    o.ctx = ctx;
    o.engine = e;
    o.mask_preprocess = c.mask_preprocess;
    o.highlight_rolloff = c.highlight_rolloff;
    o.matte_mode = c.matte_mode;
    o.adaptive_trimap = get(params, "adaptive_trimap");
    return o;
}

VoidCleanupOptions bind_void_cleanup(const Json& params, const ClipEntry& clip, Promptbench* session,
                                     ProgressContext* ctx, std::int64_t target,
                                     const std::vector<std::int64_t>& layer_ids) {
    VoidCleanupOptions o;
    o.clip = &clip;
    o.ctx = ctx;
    o.session = session;
    // The layer to work on and the layers the job named are kept apart, since after a merge the
    // target is a new number that is not among the named ones.
    o.layer_id = target;
    o.source_layer_ids = layer_ids;
    o.prompt = get(params, "prompt", "");
    // Copies just the settings the job carries. A key that is absent gets no entry, while one
    // present as null is passed on as null, so the operation can tell the two apart.
    for (std::string_view key : VOID_KEYS)
        if (const Json* v = find(params, key)) o.settings[std::string(key)] = *v;
    return o;
}

// Reads the Edge Fix parameters. Those with a neutral value, such as a zero shift, have defaults,
// while soft_shift and soft_from must be stated. edge_shift has to be read before edge_slice,
// because it decides whether the slice may be left out.
EdgeExtendOptions bind_edge_extend(const Json& params, const ClipEntry& clip, Promptbench* session,
                                   ProgressContext* ctx, std::int64_t layer_id) {
    EdgeExtendOptions o;
    o.clip = &clip;
    o.ctx = ctx;
    o.session = session;
    o.layer_id = layer_id;
    o.extend_px = as_int(get(params, "extend_px", 0));
    o.plate_encoding = as_text(get(params, "plate_encoding", ""));
    o.rebuild_edge = as_real(get(params, "rebuild_edge", 0.0));
    o.edge_shift = as_real(get(params, "edge_shift", 0.0));
    // The two slices differ only where an edge moves: the density slice with a non-zero
    // edge_shift, the colour squeeze with a negative edge_shift or soft_shift. Where neither
    // moves they make the same frames, and the choice is not asked for: the run takes
    // "colour" and records it.
    const Json* soft = find(params, "soft_shift");
    // With edge_shift 0, a soft_shift of 2 and no edge_slice, the run takes "colour"; with a
    // soft_shift of -1 the missing slice is refused. A slice that was given is used even where it
    // makes no difference. When soft_shift is missing too, the refusal names edge_slice first.
    if (find(params, "edge_slice") || !soft || o.edge_shift != 0.0 || as_real(*soft) < 0.0)
        o.edge_slice = as_text(needed(params, "edge_slice", "Edge Fix", "\"colour\" or \"density\""));
    else
        o.edge_slice = "colour";
    o.rim_join = as_text(get(params, "rim_join", "crossfade"));
    // The lookup above tolerated a missing soft_shift; here its absence ends the job.
    o.soft_shift = as_real(needed(params, "soft_shift", "Edge Fix",
                                  "a number of pixels to move the soft edge by, 0 to leave it where it is"));
    o.soft_from = as_real(needed(params, "soft_from", "Edge Fix",
                                 "a number from 1 to 20, where the soft edge begins (4 is the usual)"));
    o.despill = get(params, "despill");
    o.display_values = as_flag(get(params, "display_values", false));
    return o;
}

DirarevoVuzOptions bind_dirarevovuz(const Json& params, const ClipEntry& clip, Promptbench* session,
                                    ProgressContext* ctx, std::int64_t layer_id) {
    namespace dv = param_keys::dirarevovuz;
    // Every parameter read here has a default, so a job that names just its layer can run. The
    // defaults stand in for absent keys alone: a key present as null is converted as null.
    DirarevoVuzOptions o;
    o.clip = &clip;
    o.ctx = ctx;
    o.session = session;
    o.layer_id = layer_id;
    o.hint_mode = as_text(get(params, "hint_mode", dv::HINT_DEFAULT));
    o.hint_quality = as_real(get(params, param_keys::auto_enhance::HINT_TRUST_PARAM, dv::HINT_QUALITY_DEFAULT));
    o.despill_strength = as_real(get(params, "despill_strength", dv::DESPILL_DEFAULT));
    o.window = as_int(get(params, "window", dv::WINDOW_AUTO));
    return o;
}

MatteReviewOptions bind_matte_review(const Json& params, const ClipEntry& clip, Promptbench* session,
                                     ProgressContext* ctx, std::int64_t layer_id) {
    MatteReviewOptions o;
    o.clip = &clip;
    o.ctx = ctx;
    o.session = session;
    o.layer_id = layer_id;
    // Unlike a plain get, a null or an empty text also falls back to "sam" here; matte_mode below
    // follows the same rule.
    o.engine = as_text(get_or(params, "engine", "sam"));
    o.whole_shot = as_flag(get(params, "whole_shot", false));
    // Left as Json, so that a bound the job did not give is not turned into a frame number.
    o.t_first = get(params, "t_first");
    o.t_last = get(params, "t_last");
    // This branch regenerates unless told otherwise, unlike the common matte mode.
    o.matte_mode = as_text(get_or(params, "matte_mode", "regenerate"));
    return o;
}

// --- Branches ----------------------------------------------------------------------------

void track_branch(PipelineCalls& service, const ClipEntry& clip, Promptbench* session, const Json& params,
                  ProgressContext* ctx) {
    // Both refusals come before bind_track, which would otherwise count the files of a folder that
    // is not there. An empty folder name is treated like an absent one.
    if (!session) throw ValueError("SAM3_TRACK requires a segmentation session");
    const std::optional<std::string> frames = clip.model_frames_dir();
    if (!frames || frames->empty()) throw ValueError("SAM3_TRACK requires a PNG model-frame sequence");
    service.track_segmentation_layers(bind_track(params, clip, session, *frames, ctx));
}

void vuro_vared_branch(PipelineCalls& service, const CommonReads& c, const ClipEntry& clip, Promptbench* session,
                       const Json& params, ProgressContext* ctx) {
    // Converted first, so a bad value fails even for a job refused below.
    const std::int64_t r_erode = as_int(get(params, "r_erode", 0));
    const std::int64_t r_dilate = as_int(get(params, "r_dilate", 0));
    // Both are needed: per_object set without a session is refused, and so is a session without
    // per_object. There is no fallback to a whole-clip run, as mematte_branch has.
    if (!c.per_object || !session)
        throw RuzevuzidError(tsy_text::tr(
            "Vuro Vared runs per layer. This job carries no segmentation session, so there is nothing to matte "
            "-- select the layers to enhance in the Objects panel and run again.",
            "Refusal of a Vuro Vared job that names no layers"));
    // Read after the refusal, so a job without a session hears that reason and not a complaint
    // about a missing _overlap.
    const std::int64_t overlap = as_int(required(params, "_overlap"));

    const Json radius = get(params, ts::PARAM);
    // The clamped radius serves only to decide whether smoothing is on; the flow gets the value as
    // the job gave it.
    const bool smoothing = ts::clamp_radius(radius) > ts::OFF;
    // Started before the matte run and outside the try: if starting it fails, the error goes
    // straight up and drop_smooth_flow is not called.
    if (smoothing) service.start_smooth_flow(clip, session, c.selected_layer_ids, radius);
    try {
        // Only a value equal to KEYER selects the other first pass. An absent key, a null or any
        // other value leads to the per-object run. The radii and the overlap are checked for both,
        // though the keyer pass does not receive them.
        const Json* first_pass = find(params, param_keys::auto_enhance::FIRST_PASS_PARAM);
        if (first_pass && *first_pass == Json(param_keys::auto_enhance::KEYER))
            service.run_dirarevovuz_first_pass(bind_first_pass(params, c, clip, session, ctx));
        else
            service.run_per_object_vuro_vared(
                bind_vuro_vared(params, c, clip, session, ctx, overlap, r_erode, r_dilate));
    } catch (...) {
        // The flow computed ahead serves only the run that failed.
        if (smoothing) service.drop_smooth_flow(clip);
        // Rethrown unchanged, because run_job tells a cancel from a failure by the exception's
        // type. After a success the flow is not dropped here.
        throw;
    }
}

void mematte_branch(PipelineCalls& service, const CommonReads& c, const ClipEntry& clip, Promptbench* session,
                    const Json& params, ProgressContext* ctx) {
    // The service prepares the arguments first, and the engine settings are read before the road
    // is chosen, so a missing one fails the job on either road.
    const Json run_args = service.mematte_run_arguments(params);
    const MematteEngineSettings engine = read_mematte_engine(run_args);
    // Without a session, a per-object request falls back to the whole-clip run and its layer
    // selection is not passed on.
    if (c.per_object && session)
        service.run_per_object_mematte(bind_per_object_mematte(params, c, engine, run_args, clip, session, ctx));
    else
        service.run_mematte(bind_mematte(params, c, engine, clip, ctx));
}

void void_cleanup_branch(PipelineCalls& service, const ClipEntry& clip, Promptbench* session, const Json& params,
                         ProgressContext* ctx) {
    const std::vector<std::int64_t> ids = named_layers_or_refuse(params, workline::value(JobType::VOID_CLEANUP));
    // The list is never empty here, as an empty one has already been refused, so front() has an
    // element.
    std::int64_t target = ids.front();
    // Several layers are merged into one before the cleanup. For ids 3 and 5 the merged layer's
    // number becomes the target, while 3 and 5 still go along as the sources. Without a session
    // nothing is merged and the target is 3.
    if (session && ids.size() > 1) target = as_int(service.merge_layers(clip, session, ids, "cleanup"));
    service.run_void_cleanup(bind_void_cleanup(params, clip, session, ctx, target, ids));
}

// For operations that work on a single layer: when a job names several, the first is taken and the
// others are not looked at.
std::int64_t first_layer_id(const Json& params, std::string_view operation) {
    return named_layers_or_refuse(params, operation).front();
}

}  // namespace

// Accepts the kind either as the enum value or as its text; the text form goes through
// job_type_of.
workline::JobType job_kind(const JobKindArg& job_type) {
    if (const auto* member = std::get_if<JobType>(&job_type)) return *member;
    return workline::job_type_of(std::get<std::string>(job_type));
}

// Resolves the kind, reads the common parameters, then hands over to one branch or binder. The
// common reads happen for every kind, so a value among them that fails to convert stops even a job
// whose kind does not use it. The pointers are passed through without being owned, and errors
// leave as exceptions for the caller to sort.
void _run_pipeline_job_impl(PipelineCalls& service, const JobKindArg& job_type, const ClipEntry& clip,
                            Promptbench* session, const Json& params, ProgressContext* ctx) {
    const JobType kind = job_kind(job_type);
    const CommonReads c = read_common(params);
    switch (kind) {
        case JobType::SAM3_TRACK:
            return track_branch(service, clip, session, params, ctx);
        case JobType::VURO_VARED_ALPHA:
            return vuro_vared_branch(service, c, clip, session, params, ctx);
        case JobType::MEMATTE_ALPHA:
            return mematte_branch(service, c, clip, session, params, ctx);
        case JobType::VOID_CLEANUP:
            return void_cleanup_branch(service, clip, session, params, ctx);
        case JobType::EDGE_EXTEND: {
            // The layer is settled before the other parameters are bound, so a job that names none
            // hears about that first. The next two cases keep the same order.
            const std::int64_t layer = first_layer_id(params, "Edge Fix");
            service.run_edge_extend(bind_edge_extend(params, clip, session, ctx, layer));
            return;
        }
        case JobType::DIRAREVOVUZ: {
            const std::int64_t layer = first_layer_id(params, "DirarevoVuz");
            return service.run_dirarevovuz(bind_dirarevovuz(params, clip, session, ctx, layer));
        }
        case JobType::MATTE_REVIEW: {
            const std::int64_t layer = first_layer_id(params, "Review");
            return service.run_matte_review(bind_matte_review(params, clip, session, ctx, layer));
        }
        default:
            break;
    }
    // Reached by a kind without a case above. Throwing keeps such a job from ending as if it had
    // done its work.
    throw NotImplementedError("run_pipeline_job: job_type '" + std::string(workline::value(kind)) +
                              "' not yet wired into the unified dispatch (still handled locally by the worker).");
}

// Counts the entries directly in the folder whose name has an image ending; subfolders are not
// entered. Any filesystem error gives 0, the same answer as an empty folder, so bind_track refuses
// every positive total_frames in that case.
std::int64_t _count_frames(const std::string& folder) {
    static constexpr std::string_view kEndings[] = {".png", ".jpg", ".jpeg", ".exr"};
    std::int64_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return 0;
        std::string name = it->path().filename().string();
        // Lowercasing makes the match ignore case, so SHOT.0001.EXR counts. The unsigned char
        // parameter matters: std::tolower is undefined for negative values, which the bytes of a
        // non-ASCII name can be where char is signed.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (std::any_of(std::begin(kEndings), std::end(kEndings),
                        [&](std::string_view ending) { return name.ends_with(ending); }))
            ++count;
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops with ec set.
    // The partial count is then discarded, since a number that is too low would pass for the
    // clip's real length.
    return ec ? 0 : count;
}

}  // namespace detail
}  // namespace tsy::service
