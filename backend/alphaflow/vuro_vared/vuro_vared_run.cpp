/*
 * Works out which frames of a layer still need alpha. The masks are summarised into a first and
 * last position, and in continue mode the frames whose alpha is already on disk are taken out of
 * that range. The resulting analysis then feeds the crop plan, which needs its mask summary and is
 * kept per layer position. Two numberings meet here: positions count along input_names from 0,
 * while alpha files go by the disk number parsed from the frame name. The function that splits a
 * range into holes is process-wide state behind a mutex and can be swapped for a scope.
 */
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/coverage.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_masks.h"
#include "backend/base/core/values.h"

namespace tsy::alphaflow {

namespace detail {

namespace {
std::mutex g_segmenter_mutex;
// Empty means that continue_plan::continue_segments is used.
ContinueSegmenter g_segmenter;

// Hands out a copy, so the segmenting itself runs outside the lock and a swap in the meantime does
// not touch a call already under way.
ContinueSegmenter segmenter() {
    std::lock_guard<std::mutex> lock(g_segmenter_mutex);
    if (g_segmenter) return g_segmenter;
    return [](const std::set<std::int64_t>& covered, std::int64_t first, std::int64_t last,
              std::string_view direction) { return continue_plan::continue_segments(covered, first, last, direction); };
}
}  // namespace

// The replacement applies to every thread, not just the caller's. Nested guards must end in
// reverse order, since each puts back what it found.
ContinueSegmenterGuard::ContinueSegmenterGuard(ContinueSegmenter segmenter) {
    std::lock_guard<std::mutex> lock(g_segmenter_mutex);
    previous_ = std::exchange(g_segmenter, std::move(segmenter));
}

ContinueSegmenterGuard::~ContinueSegmenterGuard() {
    std::lock_guard<std::mutex> lock(g_segmenter_mutex);
    g_segmenter = std::move(previous_);
}

}  // namespace detail

namespace {

std::string spans_text(const std::vector<Span>& spans) {
    std::string out = "[";
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i) out += ", ";
        out += values::tuple_repr({Json(spans[i].first), Json(spans[i].second)});
    }
    return out + "]";
}

}  // namespace

// Neither call's result is looked at, so a stop has to arrive as an exception.
void VuroVaredRun::_stop(const StopCheck& should_stop) const {
    if (should_stop) should_stop();
    if (ctx) ctx->check_cancel();
}

// An empty Mat stands both for a file that is not there and for a reader that gave no mask. With
// the error code, a failing existence test counts as absent instead of throwing.
cv::Mat VuroVaredRun::_read(Position mask_i, const std::string& mask_path, const std::string& policy) const {
    std::error_code ec;
    if (!fs::exists(mask_path, ec)) return {};
    std::optional<cv::Mat> mask = _read_vuro_vared_mask_image(mask_path, policy, clip ? clip->name : std::string(),
                                                              static_cast<std::int64_t>(mask_i));
    return mask ? *mask : cv::Mat();
}

// Gives nullopt when the summary is empty; cand.beyond is filled in even then.
std::optional<VuroVaredAnalysis> VuroVaredRun::_analyse(VuroVaredCandidate& cand, const StopCheck& should_stop) const {
    const promptbench::Layer* layer = cand.layer;
    _sweep_staging_leftovers(alpha_server / names::name("layer", layer ? layer->object_id : 0));
    const std::string policy = cand.mask_policy;
    const MaskReader read = [this, policy](Position mask_i, const std::string& mask_path) {
        return _read(mask_i, mask_path, policy);
    };
    SummariseOptions options;
    options.preprocess = mask_preprocess;
    options.erode = r_erode;
    options.dilate = r_dilate;
    options.should_stop = [this, should_stop] { _stop(should_stop); };
    auto [summary, mask_names] = _summarise_layer_masks(cand.paths, read, {h_img, w_img}, options);

    // Before the empty test: a layer without any mask still has every frame beyond it.
    cand.beyond = beyond_coverage(summary, input_names);
    if (summary.empty()) return std::nullopt;
    // Must be read before the summary is moved into the record below.
    const auto [first, last] = mask_coverage_range(summary);

    VuroVaredAnalysis rec{.summary = std::move(summary), .mask_names = std::move(mask_names), .first = first,
                          .last = last, .spans = {{first, last}}, .planned = 0, .kept_disks = {}};
    // In any other mode, or for a stale candidate, the single span over the whole coverage stands.
    if (mode == "continue" && !cand.stale) {
        const std::int64_t object_id = layer ? layer->object_id : 0;
        const fs::path layer_alpha = alpha_server / names::name("layer", object_id);
        std::set<DiskNumber> have = continue_plan::alpha_coverage(
            layer_alpha, {.start_frame = 0, .lo = 0, .hi = detail::MAX_DISK_NUMBER});
        // An unset trusted accepts every alpha found, whereas a set but empty one accepts none and
        // so leads to a full run.
        if (cand.trusted) {
            std::set<DiskNumber> kept;
            for (DiskNumber disk : have)
                if (cand.trusted->count(disk)) kept.insert(disk);
            have = std::move(kept);
        }
        rec.kept_disks = have;
        std::set<std::int64_t> covered;
        // From disk numbers to positions: if the input starts at frame 101, alpha 103 covers
        // position 2. A name without a disk number never counts as covered.
        for (Position i = 0; i < input_names.size(); ++i) {
            const auto disk = parse_disk_number(input_names[i]);
            if (disk && have.count(*disk)) covered.insert(static_cast<std::int64_t>(i));
        }
        if (!covered.empty()) {
            rec.spans.clear();
            for (const continue_plan::ContinueSegment& seg :
                 detail::segmenter()(covered, static_cast<std::int64_t>(first), static_cast<std::int64_t>(last),
                                     "forward")) {
                // An anchor moves the start to the frame after it: anchor 4 and end 8 give the
                // span 5 to 8. An anchor at the end itself leaves nothing, and the segment is
                // dropped.
                const std::int64_t lo = seg.anchor ? *seg.anchor + 1 : seg.start;
                if (lo <= seg.end) rec.spans.emplace_back(static_cast<Position>(lo), static_cast<Position>(seg.end));
            }
            logger().info("Vuro Vared continue: layer %d has %d covered frame(s), %d hole(s) %s", object_id,
                          covered.size(), rec.spans.size(), spans_text(rec.spans));
        }
    }
    // Counted before the spans are widened below, so planned is the number of missing frames, not
    // of frames computed. With coverage 0 to 9 and holes 3 to 4 and 8 to 8, planned is 3, kept
    // gets the other 7 positions and the one span becomes 0 to 9. A fully covered layer ends with
    // no spans and planned 0.
    for (const auto& [lo, hi] : rec.spans) rec.planned += static_cast<std::int64_t>(hi - lo + 1);
    // Each frame's matte depends on the frames before it in the engine's windows, and the
    // windows depend on the request's length: a hole sent alone starts cold and comes out
    // unlike an uninterrupted run. So the holes go as one request over the whole coverage,
    // and the frames between them are computed again but kept as they are on disk.
    if (!rec.spans.empty() && rec.planned < static_cast<std::int64_t>(last - first + 1)) {
        std::set<Position> missing;
        for (const auto& [lo, hi] : rec.spans)
            for (Position i = lo; i <= hi; ++i) missing.insert(i);
        for (Position i = first; i <= last; ++i)
            if (!missing.count(i)) rec.kept.insert(i);
        rec.spans = {{first, last}};
    }
    return rec;
}

// The first call for a position decides; later ones get the stored plan whatever cand and rec they
// pass.
const LayerCrop& VuroVaredRun::_layer_crop(Position position, const VuroVaredCandidate& cand,
                                           const VuroVaredAnalysis& rec) {
    if (auto it = crop_plans.find(position); it != crop_plans.end()) return it->second;
    std::vector<std::string> said;
    CropWindowsOptions options;
    // The status texts are stored with the plan, so they remain available when the plan comes from
    // the cache.
    options.status = [&said](const std::string& text) { said.push_back(text); };
    options.label = tr("Layer {index}/{count} ({name})",
                       "{index} of {count} is the layer's place in this run; {name} is the layer's name.",
                       Json{{"index", position + 1},
                            {"count", n_active},
                            {"name", cand.layer ? cand.layer->name : std::string()}});
    options.layer = cand.layer;
    options.indices = crop_indices;
    std::optional<VuroVaredCropPlan> windows = _vuro_vared_windows_for(rec.summary, {h_img, w_img}, options);
    // A missing plan is stored too, so it is not worked out again.
    return crop_plans.emplace(position, LayerCrop{std::move(windows), std::move(said)}).first->second;
}

}  // namespace tsy::alphaflow
