#pragma once
// Staged cropped frames: the folder of frames a crop session's video model reads. Every
// frame is cut to its window, grown by its crop margin and scaled once (bicubic) to the
// session's model-input size, then written as a 24-bit BMP named by its six-digit session
// index. The folder lies in the system's temporary folder, its name made unique and
// atomically; its owner holds an exclusive flock on the lock file inside for the session's
// life, which is how the start-up sweep of any server tells a live folder from one that a
// dead server left behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "cli/maskserver/plate_store.h"
#include "cli/maskserver/session_geometry.h"

namespace tsy::maskserver {

namespace detail {
inline constexpr const char* STAGED_CROP_PREFIX = "tessaly_sam3crop_";
// How long a staging folder without its lock file is left to an owner that may be about to
// lock it before a sweep takes it for one whose owner died first.
inline constexpr long UNLOCKED_STAGING_GRACE_SECONDS = 60;
inline constexpr const char* STAGED_CROP_LOCK = "owner.lock";
inline constexpr const char* STAGED_CROP_EXT = ".bmp";
}  // namespace detail

// The open lock file of a staging folder, holding its exclusive flock until closed.
class StagingLock {
public:
    StagingLock() = default;
    explicit StagingLock(int fd) : fd_(fd) {}
    StagingLock(StagingLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    StagingLock& operator=(StagingLock&& other) noexcept;
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;
    ~StagingLock() { close(); }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() noexcept;

private:
    int fd_ = -1;
};

// A staging folder and its open lock file; both belong to the session from then on.
struct StagedCrop {
    std::filesystem::path folder{};
    StagingLock lock{};
};

// "000000.bmp" for frame 0; at least six digits, more from index 1000000 on.
std::string staged_frame_name(std::int64_t index);

// Stages the frames of a crop session: `frames` are the session's plate files in session
// order, `windows` and `margins` are keyed by session index (a frame without a window keeps
// the whole plate; without a true margin it gets none), `model_input` is the size of every
// staged frame. Plates come from `plates`. The frames are written by a pool as wide as the
// CPU budget gives for SAM3_STAGE. Any failure while the frames are written (a plate that
// cannot be read, a window outside its plate, a frame that cannot be written) waits for
// the writes under way, closes the lock file, removes the folder and passes on unchanged.
// ValueError for a model-input size that is not positive, before anything is made.
StagedCrop _stage_cropped_frames(PlateStore& plates, const std::vector<std::filesystem::path>& frames,
                                 const WindowsByFrame& windows, cv::Size model_input,
                                 const std::optional<MarginsByFrame>& margins = std::nullopt);

// Closes the lock file and removes the folder with everything in it, ignoring errors.
void discard_staged_crop(StagedCrop& staged) noexcept;

// Removes the staging folders whose owner is gone and gives how many it removed: every
// folder of this user in the temporary folder whose name begins with the staging prefix
// and whose lock file is missing or can be locked at once. A folder whose lock another
// process holds is left alone, as are plain files, symbolic links and other users'
// folders. 0 when the temporary folder cannot be listed; never fails for one folder.
int _sweep_stale_crop_staging();

}  // namespace tsy::maskserver
