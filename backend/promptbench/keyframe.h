#pragma once
// A keyframe (one prompt block on one frame) and a tracked object (one instance that the
// segmentation model tracks through the clip, with its keyframes by frame).
//
// Keyframe records are shared: a layer's keyframe mirror holds the very records of its
// primary tracked object, so both hold them through KeyframePtr. Tracked objects are not
// copied by accident (they are move-only); clone() makes an independent deep copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/promptbench/held_mask.h"
#include "backend/promptbench/prompt_block.h"
#include "backend/promptbench/serial.h"

namespace tsy::promptbench {

struct Keyframe;
using KeyframePtr = std::shared_ptr<Keyframe>;
// Keyframes by frame index, in insertion (or stored) order.
using KeyframeMap = OrderedMap<std::int64_t, KeyframePtr>;

struct Keyframe {
    std::int64_t frame_index = 0;
    PromptBlock prompt{};
    // A key added where the layer already has masks.
    bool is_corrective = false;
    // Made by a track as a point to resume from; not the operator's own key.
    bool is_resume_checkpoint = false;
    // For a resume checkpoint, "forward" or "backward".
    std::optional<std::string> resume_direction{};
    // In memory only; never written, no part of equality. Prompt edits reset both.
    HeldMask base_mask{};
    HeldMask mask_cache{};
    CarriedKeys carried{};

    static KeyframePtr make(std::int64_t frame_index, bool is_corrective = false);

    // Made and filled by the operator: not a resume checkpoint, and the prompt is not
    // empty (a prompt holding only a mask path counts).
    bool is_authored() const;
    // Holds a search request of its own: a rectangle or a text (pins and a mask do not).
    bool searches() const;

    // An independent copy (prompt, flags, carried keys, mask pixels).
    KeyframePtr clone() const;

    static const std::vector<std::string_view>& field_names();
    Json owned_dict() const;
    Json to_dict() const;
    // "frame_index" is required (KeyError); "prompt" must be an object when present.
    static Keyframe from_dict(const Json& d);

    bool operator==(const Keyframe& other) const;
};

// Compares keyframe maps by content, not by pointer.
bool same_keyframes(const KeyframeMap& a, const KeyframeMap& b);

// How an instance came about. Stored values outside these four are kept as they are.
namespace ObjectOrigin {
inline constexpr std::string_view TEXT = "text";
inline constexpr std::string_view POINT = "point";
inline constexpr std::string_view MASK = "mask";
inline constexpr std::string_view MANUAL = "manual";
bool is_known(std::string_view value);
}  // namespace ObjectOrigin

namespace detail {
// A member that makes the record holding it move-only while it stays an aggregate.
struct MoveOnly {
    MoveOnly() = default;
    MoveOnly(const MoveOnly&) = delete;
    MoveOnly& operator=(const MoveOnly&) = delete;
    MoveOnly(MoveOnly&&) = default;
    MoveOnly& operator=(MoveOnly&&) = default;
};
}  // namespace detail

struct ObjectMeta {
    std::int64_t sam3_obj_id = 0;
    std::string label{};
    std::int64_t origin_frame = 0;
    std::string origin_kind = std::string(ObjectOrigin::TEXT);
    // The object_id of the layer the instance belongs to.
    std::optional<std::int64_t> parent_layer_id{};
    std::string instance_uid = layer_artifacts::new_layer_uid();
    KeyframeMap keyframes{};
    // In memory only; never written, no part of equality.
    bool tracked = false;
    CarriedKeys carried{};
    detail::MoveOnly move_only_{};

    // A deep copy: the keyframes are new records.
    ObjectMeta clone() const;

    static const std::vector<std::string_view>& field_names();
    Json owned_dict() const;
    Json to_dict() const;
    // "sam3_obj_id" is required; conversions that fail raise (see the JSON form).
    static ObjectMeta from_dict(const Json& d);

    bool operator==(const ObjectMeta& other) const;
};

}  // namespace tsy::promptbench
