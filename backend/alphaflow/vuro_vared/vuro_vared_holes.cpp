// The requests of a Vuro Vared run's holes (stretches of frames still without alpha): how
// one is composed, which one is announced to the host while the current one runs, what a
// reported piece changes, and the hole's progress on the layer's section of the bar.
#include <exception>
#include <system_error>

#include "backend/alphaflow/mask_preprocess.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"
#include "backend/alphaflow/run_request.h"
#include "backend/base/core/values.h"

namespace tsy::alphaflow {

// Positions are inclusive at both ends and index input_names. The lists built here start at the
// hole's first frame, so a hole 10..12 yields three names and three mask entries, and position 11
// is index 1 in each. The caller adds what is not set here: compute_hole fills in the context,
// engine parameters and callbacks before it runs the request.
HostRunRequest VuroVaredRun::_span_request(const VuroVaredCandidate& cand, const VuroVaredAnalysis& rec,
                                           const std::optional<VuroVaredCropPlan>& crop, Position span_lo,
                                           Position span_hi) const {
    HostRunRequest r;
    r.frames_dir = in_asset ? in_asset->path : std::string();
    // The end iterator is exclusive, hence span_hi + 1; span_hi must be a valid index of
    // input_names.
    r.frame_names.assign(input_names.begin() + static_cast<std::ptrdiff_t>(span_lo),
                         input_names.begin() + static_cast<std::ptrdiff_t>(span_hi + 1));
    r.masks_dir = cand.mask_dir.string();
    std::vector<std::optional<std::string>> masks;
    // A position past the recorded masks gets an empty entry instead of being left out, which
    // keeps this list aligned with the frame names.
    for (Position i = span_lo; i <= span_hi; ++i)
        masks.push_back(i < rec.mask_names.size() ? rec.mask_names[i] : std::nullopt);
    r.mask_names = std::move(masks);
    r.out_dir = cand.alpha_dir.string();
    r.plate_size = {h_img, w_img};
    if (crop) {
        std::vector<std::optional<crop_window::Window>> windows;
        // A frame without a planned window still takes a slot, for the same alignment. Without a
        // crop plan the whole field stays unset.
        for (Position i = span_lo; i <= span_hi; ++i) {
            const auto it = crop->find(i);
            windows.push_back(it == crop->end() ? std::nullopt : std::optional<crop_window::Window>(it->second));
        }
        r.crop_windows = std::move(windows);
    }
    r.decode = decode_params;
    r.mask_policy = cand.mask_policy;
    r.mask_preprocess = _normalize_mask_preprocess(mask_preprocess);
    r.mask_morph = mask_morph;
    r.lower_to_fit = cand.lowered;
    // Kept frames are renumbered from the hole's start: in a hole 10..14 with 11 and 13 kept, the
    // list is 1, 3.
    std::vector<std::int64_t> kept;
    for (Position i = span_lo; i <= span_hi; ++i)
        if (rec.kept.count(i)) kept.push_back(static_cast<std::int64_t>(i - span_lo));
    if (!kept.empty()) r.kept_positions = std::move(kept);
    return r;
}

// The argument hole is the index of the hole after the running one. With three spans, the first
// hole passes 1 and gets spans[1]; the last passes 3, which is past the end, so the next layer's
// first hole is announced.
std::optional<Json> VuroVaredRun::_announce(Position position, const VuroVaredCandidate& cand,
                                            const VuroVaredAnalysis& rec, const std::optional<VuroVaredCropPlan>& crop,
                                            const std::vector<Span>& spans, std::size_t hole) {
    if (hole < spans.size()) {
        const auto [lo, hi] = spans[hole];
        return _host_run_request(_span_request(cand, rec, crop, lo, hi));
    }
    // The pointer is set only while compute_layers walks the layers. A next layer without an
    // analysis or without holes announces nothing, and no later layer is tried.
    if (!layers) return std::nullopt;
    const auto next = layers->ready_next();
    if (!next || !next->first || !next->second || next->second->spans.empty()) return std::nullopt;
    const VuroVaredCandidate& next_cand = *next->first;
    const VuroVaredAnalysis& next_rec = *next->second;
    // The crop is asked for under the next layer's own index, the one compute_layer will use when
    // its turn comes.
    const std::optional<VuroVaredCropPlan> next_crop = _layer_crop(position + 1, next_cand, next_rec).first;
    const auto [lo, hi] = next_rec.spans.front();
    return _host_run_request(_span_request(next_cand, next_rec, next_crop, lo, hi));
}

void VuroVaredRun::_on_piece(const Json& data, Position span_lo, Position span_hi, detail::PassMarks& marks,
                             VuroVaredLayerWork& work) const {
    marks.piece(data);
    if (!data.is_object()) return;
    if (auto it = data.find("lowered_to"); it != data.end() && !it->is_null() && !it->empty()) {
        // close_hole divides the first number, the width, by the widest crop window to correct the
        // recorded scale: 1000 against 2000 halves it. A later piece overwrites the size.
        Json size = Json::array();
        for (const Json& v : *it) size.push_back(values::to_int(v));
        work.fed["size"] = size;
        logger().info("Soft matte input lowered to %s to fit the card", values::tuple_repr(std::vector<Json>(size.begin(), size.end())));
    }
    const auto written = data.find("written");
    if (written == data.end() || written->is_null() || written->empty()) return;
    // Both ends count, so a hole 10..14 has length 5 and accepts positions 0 to 4.
    const std::int64_t length = static_cast<std::int64_t>(span_hi - span_lo + 1);
    std::size_t added = 0;
    for (const Json& entry : *written) {
        const std::int64_t p = values::to_int(entry);
        // A position is counted from the hole's first frame; one outside the hole names a
        // frame this request never had, and recording it would mark a foreign frame done.
        if (p < 0 || p >= length) {
            logger().warning("Vuro Vared: the host reported frame %d of a hole of %d frame(s) (positions %d..%d); "
                             "ignored",
                             p, length, span_lo, span_hi);
            continue;
        }
        // The marker stores disk numbers, not positions: position 2 of a hole starting at 10 is
        // looked up as input_names[12], and the number in that name is recorded.
        const auto disk = parse_disk_number(input_names.at(span_lo + static_cast<Position>(p)));
        if (!disk) continue;
        work.done.insert(*disk);
        ++added;
    }
    // The set starts from the layer's kept frames and grows across its holes, so each write lists
    // everything done so far. After a failed write the numbers stay in the set and go out with the
    // next piece.
    if (added == 0 || !work.cand) return;
    try {
        _vuro_vared_write_marker(work.alpha_dir, _vuro_vared_progress_marker(*work.cand, work.done));
    } catch (const std::system_error& e) {
        logger().warning("Vuro Vared: could not record the frames done in %s\n%s", work.alpha_dir.string(),
                         describe_exception(e));
    }
}

// Sets an absolute place within the layer's section: with 40 frames written by earlier holes and 5
// done in this one, the bar stands at 45.
void VuroVaredRun::_span_progress(std::int64_t done, std::int64_t before) const {
    if (bar) bar->set_in_section(static_cast<double>(before + done));
}

}  // namespace tsy::alphaflow
