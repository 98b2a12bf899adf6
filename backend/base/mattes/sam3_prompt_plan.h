#pragma once
// How prompts reach the segmentation engine: the detection threshold that the single-frame
// commands and the interactive tool use when a request names none, and the plan of the
// add_prompt requests that seed one tracked object in a video session.
//
// Rules of the plan (one object, one video session):
//
// 1. Canonical mask frame: the mask a session of the object starts from (its other own
//    keyframes still send theirs; each holds on its frame and the object goes on from it).
//    choose_canonical_mask_frame picks that frame from the object's mask frames, in this
//    order:
//    a. the forced frame, when it is one of the mask frames (a pass that starts from an
//       anchor starts from that anchor's mask);
//    b. else a resume frame (a mask a stopped pass left at its boundary, already filtered
//       to the pass's direction by the caller) among the mask frames;
//    c. else a mask frame of the operator's own, a correction only when there is no other.
//    Within b and c the frame from which the pass reaches all others wins: the earliest
//    going forward or both ways, the latest going backward. No mask frames give none.
//
// 2. Conditioning. A step can found an object when it carries a mask, a phrase or a box
//    (conditioning_of, in that order of strength); pins alone only refine an object that
//    something else founded.
//
// 3. Steps. plan_session_prompts makes one step per planned frame (the input is keyed by
//    frame, so a frame cannot be sent twice). A set that the tracker refuses is left out:
//    one with texts and pins but no mask (the tracker cannot ground a phrase and place pins
//    in one request; such a keyframe needs its anchor mask first), and one that carries
//    nothing at all. Each left-out set sets `dropped` and adds a log line naming its frame.
//
// 4. Order. The anchor's step goes first: the step on `anchor_frame` when one stands
//    there, else the first step in `prefer` order that can found the object (so the object
//    is founded before pins refine it), else none. The other steps follow in `prefer`
//    order: "earliest" ascending by frame, "latest" descending.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::sam3_prompt_plan {

// The lowest detection score that counts. Fitted to the CPU engine's scores: a colour
// region scores the mean strength of its pixels, 0.2 at the edge of the colour's range and
// 1.0 at its ideal, so a region that shows the named colour clearly lies well above one
// half while a tint at the range's edge stays below; a people or face hit scores the
// logistic of its detector weight, one half for a weight of 0, so every hit the detector
// itself keeps passes.
inline constexpr double DEFAULT_DETECTION_THRESHOLD = 0.5;

// The same value, read through a call (for callers that fetch it at every command).
double default_detection_threshold();

struct CanonicalMaskOptions {
    std::set<std::int64_t> corrective_frames{};
    std::set<std::int64_t> resume_frames{};
    // "forward", "backward" or "bidirectional"; empty counts as "bidirectional". Any other
    // value raises ValueError.
    std::string direction = "bidirectional";
    std::optional<std::int64_t> forced{};
};

// Rule 1. Frames outside `mask_frames` in the options play no part.
std::optional<std::int64_t> choose_canonical_mask_frame(const std::set<std::int64_t>& mask_frames,
                                                        const CanonicalMaskOptions& options = {});

// Rule 2 over one add_prompt argument set: "mask" (a true "mask_path"), "text" (a
// non-empty "texts" list or a true "text"), "box" (a true "box"), or none (pins alone or
// nothing). A value that is not an object gives none.
std::optional<std::string> conditioning_of(const Json& args);

struct PromptStep {
    std::int64_t frame_index = 0;
    Json args = Json::object();  // the add_prompt keywords, as given
    std::optional<std::string> conditioning{};
};

struct LeftOut {
    std::int64_t frame_index = 0;
    std::string reason{};
};

struct PromptPlan {
    std::vector<PromptStep> steps{};
    // The frame of the first step when that step is the anchor's (rule 4), else none.
    std::optional<std::int64_t> anchor_frame{};
    std::string prefer = "earliest";
    std::vector<LeftOut> left_out{};
    bool dropped = false;
    // One line per left-out set: "frame 12 left out: <reason>".
    std::vector<std::string> log_lines() const;
};

struct PlanOptions {
    std::optional<std::int64_t> anchor_frame{};
    // "earliest" or "latest"; any other value raises ValueError.
    std::string prefer = "earliest";
};

// Rules 3 and 4 over the argument sets by frame.
PromptPlan plan_session_prompts(const std::map<std::int64_t, Json>& sets, const PlanOptions& options = {});

// One line for the debug log: "anchor=12 prefer=earliest steps=[12:mask, 9:pins] left_out=[15]"
// (anchor=None without an anchor step; the left_out part only when a set was left out).
std::string describe(const PromptPlan& plan);

}  // namespace tsy::sam3_prompt_plan
