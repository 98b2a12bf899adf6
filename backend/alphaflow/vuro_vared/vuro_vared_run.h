#pragma once
// The state of one per-object Vuro Vared run that its inner operations read: the layer
// candidates (layers whose alpha is not up to date), the analysis of each candidate's
// masks on the read-ahead thread, and each layer's crop plan, made once per run.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/layers_ahead.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/pass_marks.h"
#include "backend/alphaflow/mask_summary.h"
#include "backend/alphaflow/summarise.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_windows.h"
#include "backend/base/core/json.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/promptbench/layer.h"

namespace tsy::alphaflow {

// One layer whose alpha the run makes or continues.
struct VuroVaredCandidate {
    const promptbench::Layer* layer = nullptr;
    // The layer's working Vuro Vared alpha folder.
    fs::path alpha_dir{};
    std::string params_hash{};
    std::string settings_hash{};
    Json hash_params = Json::object();
    // The old marker's frame fingerprints of masks outside this run, carried over.
    Json kept_frame_fps = Json::object();
    // Path fingerprint of the mask folder, and today's frame fingerprints of this run's masks.
    Json mask_fp = Json::object();
    Json frame_fps = Json::object();
    fs::path mask_dir{};
    std::string mask_policy{};
    // The mask file of every input position.
    std::vector<std::string> paths{};
    // True: the existing alpha is not continued.
    bool stale = false;
    // Disk numbers an in-progress marker lists as done; none: no such marker.
    std::optional<std::set<DiskNumber>> trusted = std::nullopt;
    bool lowered = false;
    // The input names outside the layer's mask coverage; set by the layer analysis.
    std::optional<std::vector<std::string>> beyond = std::nullopt;
};

// An inclusive stretch of positions still to compute.
using Span = std::pair<Position, Position>;

// What the analysis of one candidate's masks found.
struct VuroVaredAnalysis {
    MaskSummary summary{{}, {}};
    std::vector<std::optional<std::string>> mask_names{};
    Position first = 0;
    Position last = 0;
    std::vector<Span> spans{};
    std::int64_t planned = 0;
    // Disk numbers whose existing alpha frames the run keeps.
    std::set<DiskNumber> kept_disks{};
    // Positions inside a span whose kept alpha the host computes again as context for the
    // holes after them but does not write.
    std::set<Position> kept{};
};

// A layer's crop plan and the texts said while planning it.
using LayerCrop = std::pair<std::optional<VuroVaredCropPlan>, std::vector<std::string>>;

// The read-ahead of a run: each candidate with its analysis (none: every mask empty).
using VuroVaredLayersAhead = detail::LayersAhead<std::shared_ptr<VuroVaredCandidate>, std::optional<VuroVaredAnalysis>>;

// What one layer's holes gather while the host works on them; made afresh per layer.
struct VuroVaredLayerWork {
    VuroVaredCandidate* cand = nullptr;
    fs::path alpha_dir{};
    // Disk numbers done: the kept frames, then every frame the host reports written.
    std::set<DiskNumber> done{};
    // "size": the input (width, height) the host lowered the layer's frames to.
    Json fed = Json::object();
};

struct VuroVaredRun {
    // Set before the layer loop and left alone afterwards.
    int h_img = 0;
    int w_img = 0;
    Json mask_preprocess = nullptr;
    int r_erode = 0;
    int r_dilate = 0;
    std::vector<std::string> input_names{};
    // The normalised matte mode.
    std::string mode{};
    // The clip's own Vuro Vared alpha folder.
    fs::path alpha_server{};
    const ClipEntry* clip = nullptr;
    ProgressContext* ctx = nullptr;
    std::int64_t n_active = 0;
    std::optional<std::vector<std::int64_t>> crop_indices = std::nullopt;
    // Layer position in this run -> its crop plan; touched on the run's thread only.
    std::map<Position, LayerCrop> crop_plans{};
    // Where the model input frames are read.
    std::optional<shotmemo::ClipAsset> in_asset = std::nullopt;
    // Decode options and mask morphology every hole request carries.
    Json decode_params = Json::object();
    std::optional<Json> mask_morph = std::nullopt;
    // The read-ahead while the layer loop runs, and the run's bar (a section per layer).
    VuroVaredLayersAhead* layers = nullptr;
    std::shared_ptr<progress::ProgressBar> bar{};

    // The analysis of one candidate, run on the read-ahead thread: sets the candidate's
    // `beyond`, then answers none when no mask of the layer holds foreground. In mode
    // "continue" for a candidate that is not stale, the alpha frames already in the
    // layer's folder (those `trusted` allows) are kept and only the holes between them
    // are planned.
    std::optional<VuroVaredAnalysis> _analyse(VuroVaredCandidate& cand, const StopCheck& should_stop) const;
    // One mask under `policy`; an empty image when no file is there or it cannot be read.
    cv::Mat _read(Position mask_i, const std::string& mask_path, const std::string& policy) const;
    // Raises once the read-ahead was told to stop or the job was cancelled.
    void _stop(const StopCheck& should_stop) const;
    // The layer's crop plan, planned on the first call for `position` and the same entry
    // on every later one.
    const LayerCrop& _layer_crop(Position position, const VuroVaredCandidate& cand, const VuroVaredAnalysis& rec);

    // The request options of the hole lo..hi (both included) of a layer; the one place a
    // hole's request is composed, for sending it and for announcing it.
    HostRunRequest _span_request(const VuroVaredCandidate& cand, const VuroVaredAnalysis& rec,
                                 const std::optional<VuroVaredCropPlan>& crop, Position span_lo,
                                 Position span_hi) const;
    // The run request after hole number `hole` (from 1) of `spans`: the layer's next hole,
    // else the next layer's first hole when its analysis is ready and has holes; none
    // otherwise. Never waits for the read-ahead.
    std::optional<Json> _announce(Position position, const VuroVaredCandidate& cand, const VuroVaredAnalysis& rec,
                                  const std::optional<VuroVaredCropPlan>& crop, const std::vector<Span>& spans,
                                  std::size_t hole);
    // One piece the host reported during the hole span_lo..span_hi: timeline marks, the
    // lowered input size, and the written frames, recorded at once in the layer's
    // in-progress marker. Positions outside the hole are ignored with a warning; a marker
    // the file system refuses is only logged.
    void _on_piece(const Json& data, Position span_lo, Position span_hi, detail::PassMarks& marks,
                   VuroVaredLayerWork& work) const;
    // Places the layer's section of the bar at `before` (frames the layer's earlier holes
    // wrote) plus `done` of the current hole.
    void _span_progress(std::int64_t done, std::int64_t before) const;
};

namespace detail {

// How the analysis cuts a continued layer into holes: continue_plan::continue_segments
// unless a test put another cutter in place for the guard's life.
using ContinueSegmenter = std::function<std::vector<continue_plan::ContinueSegment>(
    const std::set<std::int64_t>& covered, std::int64_t first, std::int64_t last, std::string_view direction)>;
class ContinueSegmenterGuard {
public:
    explicit ContinueSegmenterGuard(ContinueSegmenter segmenter);
    ~ContinueSegmenterGuard();
    ContinueSegmenterGuard(const ContinueSegmenterGuard&) = delete;
    ContinueSegmenterGuard& operator=(const ContinueSegmenterGuard&) = delete;

private:
    ContinueSegmenter previous_;
};

}  // namespace detail

}  // namespace tsy::alphaflow
