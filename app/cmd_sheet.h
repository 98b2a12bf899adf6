#pragma once
// The "contact-sheet" command: a picture of a few frames of the project's clip with each
// layer's tracked hard mask laid over it in the layer's colour, as the viewer shows them,
// so that a person can judge a track without opening the frames one by one.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tsy::app {

// contact-sheet PROJECT --out FILE.png [--frames N]
void add_sheet_command(CLI::App& app, int& exit_code);

struct ContactSheetRequest {
    std::filesystem::path out{};
    // Frames shown, spread evenly over the clip (first and last included); at least 1.
    std::int64_t frames = 4;
};

// Writes the sheet (PNG, written under a temporary name and renamed into place) and prints
// one line per visible layer: its id, name, colour and the shown frames that carry its
// mask. Each frame carries its frame number and each layer's mask as a tint with a solid
// outline in the layer's colour; a legend under the frames names each layer in its colour. Returns the number of masks laid over the frames. ValueError when the project has
// no clip, the clip no model frames, or the sheet cannot be written.
std::int64_t write_contact_sheet(const std::filesystem::path& project_dir, const ContactSheetRequest& request,
                                 std::ostream& out);

// matte-sheet PROJECT --out FILE.png [--frames N] [--engine NAME ...]
void add_matte_sheet_command(CLI::App& app, int& exit_code);

struct MatteSheetRequest {
    std::filesystem::path out{};
    std::int64_t frames = 4;
    // The matting engines whose per-layer alphas are shown, one row each.
    std::vector<std::string> engines{"mematte", "vuro_vared"};
};

// Prints, per engine and visible layer, the layer's alpha folder (relative to the clip),
// its frame count, the mean alpha over its frames and the run's marker files; then writes
// a sheet (PNG, temporary name then rename) with one row per engine and layer that the
// engine matted, headed by the engine and the layer's name: the shown frames, each with
// its frame number, composited over a checkerboard through that layer's alpha, so the
// edges can be judged. Returns the number of alpha frames laid over the frames.
// ValueError when the project has no clip, model frames, layers or mattes, a frame
// cannot be read or the sheet written.
std::int64_t write_matte_sheet(const std::filesystem::path& project_dir, const MatteSheetRequest& request,
                               std::ostream& out);

}  // namespace tsy::app
