#pragma once
// Where a layer's matte review lives and what it leaves. A review folder is the layer's own
// "review/layer_<id>" or, for a review made on an engine's result, that engine's per-layer
// folder "alpha/<engine folder>/layer_<id>". Inside a review folder:
//   .review_fix       the review repair (the reviewed Soft matte frames)
//   .review_recover   what the review replaced, kept so it can be put back
//   soft_export       the Soft frames exported for delivery
//   review.json       the review sidecar (the review's settings and report):
//                     {"settings": {...}, "report": {"target": {...}, "mix": [...]}};
//                     the report's "target" records what the reviewed result was made
//                     with ("temporal_smoothing": the smoothing radius), its "mix" the
//                     layer's strands mix (see strands_mix::layer_mix)
//   .review_stage*    stage folders of a review that is being written
//   .review_fix.prev  the previous repair, while a publish swaps the new one in
//
// A layer's review has one owner, the publish (backend/shotmemo), which changes it only
// under the layer's ReviewLock: its publish, its recovery and its removal. Whoever else
// takes the review as a whole (a rollback that would put frames back, a reader that must
// see one review frame for frame) takes the same lock, or reads a snapshot taken under it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::matte_review::paths {

inline constexpr std::string_view RECOVER_DIR_NAME = ".review_recover";
inline constexpr std::string_view SOFT_EXPORT_DIR_NAME = "soft_export";
inline constexpr std::string_view SIDECAR_NAME = "review.json";
inline constexpr std::string_view STAGE_PREFIX = ".review_stage";
inline constexpr std::string_view REVIEW_FIX_NAME = ".review_fix";
inline constexpr std::string_view PREVIOUS_FIX_NAME = ".review_fix.prev";

// The per-layer review lock: an exclusive flock on
// "<clip root>/.tessaly/locks/review_layer_<id>.lock", held for the life of the object.
// Each lock opens its own descriptor, so two holders exclude each other whether they are
// threads of one process or two processes; a holder that dies drops it. Never nest two
// locks of one layer in one thread: the second would wait for the first forever.
// filesystem_error naming the lock file when it cannot be made or locked.
class ReviewLock {
public:
    ReviewLock(const std::filesystem::path& clip_root, std::int64_t object_id);
    ~ReviewLock();
    ReviewLock(const ReviewLock&) = delete;
    ReviewLock& operator=(const ReviewLock&) = delete;

    // How many times the owner has replaced or removed the layer's review (0 for a layer
    // never published), kept in the lock file. Whoever holds the lock across a change of
    // the review calls changed(); a holder that finds the number it read earlier knows the
    // review is still the one it saw then, frames written into it in place aside.
    std::uint64_t generation() const;
    void changed();

private:
    int fd_ = -1;
};


// The layer's own review folder when it exists as a folder, else none.
std::optional<std::filesystem::path> review_layer_dir(const std::filesystem::path& clip_root,
                                                      std::int64_t object_id);

// The review folders of the layer kept inside engine runs: every existing
// "alpha/<folder>/layer_<id>" that holds a review artefact (the names above or a stage
// folder), in the name order of the engine folders. With a layer record, a folder whose
// identity stamp names another layer is left out. A clip without "alpha" gives none.
// `layer_uid` is the layer record's artifact uid, given when there is a record.
std::vector<std::filesystem::path> owned_review_dirs(const std::filesystem::path& clip_root,
                                                     std::int64_t object_id,
                                                     const std::optional<std::string>& layer_uid = std::nullopt);

// The stage folders directly inside a review folder (names beginning with STAGE_PREFIX), in
// name order; none for a folder that cannot be listed.
std::vector<std::filesystem::path> leftover_stage_dirs(const std::filesystem::path& review_dir);

// The folder that holds the layer's review: its own review folder when there is one, else
// the first review folder kept inside an engine run (owned_review_dirs, `layer_uid` as
// there); none when the layer has no review.
std::optional<std::filesystem::path> review_dir_for_layer(const std::filesystem::path& clip_root,
                                                          std::int64_t object_id,
                                                          const std::optional<std::string>& layer_uid = std::nullopt);

// The report of the review in `review_dir` (the "report" object of its sidecar); none when
// the folder has no sidecar or the sidecar holds no report object. A sidecar that cannot
// be read as JSON counts as none (a warning names the file).
std::optional<Json> load_report(const std::filesystem::path& review_dir);

// Who a review folder belongs to, read from its place below the clip root: the layer number
// of its folder name and the engine it was made under: "review" for "review/layer_<id>";
// for "alpha/<folder>/layer_<id>" the engine its identity stamp records, else the folder
// name. (none, "") for any other folder.
std::pair<std::optional<std::int64_t>, std::string> fix_dir_owner(const std::filesystem::path& review_dir,
                                                                  const std::filesystem::path& clip_root);

}  // namespace tsy::matte_review::paths
