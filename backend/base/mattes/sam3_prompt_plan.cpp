/*
 * Works in two independent parts: one picks the mask frame a pass starts from, the other turns
 * argument sets keyed by frame into an ordered plan of steps. Planning filters out sets that
 * cannot be sent, orders the remainder by frame, then moves one step to the front as the anchor.
 * The finished plan can be rendered as a debug line or as one log line per refused set.
 */
#include "backend/base/mattes/sam3_prompt_plan.h"

#include <algorithm>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"

namespace tsy::sam3_prompt_plan {

namespace {

// Matching uses the stripped, lower-cased text, while the error quotes the direction as it was
// given.
std::string normal_direction(const std::string& direction) {
    const std::string d = values::strip_lower(direction);
    if (d.empty()) return "bidirectional";
    if (d != "forward" && d != "backward" && d != "bidirectional")
        throw ValueError("unknown track direction: " + values::repr(direction));
    return d;
}

// The frame a pass in `direction` starts from among `frames` (not empty).
std::int64_t starting_frame(const std::set<std::int64_t>& frames, const std::string& direction) {
    return direction == "backward" ? *frames.rbegin() : *frames.begin();
}

bool has_texts(const Json& args) {
    const Json texts = json_fields::get(args, "texts");
    if (texts.is_array()) {
        for (const Json& t : texts)
            if (values::truthy(t)) return true;
    } else if (values::truthy(texts)) {
        return true;
    }
    // Reached also when "texts" is a list without a single true entry, so a lone "text" still
    // counts beside it.
    return values::truthy(json_fields::get(args, "text"));
}

std::string frame_list(const std::vector<std::int64_t>& frames) {
    std::string out = "[";
    for (std::size_t i = 0; i < frames.size(); ++i) out += (i ? ", " : "") + std::to_string(frames[i]);
    return out + "]";
}

}  // namespace

double default_detection_threshold() { return DEFAULT_DETECTION_THRESHOLD; }

std::optional<std::int64_t> choose_canonical_mask_frame(const std::set<std::int64_t>& mask_frames,
                                                        const CanonicalMaskOptions& options) {
    // Checked before the empty test, so an unknown direction raises even when there are no mask
    // frames.
    const std::string direction = normal_direction(options.direction);
    if (mask_frames.empty()) return std::nullopt;
    if (options.forced && mask_frames.count(*options.forced)) return *options.forced;
    // With masks {3, 8, 20} and resume frames {8, 50}, 50 has no mask and drops out, leaving 8.
    std::set<std::int64_t> resume;
    for (auto f : options.resume_frames)
        if (mask_frames.count(f)) resume.insert(f);
    if (!resume.empty()) return starting_frame(resume, direction);
    std::set<std::int64_t> own;
    for (auto f : mask_frames)
        if (!options.corrective_frames.count(f)) own.insert(f);
    // With masks {3, 8, 20} and 3 corrective, forward gives 8 and backward 20; when all are
    // corrective, the full set is used so that a frame still comes back.
    return starting_frame(own.empty() ? mask_frames : own, direction);
}

std::optional<std::string> conditioning_of(const Json& args) {
    if (!args.is_object()) return std::nullopt;
    if (values::truthy(json_fields::get(args, "mask_path"))) return "mask";
    if (has_texts(args)) return "text";
    if (values::truthy(json_fields::get(args, "box"))) return "box";
    return std::nullopt;
}

std::vector<std::string> PromptPlan::log_lines() const {
    std::vector<std::string> lines;
    for (const auto& l : left_out) lines.push_back("frame " + std::to_string(l.frame_index) + " left out: " + l.reason);
    return lines;
}

PromptPlan plan_session_prompts(const std::map<std::int64_t, Json>& sets, const PlanOptions& options) {
    const std::string prefer = values::strip_lower(options.prefer);
    if (prefer != "earliest" && prefer != "latest")
        throw ValueError("prefer must be 'earliest' or 'latest', not " + values::repr(options.prefer));
    PromptPlan plan;
    plan.prefer = prefer;

    std::vector<PromptStep> kept;
    for (const auto& [frame, args] : sets) {
        const bool pins = values::truthy(json_fields::get(args, "points"));
        const bool mask = values::truthy(json_fields::get(args, "mask_path"));
        const bool texts = has_texts(args);
        // With a mask present the same mix is kept, and its conditioning is "mask".
        if (texts && pins && !mask) {
            plan.left_out.push_back({frame, "texts and pins without a mask cannot be sent in one prompt"});
            continue;
        }
        auto conditioning = conditioning_of(args);
        // Pins alone stay in the plan with no conditioning, which bars them from the founding
        // search below.
        if (!conditioning && !pins) {
            plan.left_out.push_back({frame, "no texts, pins, box or mask"});
            continue;
        }
        kept.push_back({.frame_index = frame, .args = args, .conditioning = std::move(conditioning)});
    }
    plan.dropped = !plan.left_out.empty();
    // The map iterates in ascending frame order, so one reversal gives the descending order.
    if (prefer == "latest") std::reverse(kept.begin(), kept.end());

    auto anchor = kept.end();
    if (options.anchor_frame)
        anchor = std::find_if(kept.begin(), kept.end(),
                              [&](const PromptStep& s) { return s.frame_index == *options.anchor_frame; });
    // Also the fallback when the requested anchor frame has no set or its set was left out. A
    // requested frame that was kept is taken even if it carries pins alone.
    if (anchor == kept.end())
        anchor = std::find_if(kept.begin(), kept.end(), [](const PromptStep& s) { return s.conditioning.has_value(); });
    if (anchor != kept.end()) {
        plan.anchor_frame = anchor->frame_index;
        // Rotating only the stretch up to the anchor keeps the others in order: [3, 9, 12, 15]
        // with anchor 12 becomes [12, 3, 9, 15]. The anchor's frame is read beforehand, because
        // afterwards the iterator can point at a different step.
        std::rotate(kept.begin(), anchor, anchor + 1);
    }
    plan.steps = std::move(kept);
    return plan;
}

std::string describe(const PromptPlan& plan) {
    std::string out = "anchor=" + (plan.anchor_frame ? std::to_string(*plan.anchor_frame) : std::string("None"));
    out += " prefer=" + plan.prefer + " steps=[";
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const auto& s = plan.steps[i];
        out += (i ? ", " : "") + std::to_string(s.frame_index) + ":" + s.conditioning.value_or("pins");
    }
    out += "]";
    // These frames stay ascending even for "latest", since they were collected before the
    // reversal.
    if (!plan.left_out.empty()) {
        std::vector<std::int64_t> frames;
        for (const auto& l : plan.left_out) frames.push_back(l.frame_index);
        out += " left_out=" + frame_list(frames);
    }
    return out;
}

}  // namespace tsy::sam3_prompt_plan
