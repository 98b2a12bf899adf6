#pragma once
// The strands mix of the matte review: a layer's MEMatte alpha with the fine strands of
// its Vuro Vared alpha combed back in, made by the matting host while it holds the
// strands-mix engine, and kept current on the application's side as the layer's R: one R
// frame per MEMatte frame of a layer whose review set up a mix.
//
// A layer's mix is what its review report records under "mix": a list of three folders,
// [MEMatte alpha folder, Vuro Vared alpha folder, R folder] (relative ones lie under the
// clip root). An R frame is made from the frame's MEMatte alpha (its smoothed copy when
// one exists, the raw frame otherwise: R follows what the layer publishes) and the Vuro
// Vared alpha of the same disk number, with recover::recover_frame.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/base/jobs/edit_history.h"

namespace tsy::matte_review::strands_mix {

// The name under which the matting host holds the strands-mix engine.
inline constexpr std::string_view HOST_ENGINE = "strands_mix";

// Worker threads for a recovery of `frames` frames: the CPU budget's ALPHA_MAP width,
// at most one per frame.
int frame_workers(std::size_t frames);

// The layer's mix, read from its review report, with its folders made absolute; none when
// the layer has no review, no report or no usable "mix" (three non-empty texts).
// `layer_uid` as for paths::review_dir_for_layer.
std::optional<Json> layer_mix(const std::filesystem::path& clip_root, std::int64_t object_id,
                              const std::optional<std::string>& layer_uid = std::nullopt);

// The three folders of a mix, in order. ValueError for a value that is not such a mix.
struct MixFolders {
    std::filesystem::path mematte_dir;
    std::filesystem::path vuro_vared_dir;
    std::filesystem::path r_dir;
};
MixFolders mix_folders(const Json& mix);

struct RefreshOptions {
    // Each R frame is published inside this lease's publishing scope; none: no scope.
    std::shared_ptr<edit_history::EditLease> publication_lease{};
    // Called with the frame's disk number before each R frame; raises to stop the work.
    std::function<void(std::int64_t)> check{};
    // Called with the frame's disk number after each R frame written.
    std::function<void(std::int64_t)> on_frame{};
    // The folder to read MEMatte frames from instead of the mix's own.
    std::optional<std::filesystem::path> mematte_dir = std::nullopt;
    // The layer record's artifact uid, when there is a record (see layer_mix).
    std::optional<std::string> layer_uid = std::nullopt;
};

// Makes the R frame of one disk number. ValueError naming the folder when the MEMatte
// frame is missing; EngineError naming a file that cannot be read or written.
void make_r_frame(const MixFolders& mix, std::int64_t disk, const RefreshOptions& options = {});

// Makes the layer's R again on `frames`, in their order: the number of R frames written;
// 0 for a layer without a mix. What `check`, the lease or a frame raises passes to the
// caller; frames written before stay.
std::int64_t refresh_layer_r(const std::filesystem::path& clip_root, std::int64_t object_id,
                             const std::vector<std::int64_t>& frames, const RefreshOptions& options = {});

}  // namespace tsy::matte_review::strands_mix
