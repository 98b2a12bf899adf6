#pragma once
// Session commands: author layers and their keyframe prompts in a project's segmentation
// session, the way the desktop interface does when the operator draws a rectangle or
// places pins on a frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "backend/base/core/json.h"

namespace tsy::app {

// add-layer PROJECT --frame N [--name NAME] [--box X1 Y1 X2 Y2] [--pin X Y]...
//           [--minus-pin X Y]... [--text TEXT]... [--level LEVEL] [--mask PATH]
void add_session_commands(CLI::App& app, int& exit_code);

struct AddLayerRequest {
    std::string name = "Layer";
    // 0-based keyframe index; checked against the clip's frames when the project has one.
    std::int64_t frame = 0;
    // (x1, y1, x2, y2) as fractions of the frame.
    std::optional<std::vector<double>> box = std::nullopt;
    // (x, y) as fractions of the frame.
    std::vector<std::pair<double, double>> plus_pins{};
    std::vector<std::pair<double, double>> minus_pins{};
    // Text prompts (what to find, as the operator types it).
    std::vector<std::string> texts{};
    // The Detail Level of the box and the plus pins; none: the level selected now.
    std::optional<std::string> level = std::nullopt;
    // A mask prompt: a picture of this machine, copied into the project (the layer's preview
    // folder) and named by the keyframe, which the track then starts from.
    std::optional<std::filesystem::path> mask = std::nullopt;
};

// Adds a layer with a keyframe holding the requested prompts to the session under the
// project file's "promptbench" key (a project without one gets a new session), under the
// project file's lock. Returns {"layer_id", "name", "frame", "prompt", "counts"}.
// A request that cannot be met (no project file, no prompt, a blank text, a frame outside the clip, a
// level that is none, a box without area, a pin off the frame, a mask that is no picture)
// raises ValueError and leaves the file untouched.
Json add_layer_with_prompt(const std::filesystem::path& project_dir, const AddLayerRequest& request);

}  // namespace tsy::app
