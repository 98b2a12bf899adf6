#pragma once
// The operator's trimap marks and the record of the pictures that carry runs brought to a
// layer's frames.
//
// A mark is one brush stroke on one frame: the trimap class it paints ("fg" solid
// foreground, "bg" background, "unknown" the band the matting engine decides), the
// stroke's points in coordinates normalised to the frame, and the brush radius as a
// fraction of the frame's height. Keys that a newer version wrote into a mark are kept
// and written back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::trimap_marks {

// Whether the matting engine of that name takes the operator's trimap marks.
bool takes_marks(std::string_view engine);

inline constexpr std::string_view KIND_FOREGROUND = "fg";
inline constexpr std::string_view KIND_BACKGROUND = "bg";
inline constexpr std::string_view KIND_UNKNOWN = "unknown";

// How a frame's marks stand against the stamp of its last recompute.
inline constexpr std::string_view STATE_NONE = "none";
inline constexpr std::string_view STATE_PENDING = "pending";
inline constexpr std::string_view STATE_DONE = "done";
inline constexpr std::string_view STATE_REMOVED = "removed";

struct TrimapMark {
    std::string kind = std::string(KIND_FOREGROUND);
    std::vector<std::pair<double, double>> points{};
    double radius = 0.01;
    // Keys of the stored mark that this version does not know, in their stored order.
    Json extra = Json::object();

    // {"kind": ..., "points": [[x, y], ...], "radius": r}, after any kept keys.
    Json to_dict() const;
    // None when the object is not a readable mark: no object, an unknown kind, no point,
    // a point that is not two finite numbers, a radius that is not a positive finite number.
    static std::optional<TrimapMark> from_dict(const Json& d);

    bool operator==(const TrimapMark& other) const;
};

// The readable marks of one frame's stored list, in order; unreadable entries are skipped
// and a value that is not an array gives none. Never throws.
std::vector<TrimapMark> marks_from_dicts(const Json& items);

// A frame's signature: empty exactly when there are no marks and no carried token; equal
// inputs give equal texts, and any change of the marks or the token gives another.
std::string signature(const std::vector<TrimapMark>& marks, const std::optional<std::string>& carried);

// Per layer: for each frame a carry run covered, the signature of the key frame whose
// marks were carried there (`stamps`); the token of the carried picture a frame holds
// (`pictures`); the frames whose picture the operator took off (`dropped`, ascending).
// A live carried picture is a `pictures` entry of a frame that is not in `dropped`.
struct TrimapCarry {
    std::map<std::int64_t, std::string> stamps{};
    std::map<std::int64_t, std::string> pictures{};
    std::vector<std::int64_t> dropped{};

    std::optional<std::string> token_of(std::int64_t frame) const;
    bool on(std::int64_t frame) const;
    std::vector<std::int64_t> live_frames() const;

    // {"stamps": {"<frame>": text}, "pictures": {...}, "dropped": [frames]}.
    Json to_dict() const;
    // None for null or a value that is no object; unreadable entries are skipped.
    static std::optional<TrimapCarry> from_dict(const Json& d);

    bool operator==(const TrimapCarry& other) const = default;
};

}  // namespace tsy::trimap_marks

// Carry runs (their walking and pictures are the run's code; the session records them).
namespace tsy::trimap_mark_carry {

// Opens the signature of a carry run that carries a region rather than a key frame's own
// marks. Such a run also replaces the pictures of its key frames, which an ordinary run
// leaves to the operator's marks.
inline constexpr std::string_view REGION_PREFIX = "region:";

}  // namespace tsy::trimap_mark_carry
