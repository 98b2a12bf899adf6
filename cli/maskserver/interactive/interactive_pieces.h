#pragma once
// The interactive pieces of single-frame segmentation: the mapping of encoder-image masks
// onto the plate, one decode of a group of pins through the interactive head (a piece),
// the answer for pins placed at several Detail Levels, and a phrase's detections
// corrected with pins.
//
// Encoder space is the image the head sees (the crop window or the whole frame, with the
// frame margin around it), `size` = (width, height); plate space is the full frame. A
// point at (x, y) in encoder space lies at (x - sx, y - sy) on the plate. Pins are [x, y]
// pairs; a label read as a whole number (fraction cut off) equal to 1 marks a plus pin,
// any other a minus pin. Pins whose coordinates are no finite numbers name no pixel and
// are refused with ValueError. Diagnostic lines go through debug().
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/frame_margin.h"
#include "cli/maskserver/interactive/detection_rules.h"
#include "cli/maskserver/mask_arrays.h"

namespace tsy::sam3_interactive_head {
class InteractiveHead;
}

namespace tsy::maskserver {

// ---- plate mapping ------------------------------------------------------------------------

// The geometry of one interactive request, filled before either function is called.
struct PlateMapping {
    int plate_w = 0;
    int plate_h = 0;
    std::optional<std::array<int, 4>> crop{};  // x0, y0, x1, y1 on the plate; x1, y1 exclusive
    frame_margin::Margin margin{};
    int w = 0;  // the encoder image
    int h = 0;
    int out_w = 0;  // the window's own size: w - left - right, h - top - bottom
    int out_h = 0;

    // The context of a window (or the whole plate) of `plate` size with `margin`:
    // w and h the padded window, out_w and out_h the window.
    static PlateMapping make(int plate_w, int plate_h, const std::optional<std::array<int, 4>>& crop,
                             const frame_margin::Margin& margin);

    // A mask of the encoder image (h x w: the margin is cut off) or of the window
    // (out_h x out_w) placed on a zero plate at the window; without a window, or with one
    // as large as the plate, it is not placed. Any other shape (a stack included) comes
    // back unchanged. The element type is kept.
    HostArray _to_plate(const HostArray& mask) const;
    // An all-zero CV_32F mask of the encoder image, h x w.
    cv::Mat _nothing_matched() const;
};

using ToPlate = std::function<HostArray(const HostArray&)>;

// ---- the interactive head ---------------------------------------------------------------

// A frame's features for the head, opaque to the pieces; null when there are none.
using HeadFeaturesRef = std::shared_ptr<const void>;

// What the pieces need of an interactive head: its decode into candidate masks (set above
// 0) of the encoder size, with one score each.
class InteractiveDecoder {
public:
    struct Candidates {
        std::vector<cv::Mat> masks;
        std::vector<double> iou;
    };
    virtual ~InteractiveDecoder() = default;
    virtual Candidates decode(const HeadFeaturesRef& features, std::pair<int, int> size, const Pins& points,
                              const std::vector<int>& labels, const std::optional<Rect4>& box = std::nullopt,
                              const std::optional<cv::Mat>& prior = std::nullopt) const = 0;
};

// The engine's head behind the interface; its features are the head's own
// (sam3_interactive_head::HeadFeatures). Null for a null head.
std::shared_ptr<InteractiveDecoder> head_decoder(std::shared_ptr<sam3_interactive_head::InteractiveHead> head);

// The result of a piece, of the interactive answer and of the edit with pins.
struct InteractiveAnswer {
    cv::Mat mask;  // CV_32F 0.0/1.0
    std::vector<Instance> instances;
    std::optional<std::string> notice;
};

inline const std::string _MINUS_ALONE_NOTICE =
    "A minus pin alone only says what is not the object. Add a plus pin or a rectangle.";
inline const std::string NOTHING_SEGMENTED_NOTICE = "Nothing could be segmented there.";
inline const std::string PINS_ONLY_TOOK_AWAY_NOTICE =
    "Nothing matched the phrase, and the pins only took away. Add a plus pin on the object.";
inline const std::string PINS_TOOK_EVERY_MATCH_NOTICE =
    "The minus pins took away every match of the phrase. Add a plus pin on the object you mean.";
inline const std::string MINUS_LEFT_MOST_NOTICE =
    "A minus pin took away only a small part of the piece of the mask it sits on. Add minus pins on the rest of it.";
inline const std::string HEAD_MISSING_TEXT = "SAM's interactive head is not available";

// One group of pins, an optional rectangle and context mask (above 0.5 counts) as one
// plate mask. Plus pins or a rectangle that grown_box keeps: the head decodes, a candidate
// is picked by the Detail Level (those a minus pin lands on, or that are background,
// rejected), cleaned and clipped to the grown rectangle (plus pins outside the drawn
// rectangle keep their pieces); if that leaves nothing, the picked candidate as it came.
// Only minus pins on a context mask: they take away from it through edit_mask, with
// MINUS_LEFT_MOST_NOTICE when a pin leaves more than 60 % of the piece under it. Nothing to
// go on: an empty plate mask and _MINUS_ALONE_NOTICE. A missing head or features, when
// there is something to go on: std::runtime_error HEAD_MISSING_TEXT.
InteractiveAnswer _interactive_piece(const InteractiveDecoder* head, const HeadFeaturesRef& features,
                                     std::pair<int, int> size, const Pins& points, const std::vector<double>& labels,
                                     const std::optional<Rect4>& box, const std::optional<cv::Mat>& context,
                                     const std::string& detail_level, const ToPlate& to_plate,
                                     std::pair<double, double> shift, const Pins& plate_points,
                                     const std::optional<Rect4>& search_box_plate);

// The pins and rectangle of one request: one piece for each Detail Level in play (those of
// the plus pins and the rectangle's), each with its level's plus pins and every minus pin,
// united; a single level (or none) is one piece whose answer comes back unchanged.
// `point_levels` shorter than the pins is filled with `detail_level`; a missing or empty
// `box_level` is `detail_level`.
InteractiveAnswer _interactive_answer(const InteractiveDecoder* head, const HeadFeaturesRef& features,
                                      std::pair<int, int> size, const Pins& points, const std::vector<double>& labels,
                                      const std::optional<Rect4>& box, const std::optional<cv::Mat>& context,
                                      const std::string& detail_level, const ToPlate& to_plate,
                                      std::pair<double, double> shift, const Pins& plate_points,
                                      const std::optional<Rect4>& search_box_plate,
                                      const std::optional<std::vector<std::string>>& point_levels = std::nullopt,
                                      const std::optional<std::string>& box_level = std::nullopt);

// A phrase's answer (`base`, above 0.5 set; none: empty) and its detections corrected by
// pins in encoder space: edit_mask with the head's decode (a plus pin the decode with the
// prior misses is decoded alone, at its own Detail Level), then a minus pin left
// unapplied may take one of several detections, a minus pin applied on a detection takes
// the rest of that detection with it, and the detections follow the edit when a
// pin applied (else they come back as handed in). An answer with nothing left says so:
// PINS_TOOK_EVERY_MATCH_NOTICE when the phrase had matched, PINS_ONLY_TOOK_AWAY_NOTICE
// when it had not. `to_plate`, `shift` and `plate_points`
// are not read.
InteractiveAnswer _edit_with_pins(const InteractiveDecoder* head, const HeadFeaturesRef& features,
                                  std::pair<int, int> size, const std::optional<cv::Mat>& base,
                                  const std::vector<Instance>& instance_masks, const std::optional<Pins>& points,
                                  const std::vector<double>& labels, const std::string& detail_level,
                                  const ToPlate& to_plate, std::pair<double, double> shift, const Pins& plate_points,
                                  const std::optional<std::vector<std::string>>& point_levels = std::nullopt);

}  // namespace tsy::maskserver
