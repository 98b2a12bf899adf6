#pragma once
// Publishing a matte review into a layer's review folder. The publish is the review's one
// owner: it changes a review only under the layer's review lock (matte_review::paths::
// ReviewLock), for a publish, for the recovery of a publish that was cut off, and (through
// the layer output removal) for the review's removal. A publish writes the new review into a
// stage folder beside the live one and swaps it in; a publish that was cut off between its
// two renames leaves the previous repair under ".review_fix.prev" and no ".review_fix", and
// one cut off while staging leaves its stage folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "backend/base/mattes/matte_review_paths.h"

namespace tsy::matte_review::publish {

// Where a publish keeps the previous repair while it swaps the new one in.
inline constexpr std::string_view PREVIOUS_FIX_NAME = paths::PREVIOUS_FIX_NAME;

struct PublishOptions {
    // Called at each step with its name: "staging" after each frame copied into the stage
    // (with the number copied so far), "staged" once the stage is whole, "swapping" after the
    // live repair was moved aside and before the stage takes its place, "swapped" once the
    // stage is the live repair and before the previous one goes. For tests that cut a
    // publish off at a fixed point.
    std::function<void(std::string_view step, std::size_t frames)> at_step = {};
};

// Publishes the frame files of `frames_from` (a folder of the reviewed Soft frames, its
// files taken as they are, sub-folders skipped) as the layer's review repair
// "review/layer_<id>/.review_fix", replacing the repair that stands there. Under the layer's
// review lock: the frames are copied into a stage folder of the review folder, the live
// repair is moved aside, the stage takes its place and the previous repair goes. A failure
// leaves the review as it was (the stage is dropped) and raises; a publish killed half-way
// is settled by the next recover_clip_reviews. ValueError naming the folder when
// `frames_from` holds no frame files or the review folder would lead out of the clip root.
// Returns the repair folder.
std::filesystem::path publish_review(const std::filesystem::path& clip_root, std::int64_t object_id,
                                     const std::filesystem::path& frames_from, const PublishOptions& options = {});

// Settles every review folder of the clip ("review/layer_<id>") whose publish was cut off,
// each under its layer's review lock: a previous repair (a PREVIOUS_FIX_NAME folder) and no
// ".review_fix" is put back; a previous repair beside a live one is removed, the swap having
// finished; stage folders are removed (a publish holds the lock for its whole life, so a
// stage found under the lock belongs to a publish that is gone). Returns the review folders
// whose repair was put back. filesystem_error when a folder cannot be renamed back.
std::vector<std::filesystem::path> recover_clip_reviews(const std::filesystem::path& clip_root);

}  // namespace tsy::matte_review::publish
