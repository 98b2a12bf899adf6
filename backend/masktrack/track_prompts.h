#pragma once
// The pieces of a track's prompt work that need no run state: whether two paths name one
// file, staging a prompt mask from the server's folder into the local one, and the pixel
// forms of a keyframe's pins and rectangle on its frame image. The run state's methods for
// prompts, anchors and the instance split are built on them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/promptbench/prompt_block.h"

namespace tsy::masktrack::detail {

namespace fs = std::filesystem;

// Both paths resolved with every link followed (missing parts kept as written), or, when
// resolving fails with an operating-system or runtime error, made absolute from their
// text; then compared as texts after the platform's case rule (none on this platform:
// letter case tells files apart here).
bool same_disk_path(const fs::path& left, const fs::path& right);

// Whether a session can start from the prompt mask at `path`: a regular file (not a link)
// that reads as an image.
bool usable_prompt_mask(const fs::path& path);

// Makes the local prompt mask current. A regular file at `local` or `server` that does not
// read as an image is damaged: it is removed, logged and added to `damaged`, and counts as
// missing. A regular file at `local` (not a link) is current as it stands. Else a regular file at `server` (not a link) is staged: the local folder is
// made, and unless both paths name one file the server file is copied, with its permission
// bits and times, under a temporary name in the local folder and renamed onto `local`, so a
// link there is replaced, never written through, and a failed copy leaves no partial file.
// An operating-system error is logged ("prompt stage failed %s -> %s: %s") and gives
// false; so does a missing or linked server file (nothing is written then).
bool ensure_current_prompt_mask(const fs::path& local, const fs::path& server,
                                std::vector<fs::path>* damaged = nullptr);

// The width and height of a frame image: from a PNG's header without decoding it, else
// decoded. ValueError naming the file when it cannot be read as an image.
cv::Size frame_image_size(const fs::path& path);

// A keyframe's pins on a frame of `size`: the points and labels walked pairwise up to the
// shorter list, each coordinate times the frame's width or height truncated toward zero,
// each pin's detail level from the prompt. IndexError for a point with fewer than two
// coordinates.
struct PixelPins {
    Json points = Json::array();
    Json labels = Json::array();
    Json levels = Json::array();
};
PixelPins pixel_pins(const promptbench::PromptBlock& prompt, cv::Size size);

// A rectangle of fractions on a frame of `size` in pixels, each edge rounded half to even.
// ValueError unless the rectangle holds exactly four numbers.
std::vector<std::int64_t> pixel_box(const std::vector<double>& box, cv::Size size);

// The search rectangle of a preview's answer (pixels of the frame image) back in fractions
// of the frame, when the answer holds one of exactly four numbers; none otherwise.
std::optional<std::vector<double>> search_box_fractions(const Json& answer, cv::Size size);

}  // namespace tsy::masktrack::detail
