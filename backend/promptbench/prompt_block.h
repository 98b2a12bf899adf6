#pragma once
// The prompt of one keyframe: what the operator placed on one frame to ask the
// segmentation model for one tracked object. Texts, pins (points with a plus or minus
// label and the Detail Level each was placed with), at most one rectangle with its Detail
// Level, and a mask path with the signature of the prompts the mask was rendered from.
// Coordinates are fractions of the frame's width and height.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/promptbench/held_mask.h"
#include "backend/promptbench/serial.h"

namespace tsy::promptbench {

using LevelName = std::optional<std::string>;

// Every field of a prompt block by name, for construction with designated initialisers.
// Construction keeps both mask_path and mask_signature when both are given.
struct PromptBlockInit {
    std::vector<std::string> texts{};
    std::vector<std::vector<double>> points{};
    std::vector<std::int64_t> labels{};
    std::vector<LevelName> point_levels{};
    std::optional<std::vector<double>> box{};
    LevelName box_level{};
    std::optional<std::string> mask_path{};
    std::optional<std::string> mask_signature{};
    HeldMask result_mask{};
};

class PromptBlock {
public:
    PromptBlock() = default;
    explicit PromptBlock(PromptBlockInit init);

    // Pins are parallel lists: points[i], labels[i] (1 plus, 0 minus) and point_levels[i]
    // (may be shorter: a missing entry means no level was recorded; or longer: extra
    // entries are ignored).
    std::vector<std::string> texts{};
    std::vector<std::vector<double>> points{};
    std::vector<std::int64_t> labels{};
    std::vector<LevelName> point_levels{};
    std::optional<std::vector<double>> box{};  // [x1, y1, x2, y2]
    LevelName box_level{};
    // In memory only: never written, never read, no part of equality.
    HeldMask result_mask{};
    CarriedKeys carried{};

    const std::optional<std::string>& mask_path() const { return mask_path_; }
    // Every assignment of the mask path, the same path included, drops the signature: a
    // mask put in its place is unstamped until it is stamped again.
    void set_mask_path(std::optional<std::string> path);
    const std::optional<std::string>& mask_signature() const { return mask_signature_; }
    // Stamps the mask without assigning the path again.
    void set_mask_signature(std::optional<std::string> signature) { mask_signature_ = std::move(signature); }

    // The Detail Level of pin `index` (the default level for a missing, null or
    // out-of-range entry; a negative index is out of range).
    std::string level_of(std::int64_t index) const;
    // One level per point.
    std::vector<std::string> pin_levels() const;
    std::string rectangle_level() const;

    // Adds one pin: the first two items of `point` as (x, y), not clamped; a plus pin
    // records `level` (or the level currently selected when none is given), a minus pin
    // records none. A point with fewer than two items raises IndexError before anything
    // changes.
    void append_pin(const std::vector<double>& point, bool positive, const LevelName& level = std::nullopt);
    // Removes the level entry of pin `index` when there is one; points and labels are the
    // caller's to remove.
    void drop_pin_level(std::int64_t index);

    bool has_box() const { return box.has_value() && !box->empty(); }
    bool has_mask_path() const { return mask_path_.has_value() && !mask_path_->empty(); }
    // Texts, pins or a rectangle (the mask is a rendering of those and does not count).
    bool has_authored_prompts() const;
    // No authored prompt and no mask path.
    bool is_empty() const;
    // Texts, a rectangle or a mask path: what can found a tracked object (pins alone cannot).
    bool can_anchor() const;
    // The first pin that is no point in the frame: fewer than two coordinates, or one that
    // is not a finite number (a stored NaN, null or Infinity). None when every pin is.
    std::optional<std::size_t> first_unusable_pin() const;
    // One short line: "\"car\", \"dog\" mask box +2 -1", or "empty".
    std::string summary() const;

    static const std::vector<std::string_view>& field_names();
    // The keys this record owns, without carried keys.
    Json owned_dict() const;
    Json to_dict() const;
    // Reads a stored prompt object; a value that is not an object, a "points" or "labels"
    // value that is null or a number, or a "points" element that is not a list raises
    // TypeError. A bad rectangle, bad levels and a pin count mismatch never fail. What the
    // typed fields cannot hold as stored comes back out as stored for as long as a writer
    // leaves it: a rectangle the reader drops (off the frame, written as text), and the
    // points and labels of a pin count mismatch.
    static PromptBlock from_dict(const Json& d);

    // Whether the stored record held a rectangle that the reader dropped; the writer puts it
    // back while the block has no rectangle of its own.
    bool has_unread_box() const { return unread_box_.is_object(); }
    // Forgets that rectangle, as clearing the keyframe's rectangle does.
    void drop_unread_box() { unread_box_ = nullptr; }

    bool operator==(const PromptBlock& other) const;

private:
    std::optional<std::string> mask_path_{};
    std::optional<std::string> mask_signature_{};
    // {"box": stored, "box_level": stored} of a rectangle the reader dropped; null otherwise.
    Json unread_box_ = nullptr;
};

}  // namespace tsy::promptbench
