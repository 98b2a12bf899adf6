#include "cli/maskserver/crop_staging.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_margin.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Creates the lock file, takes its flock and writes this process's number into it.
StagingLock make_lock(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw fs::filesystem_error("cannot create the staging lock file", path, last_error());
    StagingLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw fs::filesystem_error("cannot lock the staging lock file", path, last_error());
    const std::string pid = std::to_string(::getpid());
    std::size_t done = 0;
    while (done < pid.size()) {
        const ssize_t n = ::write(fd, pid.data() + done, pid.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("cannot write the staging lock file", path, last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return lock;
}

// One staged frame: cut, margin, one bicubic scale, BMP.
void write_frame(PlateStore& plates, std::int64_t index, const fs::path& plate_path, const WindowsByFrame& windows,
                 cv::Size model_input, const std::optional<MarginsByFrame>& margins, const fs::path& folder) {
    const cv::Mat plate = plates._decoded_plate(plate_path);
    cv::Mat picture = plate;
    if (const auto it = windows.find(index); it != windows.end()) {
        const CropWindow& w = it->second;
        if (!(0 <= w.x0 && w.x0 <= w.x1 && w.x1 < plate.cols && 0 <= w.y0 && w.y0 <= w.y1 && w.y1 < plate.rows))
            throw ValueError(fmt::format("crop window ({}, {}, {}, {}) of frame {} does not lie inside the {}x{} plate {}",
                                         w.x0, w.y0, w.x1, w.y1, index, plate.cols, plate.rows, plate_path.string()));
        picture = plate(cv::Range(w.y0, w.y1 + 1), cv::Range(w.x0, w.x1 + 1));
    }
    if (margins) {
        if (const auto it = margins->find(index); it != margins->end() && it->second)
            picture = frame_margin::pad(picture, it->second);
    }
    cv::Mat scaled;
    cv::resize(picture, scaled, model_input, 0, 0, cv::INTER_CUBIC);
    cv::Mat bgr;
    cv::cvtColor(scaled, bgr, cv::COLOR_RGB2BGR);
    // Written under a hidden name and renamed, with the system's words when it fails ("No
    // space left on device" for a full temporary folder).
    atomic_io::write_image(folder / staged_frame_name(index), bgr);
}

// Runs every write on `width` threads; the first failure in index order is rethrown once
// every write under way has ended. After a failure no new write starts.
void run_pool(int width, std::size_t count, const std::function<void(std::size_t)>& write) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        ::pthread_setname_np(::pthread_self(), "sam3-stage");
        while (!failed.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                write(i);
            } catch (...) {
                failures[i] = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    // Fewer stagers when the system refuses more (a pids limit): each takes the next frame
    // until none is left. None at all is a failure naming the limit.
    worker_pool::start_threads(threads, static_cast<std::size_t>(std::max(width, 1)), worker, "the crop staging", 1,
                               [&] { failed = true; });
    for (auto& t : threads) t.join();
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace

StagingLock& StagingLock::operator=(StagingLock&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void StagingLock::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string staged_frame_name(std::int64_t index) { return fmt::format("{:06d}{}", index, detail::STAGED_CROP_EXT); }

StagedCrop _stage_cropped_frames(PlateStore& plates, const std::vector<fs::path>& frames,
                                 const WindowsByFrame& windows, cv::Size model_input,
                                 const std::optional<MarginsByFrame>& margins) {
    if (model_input.width <= 0 || model_input.height <= 0)
        throw ValueError(fmt::format("crop_input must be a positive width and height, not {}x{}", model_input.width,
                                     model_input.height));
    std::string pattern = (tsy_paths::scratch_dir() / (std::string(detail::STAGED_CROP_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw fs::filesystem_error("cannot make a staging folder", pattern, last_error());
    StagedCrop staged;
    staged.folder = pattern;
    try {
        staged.lock = make_lock(staged.folder / detail::STAGED_CROP_LOCK);
    } catch (...) {
        discard_staged_crop(staged);
        throw;
    }
    try {
        const int width = cpu_budget::workers(cpu_budget::Kind::SAM3_STAGE, static_cast<std::int64_t>(frames.size()));
        run_pool(width, frames.size(), [&](std::size_t i) {
            write_frame(plates, static_cast<std::int64_t>(i), frames[i], windows, model_input, margins, staged.folder);
        });
    } catch (...) {
        discard_staged_crop(staged);
        throw;
    }
    return staged;
}

void discard_staged_crop(StagedCrop& staged) noexcept {
    staged.lock.close();
    if (staged.folder.empty()) return;
    std::error_code ec;
    fs::remove_all(staged.folder, ec);
}

int _sweep_stale_crop_staging() {
    std::error_code ec;
    const std::optional<fs::path> tmp_folder = tsy_paths::scratch_dir(ec);
    if (!tmp_folder) return 0;
    const fs::path& tmp = *tmp_folder;
    fs::directory_iterator it(tmp, ec);
    if (ec) return 0;
    const uid_t me = ::geteuid();
    int removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        if (!entry.filename().string().starts_with(detail::STAGED_CROP_PREFIX)) continue;
        struct stat st {};
        // Plain files and symbolic links are passed over, and another user's folder is not
        // this server's to judge.
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
        // On Linux a file that its owner holds open can still be deleted, so the owner's
        // flock, not the file, tells whether it lives.
        const int fd = ::open((entry / detail::STAGED_CROP_LOCK).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) continue;
        // A folder without its lock file may be one its owner has just made and is about to
        // lock: only one left that way for a while is an owner's that died first.
        if (fd < 0 && std::time(nullptr) - st.st_mtim.tv_sec < detail::UNLOCKED_STAGING_GRACE_SECONDS) continue;
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::error_code remove_ec;
        fs::remove_all(entry, remove_ec);
        if (fd >= 0) ::close(fd);
        ++removed;
    }
    return removed;
}

}  // namespace tsy::maskserver
