#pragma once
// The run modes of the pipelines that keep earlier results: "continue" keeps the frames
// already on disk and computes what is missing or out of date; REGENERATE computes every
// frame again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::run_mode {

inline constexpr std::string_view CONTINUE = "continue";
inline constexpr std::string_view REGENERATE = "regenerate";

// Every run mode, the default first.
extern const std::vector<std::string> RUN_MODES;

// The sentence a continue of the track that found nothing to do ends with: the road
// from the command line too.
inline constexpr std::string_view REDO_TRACK_HINT =
    "To track these frames again from scratch, use Re-track (on the command line: tessaly-app run-job PROJECT "
    "--params '{\"track_mode\": \"retrack\"}').";

// The sentence a continue of a matte that found nothing to compute ends with.
inline constexpr std::string_view REDO_MATTE_HINT = "To compute these frames again from scratch, use Regenerate.";

// The canonical text of a run mode: surrounding white space cut and letters lower-cased;
// none or an empty text give "continue". ValueError "unsupported run mode: '<mode>'" for
// a mode that is not one of RUN_MODES.
std::string normalize_run_mode(const std::optional<std::string>& mode);

}  // namespace tsy::run_mode
