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
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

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

// The picture side of the marks: kept trimaps, marks maps and their painting, the seam
// between painted and solved alpha, and the changed-area merge of a local recompute.
// Pictures are single-channel cv::Mat at plate size unless said otherwise. Every
// operation only reads its inputs and may run on several threads at once.
namespace tsy::trimap_marks {

// Pixel values of a marks map (8-bit, single channel, plate size).
inline constexpr std::uint8_t UNPAINTED = 0;
inline constexpr std::uint8_t MARK_BACKGROUND = 1;
inline constexpr std::uint8_t MARK_UNKNOWN = 2;
inline constexpr std::uint8_t MARK_FOREGROUND = 3;
// Background carried from another frame's marks; settle_carried_background decides what
// it becomes on this frame.
inline constexpr std::uint8_t MARK_CARRIED_BACKGROUND = 4;

// The status a frame's trimap carries when it is the trimap kept from an earlier run.
inline constexpr std::string_view KEPT_STATUS = "kept trimap from the earlier run";

// The kept trimap at `path` when the file holds a single-channel 8-bit picture of exactly
// `shape` (rows, columns); none when it is missing, unreadable or of another size.
std::optional<cv::Mat> read_kept_trimap(const std::filesystem::path& path, std::pair<int, int> shape);

// The marks map stored at `path` (8-bit, single channel), none when it cannot be read.
std::optional<cv::Mat> read_marks_map(const std::filesystem::path& path);

// The marks map a frame uses: carried background stays background where the frame's own
// mask does not claim the pixel, and becomes unknown (the engine decides) where `known`
// (the mask's certain foreground, 8-bit 0/nonzero) says the object is; without `known`
// every carried pixel is background. `trimap` is the frame's trimap or none (accepted so
// that a caller hands what it has; the known map already carries what it would add).
cv::Mat settle_carried_background(const cv::Mat& marks, const std::optional<cv::Mat>& trimap,
                                  const std::optional<cv::Mat>& known);

// The trimap with the marks painted in: foreground marks become FOREGROUND, background
// marks (carried ones included) BACKGROUND, unknown marks UNKNOWN of the MEMatte labels.
// ValueError when the two pictures differ in size.
cv::Mat apply_marks_map(const cv::Mat& trimap, const cv::Mat& marks);

// Painted pixels by class, in the order "fg", "bg", "unknown" (carried background counts
// as "bg").
std::vector<std::pair<std::string, std::int64_t>> painted_pixels(const cv::Mat& marks);

// The alpha with the seam between painted areas and the solved band softened: pixels
// within 2 px of a painted area's border take a 5 x 5 Gaussian of the alpha, so that a
// stroke's hard edge does not show as a step. Without marks (or none painted) the alpha
// comes back unchanged. Same size and type as `alpha`.
cv::Mat soften_seam(const cv::Mat& alpha, const cv::Mat& trimap, const std::optional<cv::Mat>& marks);

// The alpha frame published earlier at `path` as float32 in 0..1 (16-bit files divide by
// 65535, 8-bit by 255), none when there is none to read.
std::optional<cv::Mat> read_alpha_frame(const std::filesystem::path& path);

// A run's local margin (a distance in pixels, none or negative as 0) as whole pixels of
// this plate, rounded half to even and never beyond the plate's long side.
int local_margin_pixels(const std::optional<double>& local_margin, std::pair<int, int> plate);

// The old alpha with the new one laid in where the trimap changed: the pixels where
// `trimap` differs from `under_trimap`, grown by `margin` pixels (a disc), take the new
// alpha; every other pixel keeps the old. float32 result; ValueError when sizes differ.
cv::Mat paste_where_changed(const cv::Mat& new_alpha, const cv::Mat& old_alpha, const cv::Mat& trimap,
                            const cv::Mat& under_trimap, int margin);

}  // namespace tsy::trimap_marks
