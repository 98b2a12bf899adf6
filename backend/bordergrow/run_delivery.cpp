#include "backend/base/core/held_folder.h"
#include "backend/bordergrow/run_delivery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/deletion.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/gpu/road_fit.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/preview/checker.h"
#include "backend/shotdirs/cleanup.h"

namespace fs = std::filesystem;

namespace tsy::run_delivery {

namespace {

constexpr const char* LOCK_FILE = ".runs.lock";
// The threads a frame's OpenEXR write compresses its chunks on: a DWAB HD frame has 5
// chunks of 256 lines.
constexpr int EXR_THREADS = 4;
std::atomic<unsigned long> staging_counter{0};

// An exclusive flock on a lock file, held for the life of the object.
class FolderLock {
public:
    explicit FolderLock(const fs::path& file) {
        fd_ = held_folder::open_lock_file(file);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd_);
            throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
        }
    }
    ~FolderLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Writes `image` under `target` through a staging file of the same extension; `finish`,
// when given, completes the staged file before it is renamed into place.
void write_image(const fs::path& target, const cv::Mat& image, const std::vector<int>& params,
                 const std::function<void(const fs::path&)>& finish = {}) {
    const fs::path staging = target.parent_path() /
                             fmt::format(".{}.{}-{}{}", target.stem().string(), ::getpid(), staging_counter++,
                                         target.extension().string());
    bool written = false;
    try {
        written = cv::imwrite(staging.string(), image, params);
    } catch (const cv::Exception& e) {
        std::error_code ec;
        fs::remove(staging, ec);
        throw RuzevuzidError("could not write " + target.string() + ": " + e.what());
    }
    if (!written) {
        std::error_code ec;
        fs::remove(staging, ec);
        throw RuzevuzidError("could not write " + target.string());
    }
    if (finish) {
        try {
            finish(staging);
        } catch (const std::exception& e) {
            std::error_code ec;
            fs::remove(staging, ec);
            throw RuzevuzidError("could not write " + target.string() + ": " + e.what());
        }
    }
    std::error_code ec;
    fs::rename(staging, target, ec);
    if (ec) {
        std::error_code ignore;
        fs::remove(staging, ignore);
        throw RuzevuzidError("could not write " + target.string() + ": " + ec.message());
    }
}

cv::Mat colour_of(const cv::Mat& fg) {
    cv::Mat c;
    fg.convertTo(c, CV_32FC3);
    return c;
}

void remove_run_folder(const fs::path& clip_root, const fs::path& run_dir, const char* why) {
    const auto log = logging::get_logger("backend.bordergrow");
    try {
        if (deletion::is_reparse_point(run_dir) || deletion::_crosses_link(clip_root, run_dir)) {
            log.warning("run folder %s of %s left: %s", run_dir.string(), why, std::string(deletion::KEPT_REPARSE));
            return;
        }
        const bool gone = deletion::_remove_tree(run_dir, [&log](const fs::path& path, const std::string& error) {
            log.warning("could not remove %s: %s", path.string(), error);
        });
        log.info("run folder %s of %s %s", run_dir.string(), why, gone ? "removed" : "left on disk");
    } catch (const std::exception& e) {
        log.error("could not remove the run folder %s of %s: %s", run_dir.string(), why, e.what());
    }
}

}  // namespace

void drop_run(const RunHandle& place) { remove_run_folder(place.clip_root, place.run_dir, "a run that did not finish"); }

RunHandle open_run(std::string_view kind, const fs::path& clip_root, std::int64_t layer_id) {
    shotdirs::cleanup_delivery_kind(kind);  // refuses an unknown kind
    const fs::path layer_dir = clip_root / shotdirs::cleanup_subdir(kind) / fmt::format("layer_{}", layer_id);
    clip_guard::make_folder(clip_root, layer_dir, "Edge Fix");
    shotdirs::sweep_unheld_cleanup_runs(layer_dir, RECORD_FILE, [&clip_root](const fs::path& folder) {
        remove_run_folder(clip_root, folder, "a run that ended");
    });
    FolderLock lock(layer_dir / LOCK_FILE);
    for (;;) {
        const std::int64_t version = shotdirs::claim_cleanup_run(layer_dir);
        const fs::path run_dir = clip_root / shotdirs::cleanup_run_subdir(kind, layer_id, version);
        // A link under the version's name (one that leads nowhere included) is refused,
        // naming it, rather than failing on "File exists" or writing where it points.
        clip_guard::checked(clip_root, run_dir, "Edge Fix");
        // create_directory answers false for a folder that exists: that version is taken.
        if (!fs::create_directory(run_dir)) continue;
        RunHandle place{std::string(kind), clip_root, layer_id, version, run_dir,
                        std::make_shared<shotdirs::RunFolderHold>(run_dir)};
        UnfinishedRun unfinished(place);
        fs::create_directory(run_dir / FRAMES_DIR);
        fs::create_directory(run_dir / PROXY_DIR);
        unfinished.finished();
        return place;
    }
}

std::string frame_file_name(const RunHandle& place, std::int64_t n) {
    return fmt::format("TSY_{}_layer_{}_v{:03d}_{:06d}.exr", place.kind, place.layer_id, place.version, n);
}

std::string proxy_file_name(std::int64_t n) { return fmt::format("proxy_{:06d}.jpg", n); }

void write_frame(const RunHandle& place, std::int64_t n, const cv::Mat& fg, const cv::Mat& a,
                 const WriteFrameOptions& options) {
    const cv::Mat colour = colour_of(fg);
    cv::Mat alpha;
    a.convertTo(alpha, CV_32F);
    if (alpha.size() != colour.size() || alpha.channels() != 1)
        throw ValueError(fmt::format("frame {}: the alpha does not match the colour", n));
    // The header says what the colour holds, for whoever reads the frame without the record.
    const auto say_encoding = [&options](const fs::path& staged) {
        if (!frame_io::add_exr_string_attribute(staged, std::string(ENCODING_ATTRIBUTE), options.transfer))
            logging::get_logger("backend.bordergrow")
                .warning("the header of %s does not say its encoding %s", staged.string(), options.transfer);
        if (options.pixel_aspect != 1.0f && !frame_io::set_exr_pixel_aspect(staged, options.pixel_aspect))
            logging::get_logger("backend.bordergrow")
                .warning("the header of %s does not say the plate's pixel aspect %s", staged.string(),
                         std::to_string(options.pixel_aspect));
    };
    // The frame's chunks are compressed on the library's pool, so that the one writer
    // keeps up with the frames.
    plate_codecs::use_exr_threads(EXR_THREADS);
    {
        // Blue, green, red and alpha in one picture, let go before the proxy is made: a
        // frame's write holds as little beside the frame as it can.
        cv::Mat bgra(colour.size(), CV_32FC4);
        const cv::Mat sources[] = {colour, alpha};
        const int pairs[] = {2, 0, 1, 1, 0, 2, 3, 3};
        cv::mixChannels(sources, 2, &bgra, 1, pairs, 4);
        write_image(place.run_dir / FRAMES_DIR / frame_file_name(place, n), bgra,
                    {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF, cv::IMWRITE_EXR_COMPRESSION,
                     cv::IMWRITE_EXR_COMPRESSION_DWAB},
                    say_encoding);
    }

    road_fit::give_back_freed();
    cv::Mat display;
    {
        const cv::Mat shown = bordergrow::render_checker_bg(colour, alpha, {.transfer = options.transfer});
        display = color_utils::from_linear(color_utils::to_linear(shown, options.transfer), "srgb");
    }
    cv::Mat bytes;
    display.convertTo(bytes, CV_8UC3, 255.0);
    display.release();
    cv::cvtColor(bytes, bytes, cv::COLOR_RGB2BGR);
    write_image(place.run_dir / PROXY_DIR / proxy_file_name(n), bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
}

Json delivery_block(const RunHandle& place, std::int64_t first, std::int64_t last, std::int64_t total) {
    Json out = Json::object();
    out["kind"] = shotdirs::cleanup_delivery_kind(place.kind);
    out["frames_dir"] = std::string(FRAMES_DIR);
    out["proxy_dir"] = std::string(PROXY_DIR);
    out["pattern"] = fmt::format("TSY_{}_layer_{}_v{:03d}_######.exr", place.kind, place.layer_id, place.version);
    out["first_frame"] = first;
    out["last_frame"] = last;
    out["frame_count"] = total;
    return out;
}

void close_run(const RunHandle& place, const Json& manifest, std::int64_t total) {
    Json done = Json::object();
    done["frames"] = total;
    atomic_io::write_text(place.run_dir / PROXY_DIR / DONE_MARKER, json::dumps(done) + "\n");
    json_state::write(place.run_dir / RECORD_FILE, manifest);
}

}  // namespace tsy::run_delivery
