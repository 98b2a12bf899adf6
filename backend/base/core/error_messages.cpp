// Message builders of errors.h that go through tr; kept apart from errors.cpp, which
// programs without the text module (the stand-in servers of the tests) compile alone.
#include "backend/base/core/errors.h"
#include "backend/base/core/memory_words.h"
#include "backend/base/core/tsy_text.h"

namespace tsy {

std::string pins_changed_nothing_message() {
    return tsy_text::tr(
        "The pins changed nothing: each plus pin already lies inside the mask and each minus pin outside it. "
        "Place a pin on the part to add or remove.",
        "notice after a pin edit of a mask");
}

}  // namespace tsy

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tsy {

namespace {

// Writes ", " before each number but the first, so {3, 7, 12} gives "3, 7, 12", a single frame
// stands alone and an empty list gives an empty string.
std::string disk_list(const std::vector<std::int64_t>& frames) {
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(frames[i]);
    }
    return out;
}

// Searches a lower-cased copy of the text, so a marker must itself be in lower case to be found.
// The cast to unsigned char keeps bytes above 0x7F, such as those of UTF-8 names, from reaching
// tolower as negative values, which is undefined.
bool mentions(std::string text, std::string_view marker) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find(marker) != std::string::npos;
}

}  // namespace

std::string track_anchor_missing_message(const std::string& layer_name, std::int64_t start, std::int64_t end,
                                         const std::vector<std::int64_t>& known_frames) {
    // One set of fields serves both texts. With no known frames the keyframes entry is an empty
    // string, and the text chosen for that case does not use it.
    const Json fields = {{"name", layer_name}, {"start", start}, {"end", end}, {"keyframes", disk_list(known_frames)}};
    if (known_frames.empty())
        return tsy_text::tr(
            "Layer '{name}': frames {start}-{end} were left as they are: the layer has no keyframe a track can "
            "start from (a text, a rectangle or a mask). Add one and press Track again.",
            "{name} is a layer's name; {start}-{end} a range of frame numbers.", fields);
    return tsy_text::tr(
        "Layer '{name}': frames {start}-{end} were left as they are: none of its keyframes ({keyframes}) can reach "
        "them. Add a keyframe inside them, or widen the tracked range to take one in.",
        "{name} is a layer's name; {start}-{end} a range of frame numbers; {keyframes} the frame numbers of its "
        "keyframes.",
        fields);
}

std::string correction_needs_preview_message(const std::string& layer_name, const std::vector<std::int64_t>& frames) {
    return tsy_text::tr(
        "Layer '{name}' was not tracked: its corrections on frame(s) {frames} have no mask yet. Preview each "
        "correction once, then press Track again.",
        "{name} is a layer's name; {frames} the frame numbers of its corrective keyframes.",
        Json{{"name", layer_name}, {"frames", disk_list(frames)}});
}

// The first branch that fits gives the reason, so their order matters: a cancel wins whatever its
// message says, and the memory wording is looked for before the failure's type. Only the failure
// itself is examined, not one nested inside it.
std::string explain_failure(const std::exception& failure, const ExplainFailureOptions& options) {
    const std::string message = failure.what();
    std::string reason;
    if (dynamic_cast<const JobCancelledError*>(&failure)) {
        reason = tsy_text::tr("the job was cancelled", "why a step stopped");
    } else if (memory_words::is_limit_kill(message) || mentions(message, "out of memory") ||
               mentions(message, "cuda oom")) {
        // Must stay ahead of the server branch: a ServerError whose message holds "CUDA out of
        // memory" is explained here as a shortage, not as a failed server.
        reason = memory_words::shortage_reason(message);
    } else if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
        reason = tsy_text::tr("a file could not be read or written ({path}): {error}", "why a step stopped",
                              Json{{"path", fs_error->path1().string()}, {"error", fs_error->code().message()}});
    } else if (dynamic_cast<const ServerError*>(&failure) || dynamic_cast<const EngineError*>(&failure)) {
        // An EngineDiedError lands here too, since it derives from ServerError.
        reason = tsy_text::tr("the model server failed: {error}", "why a step stopped", Json{{"error", message}});
    } else {
        // An empty message would leave nothing after the colon, so ValueError("") is explained by
        // its type name, "ValueError".
        reason = message.empty() ? describe_exception(failure) : message;
    }
    if (options.short_form) return reason;
    if (options.stage.empty()) return reason;
    // With stage "Tracking", an EngineError("x") reads in English "Tracking failed: the model
    // server failed: x"; without a stage, or in short form, only the part after "Tracking failed:
    // " is returned.
    return tsy_text::tr("{stage} failed: {reason}", "{stage} names the step that failed.",
                        Json{{"stage", options.stage}, {"reason", reason}});
}

}  // namespace tsy
