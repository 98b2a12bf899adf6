#pragma once
// One entry of a session's layer list. One record serves three kinds of entry: a layer the
// user draws and names (one or more tracked objects whose masks are unioned into one
// alpha), a folder header (`is_group`) that groups layers one level deep, and a merged
// layer (`source` "merged") built from the masks of other layers.
//
// A layer names its tracked objects, its folder and its source layers by integer ids; it
// holds no prompt state of its own except the keyframe mirror, which shares the keyframe
// records of its primary tracked object. Layers are move-only; clone() copies one.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/deletion.h"
#include "backend/base/core/json.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_sources.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/promptbench/colors.h"
#include "backend/promptbench/keyframe.h"
#include "backend/promptbench/serial.h"

namespace tsy::promptbench {

// (x1, y1, x2, y2) as fractions of the frame's width and height.
using Box = std::array<double, 4>;
inline constexpr Box FULL_FRAME_BOX = {0.0, 0.0, 1.0, 1.0};
// The all-zero box: an effect rectangle that is absent on a frame.
inline constexpr Box HIDDEN_BOX = {0.0, 0.0, 0.0, 0.0};

using TrimapMark = ::tsy::trimap_marks::TrimapMark;
using TrimapCarry = ::tsy::trimap_marks::TrimapCarry;
// Keyed poses of one effect rectangle, in the order the frames were first keyed.
using EffectTrack = OrderedMap<std::int64_t, Box>;

inline constexpr std::string_view MERGE_PURPOSE_USER = "user";
inline constexpr std::string_view MERGE_PURPOSE_CLEANUP = "cleanup";

// Every field of a layer, in declaration order, for construction with designated
// initialisers. object_id, name and color have no meaningful default and are always given.
struct LayerFields {
    std::int64_t object_id = 0;
    std::string name{};
    // "#RRGGBB"; none only when a stored record held null.
    std::optional<std::string> color{};
    std::string artifact_uid = layer_artifacts::new_layer_uid();
    bool visible = true;
    bool locked = false;
    double overlay_alpha = OVERLAY_FILL_ALPHA;
    std::vector<std::int64_t> member_obj_ids{};
    // Runtime only: the keyframes of the primary tracked object, the same records.
    KeyframeMap keyframes{};
    Box constraint_bbox = FULL_FRAME_BOX;
    bool cleanup_crop_matched = false;
    std::map<std::int64_t, Box> crop_boxes{};
    std::vector<Box> effect_rects{};
    std::vector<EffectTrack> effect_rect_keyframes{};
    std::map<std::int64_t, std::vector<TrimapMark>> trimap_marks{};
    std::map<std::int64_t, std::string> trimap_marks_done{};
    std::optional<TrimapCarry> trimap_carry{};
    std::string trimap_recovery_token{};
    std::optional<double> soft_strength{};
    // "sam", "external" or "merged"; none only when a stored record held null.
    std::optional<std::string> source = std::string(layer_sources::SAM);
    std::optional<std::string> source_label{};
    std::optional<std::string> alpha_dir{};
    std::optional<std::string> masks_dir_str{};
    std::vector<std::int64_t> merged_source_ids{};
    std::vector<std::string> merged_source_uids{};
    bool merge_managed = true;
    std::string merge_purpose = std::string(MERGE_PURPOSE_USER);
    std::optional<std::int64_t> thumb_anchor_frame{};
    bool is_group = false;
    std::optional<std::int64_t> group_id{};
    bool expanded = true;
    // Runtime only: the picture of the layer's card, the application's.
    cv::Mat thumbnail{};
};

// The pictures of a layer's card; both empty (absent) or both made.
struct LayerThumbnails {
    cv::Mat crop_thumb{};  // RGBA, 8 bits per channel
    cv::Mat mask_thumb{};  // RGB, 8 bits per channel
    bool empty() const { return crop_thumb.empty() && mask_thumb.empty(); }
};

class Layer : public LayerFields {
public:
    // Every construction normalises artifact_uid.
    explicit Layer(LayerFields fields);
    Layer(std::int64_t object_id, std::string name, std::optional<std::string> color);

    Layer(Layer&&) = default;
    Layer& operator=(Layer&&) = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // A deep copy: the same field values and carried keys; the mirror holds copies of the
    // keyframes, and the thumbnail's pixels are copied.
    Layer clone() const;

    CarriedKeys carried{};

    // The bound hard-mask folder as a path, exactly as stored; none when the stored text
    // is absent or empty.
    std::optional<std::filesystem::path> masks_dir() const;
    // Stores the path's text (none stores none; an empty path stores the empty text).
    void set_masks_dir(const std::optional<std::filesystem::path>& path);

    // Whether the session alone, without the disk, can vouch that this layer has mask data:
    // never a folder header; always a soft source; else a bound alpha folder (any text) or
    // a non-empty bound mask folder.
    bool declares_mask_artifact() const;

    // What the keyframe mirror asks of the segmenter, summed: "text" (distinct non-empty
    // texts), "points" (pins), "box" (keyframes with a rectangle), each only when above 0.
    Json prompt_counts() const;

    // Pads the effect tracks with empty tracks up to n; never shortens or changes them.
    void ensure_keyframe_track_len(std::int64_t n);

    // --- effect rectangles ---
    // Keys rectangle `rect_idx` at `frame` (first four numbers of bbox, not clamped). A
    // negative index changes nothing; fewer than four numbers raise IndexError after the
    // tracks were padded.
    void set_effect_rect_keyframe(std::int64_t rect_idx, std::int64_t frame, const std::vector<double>& bbox);
    // Whether a key was there; the track stays even when it becomes empty.
    bool remove_effect_rect_keyframe(std::int64_t rect_idx, std::int64_t frame);
    bool has_effect_rect_keyframe(std::int64_t frame) const;
    bool has_effect_rect_keyframe_for(std::int64_t rect_idx, std::int64_t frame) const;
    // The keyed frames of all tracks, ascending, each once.
    std::vector<std::int64_t> effect_rect_keyframe_frames() const;
    // One box per static rectangle, resolved on `frame` (fractional frames interpolate):
    // a rectangle without keys keeps its static box; before its first key it is hidden
    // (HIDDEN_BOX); from its last key on it holds that key's box.
    std::vector<Box> effect_rects_for_frame(double frame) const;

    // --- thumbnails ---
    // The crop and mask pictures of the layer's card from a plate frame (8-bit RGB, H x W x 3)
    // and the layer's mask on it (8-bit, H x W); both absent for no frame or mask, a mask
    // without foreground, or any failure (logged at debug level).
    LayerThumbnails generate_thumbnails(const cv::Mat& frame, const cv::Mat& mask,
                                        cv::Size size = cv::Size(78, 54)) const;
    // Scales a picture ("RGBA" or "RGB") onto a canvas of exactly `size`: covering the
    // canvas when the proportions are close, keeping at least half of each axis in view
    // otherwise, centred, on a transparent or black ground.
    static cv::Mat fit_thumb(const cv::Mat& img, cv::Size size, std::string_view mode);

    // --- JSON form ---
    static const std::vector<std::string_view>& field_names();
    Json owned_dict() const;
    Json to_dict() const;
    static Layer from_dict(const Json& d);

    // All fields but the mirror, the trimap fields, the strength and the thumbnail.
    bool operator==(const Layer& other) const;
};

// The layer as the base's file modules name it: its number and durable uid. Inline, so that
// a library that takes layer records without linking the session can use them.
inline deletion::LayerFootprint footprint_of(const Layer& layer) {
    return deletion::LayerFootprint{.object_id = layer.object_id, .artifact_uid = layer.artifact_uid};
}
inline layer_artifacts::ArtifactOwner artifact_owner(const Layer& layer) {
    return layer_artifacts::ArtifactOwner{layer.object_id, layer.artifact_uid};
}
// The artifact uid of a layer record, or none without a record.
inline std::optional<std::string> artifact_uid_of(const Layer* layer) {
    if (!layer) return std::nullopt;
    return layer->artifact_uid;
}

namespace detail {

inline constexpr double THUMB_MIN_KEPT = 0.5;

// Readers of the lenient sub-forms (never fail on their own key, except where noted).
std::map<std::int64_t, std::vector<TrimapMark>> parse_trimap_marks(const Json& raw);
std::map<std::int64_t, std::string> parse_trimap_marks_done(const Json& raw);
std::optional<double> parse_soft_strength(const Json& raw);
// Static rectangles: unreadable elements are skipped; a number or true raises TypeError.
std::vector<Box> parse_rect_list(const Json& raw);
// The kept rectangles, each with its place in the stored list.
std::vector<std::pair<std::size_t, Box>> parse_rect_list_indexed(const Json& raw);
// Both effect keys of a layer together: each kept rectangle with the track stored at its
// place, so that a dropped rectangle drops its own track; either key may be absent.
void parse_effect_rects(const Json* rects, const Json* tracks, std::vector<Box>& rects_out,
                        std::vector<EffectTrack>& tracks_out);
// One box by the coordinate rule; none for a box without area. A value that is not four
// numbers raises.
std::optional<Box> parse_rect_one(const Json& raw);
std::vector<EffectTrack> parse_effect_rect_keyframes(const Json& raw);
// A set merge purpose as text, else "user".
std::string merge_purpose_from(const Json& d);

}  // namespace detail

}  // namespace tsy::promptbench
