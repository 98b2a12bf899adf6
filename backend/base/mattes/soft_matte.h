#pragma once
// A layer's Soft matte as readers take it: the reviewed matte frames in the review repair
// folder (".review_fix") of the layer's own review folder ("review/layer_<id>").
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/base/core/held_folder.h"

namespace tsy::process_owner {
class FolderRecord;
}

namespace tsy::soft_matte {

struct SoftSource {
    std::filesystem::path review_dir;  // the review folder that holds the Soft
    std::filesystem::path frames_dir;  // its repair folder with the frames
    // How strongly the Soft is applied over the hard matte, 0..1; a reviewed Soft is
    // taken whole.
    double strength = 1.0;
    bool operator==(const SoftSource&) const = default;
};

// The layer's Soft, or none when its review folder has no repair folder. With a layer
// record (its artifact uid as `layer_uid`), a review folder whose identity stamp names another layer gives none (a review
// left behind under a reused number).
std::optional<SoftSource> source_of(const std::filesystem::path& clip_root, std::int64_t object_id,
                                    const std::optional<std::string>& layer_uid = std::nullopt);

// Number of alpha frame files in the Soft's frames folder; 0 when it cannot be listed.
std::int64_t frame_count(const SoftSource& source);

// The Soft's frames by frame number: the frame's file name and its file (the frames folder
// joined with the name), for the alpha frame files of the frames folder as
// dir_scan::alpha_frame_files reads them (of two files with one number the first in name
// order). A folder that cannot be listed gives no frames.
std::map<std::int64_t, std::pair<std::string, std::filesystem::path>> frames(const SoftSource& source);

// True when the Soft can be shown: its frames folder exists and holds frames, and no stage
// folder of a review still being written lies beside it.
bool preview_ready(const SoftSource& source);

// A reader's own copy of a layer's Soft, for a run that reads it frame by frame while the
// user may publish a new review: taken under the layer's review lock, so that it holds one
// published review whole, as hard links (copies where links cannot be made) of the repair
// frames in "<clip root>/.tessaly/review_reads/<random id>-layer_<id>", made exclusively,
// with its process's owner record beside it, beating while the object lives
// (process_owner::FolderRecord). Its source() reads like the review's own (the same review
// folder and strength, the snapshot's frames). The copy goes with the object. Copies whose
// reader is gone are removed by each take and as each copy goes: one of a process known
// ended on this kernel at once, one of another host (or boot, or namespace) once its
// heartbeat stood still past the lease as this process watched it; a live one is left.
class SoftSnapshot {
public:
    // None when the layer has no Soft (source_of's answer), or when it has no frames once
    // the lock is held. filesystem_error when the copy cannot be made.
    static std::optional<SoftSnapshot> take(const std::filesystem::path& clip_root, std::int64_t object_id,
                                            const std::optional<std::string>& layer_uid = std::nullopt);
    SoftSnapshot(SoftSnapshot&& other) noexcept;
    SoftSnapshot& operator=(SoftSnapshot&&) = delete;
    SoftSnapshot(const SoftSnapshot&) = delete;
    ~SoftSnapshot();
    const SoftSource& source() const { return source_; }

private:
    SoftSnapshot(SoftSource source, held_folder::HeldFolder reads);
    SoftSource source_;
    held_folder::HeldFolder reads_;  // the reads folder the copy was made in
    std::unique_ptr<process_owner::FolderRecord> record_;  // beside the copy, beating while it is read
};

// The Soft's frame `frame_number` as an H x W float32 alpha plane within [0, 1] (8-bit
// samples divided by 255, 16-bit ones by 65535, float ones as they are; the first plane of
// a file with more), or none when the Soft has no such frame or its file cannot be read.
std::optional<cv::Mat> read_unit(const SoftSource& source, std::int64_t frame_number);
// The same for the Soft's frame file `file` (one of frames(source)), for a run that listed
// the frames once: none when it cannot be read.
std::optional<cv::Mat> read_unit_file(const std::filesystem::path& file);

}  // namespace tsy::soft_matte
