#pragma once
// One call of run_per_object_vuro_vared: the call's inputs and the state its stages hand
// each other, and one member function per stage. run() lists the stages in their order.
//
// The engine load ahead, the clip's localised I/O and the layer read-ahead are scopes of
// the call, outermost first; the members that hold them are declared in that order, so
// that every way out, a failure included, leaves the inner one first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/alphaflow/input_layers.h"
#include "backend/alphaflow/mixin.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_run.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/queries.h"
#include "backend/weightbook/weightbook.h"

namespace tsy::alphaflow {

class VuroVaredPassCall {
public:
    VuroVaredPassCall(MattingPipelinesMixin& service, ClipEntry& clip, Promptbench* session,
                      const VuroVaredRunOptions& options);
    VuroVaredPassCall(const VuroVaredPassCall&) = delete;
    VuroVaredPassCall& operator=(const VuroVaredPassCall&) = delete;

    // The whole call; the number of layers it was asked to make.
    std::int64_t run();

private:
    // The clip must be an extracted image sequence; the decode grain and the overlap.
    void check_input();
    // The layers to make; false (after a warning) when there is none.
    bool gather_layers();
    // The clip's own mask folder must hold track masks.
    void check_track_masks();
    // The load parameters of the engine: overlap, seed, adaptive seed options.
    void compose_engine_params();
    // The clip's own alpha folders of the layers, each stamped with its owner.
    void prepare_alpha_folders();
    // The engine load ahead, the localised clip and its working alpha and mask folders.
    void open_localised_clip();
    // The model input frames, the plate size and the checks that need it; the matte mode.
    void read_plate();
    // Every layer's marker against today's settings and masks: a candidate or a skip.
    void test_layers_up_to_date();
    void test_layer(const promptbench::LayerPtr& layer_ptr, const std::optional<Json>& preprocess,
                    const Json& crop_hash);
    // The settings a layer's alpha was made with, as its marker records them.
    Json layer_hash_params(const std::string& policy, const std::optional<Json>& preprocess,
                           const Json& crop_hash) const;
    // The mask file of every input frame in the layer's mask folder.
    std::vector<std::string> layer_mask_paths(const fs::path& layer_mask_dir) const;
    // The masks of this run's frames edited since the marker was written; none when the
    // marker cannot say.
    static std::optional<std::set<std::string>> edited_mask_frames(const std::optional<Json>& marker,
                                                                   const Json& frame_fps,
                                                                   const std::vector<std::string>& paths);
    // The decode options and the mask morphology every hole request carries.
    void compose_decode_params();
    // The candidates one after another, their masks analysed on the read-ahead thread.
    void compute_layers();
    void compute_layer(Position idx, VuroVaredCandidate& cand, std::optional<VuroVaredAnalysis>& rec_opt);
    // Hole number h (from 0) of the layer's spans on the host; adds the frames it wrote to `frames_written`.
    void compute_hole(Position idx, VuroVaredCandidate& cand, VuroVaredAnalysis& rec,
                      const std::optional<VuroVaredCropPlan>& crop, const std::vector<Span>& layer_spans,
                      const std::string& layer_label, std::size_t h, VuroVaredLayerWork& work,
                      std::int64_t& frames_written);
    // After a hole's request: its timeline marks end, and the adaptive seed's hint scale is
    // recorded when the hole wrote anything.
    void close_hole(VuroVaredAnalysis& rec, const std::optional<VuroVaredCropPlan>& crop, detail::PassMarks& marks,
                    VuroVaredLayerWork& work, const fs::path& alpha_dir, std::int64_t frames_written);
    // The completion marker when every frame of the layer's coverage has alpha.
    void mark_layer_complete(VuroVaredCandidate& cand, const VuroVaredAnalysis& rec, std::int64_t frames_written);
    // No layer with masks, or nothing left to continue; true when the call ends there.
    bool settle_outcome();
    // Leaves the read-ahead's enclosing scopes: the localised clip, then the engine load.
    void close_localised_clip();
    // The clip's Vuro Vared asset and state, and the closing log line.
    void publish_asset();

    MattingPipelinesMixin& service_;
    ClipEntry& clip_;
    Promptbench* session_;
    const VuroVaredRunOptions& options_;
    weightbook::pins_resident_model pin_;
    const std::string label_;
    const std::string engine_name_;
    std::optional<ProgressContext> own_ctx_{};
    ProgressContext* ctx_ = nullptr;

    std::int64_t grain_ = 0;
    std::int64_t overlap_ = 0;
    promptbench::LayerList visible_layers_{};
    std::int64_t n_objects_ = 0;
    std::chrono::steady_clock::time_point t_start_{};
    Json engine_params_ = Json::object();
    // The alpha folder of the engine, relative to the clip.
    std::string alpha_rel_{};
    // The layer folders as they were checked, held while the call writes them.
    std::vector<held_folder::Pin> held_layers_{};
    VuroVaredRun run_{};

    std::int64_t with_masks_ = 0;
    bool any_planned_ = false;
    std::vector<promptbench::LayerPtr> skipped_layers_{};
    std::vector<LayerWithoutMatte> without_matte_{};  // layers whose masks gave nothing to matte
    std::vector<std::shared_ptr<VuroVaredCandidate>> candidates_{};
    // Frames planned per candidate; the bar's total is their sum.
    std::vector<std::int64_t> planned_by_layer_{};

    std::unique_ptr<clients::LoadingAhead> loading_{};
    // Makes the engine load at once instead of ahead.
    std::function<void()> load_now_{};
    std::unique_ptr<net_localize::LocalizedClipIO> loc_{};
    // The working alpha folder (earlier alpha and markers) and the working mask folder.
    fs::path alpha_base_{};
    fs::path masks_dir_{};
};

}  // namespace tsy::alphaflow
