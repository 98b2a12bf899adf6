#include "backend/base/clip/still_reader.h"
#include "backend/base/mattes/void_mask_utils.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/image_codecs.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/natural_sort.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/gpu/road_fit.h"

namespace tsy::void_mask_utils {
namespace {

constexpr std::array<std::uint8_t, 4> LEVELS = {QUAD_REMOVE, QUAD_OVERLAP, QUAD_AFFECTED,
                                                QUAD_KEEP};

// One lookup table for all 256 grey values, made once.
const std::array<std::uint8_t, 256>& level_table() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v) {
            std::uint8_t best = LEVELS[0];
            for (std::uint8_t level : LEVELS)
                if (std::abs(v - level) < std::abs(v - best)) best = level;
            t[static_cast<std::size_t>(v)] = best;
        }
        return t;
    }();
    return table;
}

void require_grey(const cv::Mat& grey) {
    if (grey.type() != CV_8UC1) throw ValueError("a quad mask is an 8-bit single-channel image");
}

}  // namespace

std::uint8_t quad_level(std::uint8_t value) { return level_table()[value]; }

cv::Mat snap_quad_levels(const cv::Mat& grey) {
    require_grey(grey);
    const cv::Mat lut(1, 256, CV_8U, const_cast<std::uint8_t*>(level_table().data()));
    cv::Mat out;
    cv::LUT(grey, lut, out);
    return out;
}

cv::Mat hole_from_quad(const cv::Mat& grey) {
    require_grey(grey);
    std::array<std::uint8_t, 256> hole{};
    for (int v = 0; v < 256; ++v)
        hole[static_cast<std::size_t>(v)] = is_hole_level(quad_level(static_cast<std::uint8_t>(v))) ? 255 : 0;
    const cv::Mat lut(1, 256, CV_8U, hole.data());
    cv::Mat out;
    cv::LUT(grey, lut, out);
    return out;
}

namespace {

std::string lower_ext(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The not hidden files of `folder` with the extension `ext`, listed as the job holds the
// folder (held_folder::file_names).
std::vector<std::filesystem::path> files_with(const std::filesystem::path& folder, const char* ext) {
    std::vector<std::filesystem::path> out;
    for (const std::string& name : held_folder::file_names(folder)) {
        if (name.empty() || name.front() == '.' || lower_ext(name) != ext) continue;
        out.push_back(folder / name);
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> _mask_frame_index(const std::filesystem::path& file) {
    const std::string stem = file.stem().string();
    std::size_t end = stem.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
    // Too many digits for a frame number: no number at all.
    if (end - begin > 18) return std::nullopt;
    return std::stoll(stem.substr(begin, end - begin));
}

std::vector<std::filesystem::path> _list_sorted_mask_frames(
    const std::filesystem::path& masks_dir, const std::optional<std::pair<std::int64_t, std::int64_t>>& frame_range,
    std::int64_t start_frame) {
    std::vector<std::pair<std::int64_t, std::filesystem::path>> numbered;
    std::vector<std::filesystem::path> unnumbered;
    for (auto& p : files_with(masks_dir, ".png")) {
        if (auto n = _mask_frame_index(p)) {
            const std::int64_t index = frame_naming::to_array_index(*n, start_frame);
            if (frame_range && (index < frame_range->first || index > frame_range->second)) continue;
            numbered.emplace_back(*n, std::move(p));
        } else {
            unnumbered.push_back(std::move(p));
        }
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return natural_sort::natural_less(a.second.filename().string(), b.second.filename().string());
    });
    std::sort(unnumbered.begin(), unnumbered.end(), [](const auto& a, const auto& b) {
        return natural_sort::natural_less(a.filename().string(), b.filename().string());
    });
    std::vector<std::filesystem::path> out;
    out.reserve(numbered.size() + unnumbered.size());
    for (auto& [n, p] : numbered) out.push_back(std::move(p));
    for (auto& p : unnumbered) out.push_back(std::move(p));
    return out;
}

std::vector<std::filesystem::path> result_frames(const std::filesystem::path& folder) {
    auto frames = files_with(folder, ".exr");
    std::sort(frames.begin(), frames.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return frames;
}

}  // namespace tsy::void_mask_utils

// --- The run's two input movies ----------------------------------------------------------

namespace tsy::void_mask_utils {

namespace {

namespace fs = std::filesystem;


bool is_ldr_ext(const std::string& ext) { return ext == ".png" || ext == ".jpg" || ext == ".jpeg"; }

void run_ffmpeg(std::vector<std::string> args, const fs::path& target) {
    const std::string program = video_array_io::ffmpeg_program();
    args.insert(args.begin(), {program, "-nostdin", "-hide_banner", "-v", "error", "-y"});
    subprocess::RunResult r;
    const std::optional<std::int64_t> oom_kills_at_start = memory_budget::oom_kills();
    try {
        r = subprocess::run({.argv = std::move(args), .stdin_mode = subprocess::Stdio::null,
                             .stdout_mode = subprocess::Stdio::pipe, .stderr_mode = subprocess::Stdio::pipe,
                             .search_path = true});
    } catch (const std::exception& e) {
        throw Error("cannot run " + program + " to write " + target.string() + ": " + e.what());
    }
    if (r.exit_code != 0)
        throw Error(video_array_io::write_failure(program, r.exit_code, target, oom_kills_at_start, r.err));
}

// The encoder's options for frames of `size`: its threads held to what fits in the memory
// the process may take (libx264 left to itself starts one and a half threads a core, each
// with frames of its own in flight, and a memory group sized for the job cannot hold them).
// The movies are lossless, so the thread count changes no decoded frame. The RGB movies are
// encoded at x264's fastest preset: a lossless movie decodes to the same pixels at any
// preset, and the slower ones only make a smaller file (on an HD clip a plate's movie 14 %
// smaller, a mask's a tenth the size) for about twice the encoder's CPU, on the road every
// removal waits on before its first frame is filled. The fastest preset also holds less
// memory than the one the encoder's room is measured at.
std::vector<std::string> lossless_args(bool rgb_lossless, cv::Size size) {
    std::vector<std::string> args =
        rgb_lossless ? std::vector<std::string>{"-c:v", "libx264rgb", "-qp", "0", "-preset", "ultrafast", "-pix_fmt", "rgb24"}
                     : std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
    for (auto& a : road_fit::x264_thread_args(size.width, size.height)) args.push_back(a);
    return args;
}

// FFmpeg's options before the input for frames of `size`: the input's decoder and the
// filters held to the encoder's thread count. Left to itself each starts a thread a core
// of the machine, past the memory group's room and the pids limit's (where a thread the
// system refuses fails the encoder's opening). Decoding and converting do the same work
// on any number of threads, so no frame changes.
std::vector<std::string> input_thread_args(cv::Size size) {
    const std::string threads = std::to_string(road_fit::x264_threads(size.width, size.height));
    return {"-filter_threads", threads, "-threads", threads};
}

// A movie made of 8-bit BGR frames handed over one at a time, in order: each goes down a
// pipe straight into the encoder as it comes, so a long clip is never held whole, nothing
// is written to disk twice and the encoder works while the next frames are made. FFmpeg
// reads the same pixels as it would from PNG files of the frames, so the movie is the
// same byte for byte.
class PipedFrames {
public:
    // `expected` frames are to come; `progress` hears of each one handed over and of the
    // movie in place.
    PipedFrames(const fs::path& target, std::int64_t fps, bool rgb_lossless, std::size_t expected = 0,
                MovieProgress progress = {})
        : target_(target), fps_(fps), rgb_lossless_(rgb_lossless), expected_(expected), progress_(std::move(progress)) {
        if (fps <= 0) throw ValueError(fmt::format("cannot write {} at {} frames per second", target.string(), fps));
        (void)held_folder::HeldFolder::make(target.parent_path());
    }
    // ValueError (via `mismatch`) when a frame differs in size from the first.
    void add(const cv::Mat& bgr, const std::function<std::string(cv::Size first)>& mismatch) {
        // Grey frames of a lossless RGB movie go down the pipe as they are, a third of the
        // bytes: FFmpeg widens each level to the same three it would have been handed.
        if (bgr.channels() == 1 && rgb_lossless_ && (!writer_ || grey_)) {
            add_frame(bgr, /*grey=*/true, mismatch);
            return;
        }
        cv::cvtColor(bgr, rgb_, bgr.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
        add_rgb(rgb_, mismatch);
    }
    // ...a frame already in red-green-blue order, made so beside the others: the frames are
    // handed over one at a time, so whatever is done to one here is done in turn.
    void add_rgb(const cv::Mat& rgb, const std::function<std::string(cv::Size first)>& mismatch) {
        if (writer_ && grey_) throw std::logic_error("a colour frame handed to a movie of grey frames " + target_.string());
        add_frame(rgb, /*grey=*/false, mismatch);
    }
    // Waits for the encoder and puts the movie in place; what the progress raises once the
    // encoder is done leaves no movie.
    void finish() {
        if (!writer_) throw ValueError("no frames to write " + target_.string() + " from");
        writer_->finish([this] {
            if (progress_) progress_(total(), total());
        });
    }

private:
    void add_frame(const cv::Mat& frame, bool grey, const std::function<std::string(cv::Size first)>& mismatch) {
        if (!writer_) {
            // The first frame's size sizes the encoder.
            first_ = frame.size();
            grey_ = grey;
            std::vector<std::string> output = lossless_args(rgb_lossless_, first_);
            output.insert(output.end(), {"-r", std::to_string(fps_), "-f", "mp4"});
            writer_.emplace(target_, video_array_io::WriteOptions{.width = first_.width,
                                                                  .height = first_.height,
                                                                  .fps = static_cast<int>(fps_),
                                                                  .grey = grey,
                                                                  .input_args = input_thread_args(first_),
                                                                  .output_args = std::move(output)});
        } else if (frame.size() != first_) {
            throw ValueError(mismatch(first_));
        }
        writer_->write(frame);
        ++count_;
        // The frame is made and the encoder has taken the ones before it.
        if (progress_) progress_(2 * static_cast<std::int64_t>(count_) - 1, total());
    }

    std::int64_t total() const { return 2 * static_cast<std::int64_t>(std::max(expected_, count_)); }

    fs::path target_;
    std::int64_t fps_;
    bool rgb_lossless_;
    std::size_t expected_ = 0;
    MovieProgress progress_;
    std::optional<video_array_io::FrameWriter> writer_;
    cv::Mat rgb_;
    std::size_t count_ = 0;
    cv::Size first_;
    bool grey_ = false;  // the frames go to the encoder as grey levels
};

// The most workers that make a quad mask's frames for its movie.
constexpr int MOST_MASK_WORKERS = 3;

// make(i) for every frame of [0, total), handed on by finished(i) in frame order on the
// calling thread. After the first frame the rest are made on a pool beside the encoder,
// as many at once as `bytes_each` (what a frame in flight takes, asked once the first is
// made) lets the memory hold, no more than the pool's share of the cores when `packings`
// movies are packed side by side, and no more than `most_workers`; on the calling thread
// where `most_workers` is 1, or where a control group limits the tasks or the memory,
// whose room the encoder is sized to.
void frames_in_order(std::size_t total, int most_workers, int packings, const std::function<std::int64_t()>& bytes_each,
                     const std::function<void(std::size_t)>& make, const std::function<void(std::size_t)>& finished) {
    if (total == 0) return;
    make(0);
    const std::int64_t bytes = bytes_each();
    finished(0);
    if (total == 1) return;
    const bool limited = cpu_budget::task_room().has_value() || memory_budget::group_limit().has_value();
    // Each frame made waits for the encoder in its slot until it is handed on: a slot a
    // worker and two more, so that a frame is ready when the encoder takes one while every
    // worker makes the next. Packings that run side by side share the cores, and a pool of
    // every core for each would only hold twice the frames waiting, not feed its encoder
    // faster; so would two slots a worker (a 720p clip's packing held 20 MB more).
    const int workers = most_workers <= 1 || limited
                            ? 1
                            : std::clamp(cpu_budget::workers_within(cpu_budget::Kind::FRAME_RECODE, bytes, 2,
                                                                    static_cast<std::int64_t>(total) - 1) /
                                             std::max(1, packings),
                                         1, most_workers);
    if (workers <= 1) {
        for (std::size_t i = 1; i < total; ++i) {
            make(i);
            finished(i);
        }
        return;
    }
    worker_pool::WorkerPool pool(static_cast<std::size_t>(workers), "movie-frames",
                                 cpu_budget::pool_initializer(cpu_budget::Kind::FRAME_RECODE));
    worker_pool::run_in_order(pool, 1, total, static_cast<std::size_t>(workers) + 2, make, finished);
}

std::string size_mismatch(const fs::path& file, cv::Size size, cv::Size first) {
    return fmt::format("the plate frame {} is {}x{}, the first frame {}x{}", file.string(), size.width, size.height,
                       first.width, first.height);
}

// An 8-bit BGR picture of a plate frame file.
cv::Mat read_plate_frame(const fs::path& file) {
    cv::Mat img = still_reader::read_or_empty(file, cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR);
    if (img.empty()) throw ValueError("cannot read the plate frame " + file.string());
    if (img.depth() == CV_8U) return img;
    cv::Mat out;
    if (img.depth() == CV_16U)
        img.convertTo(out, CV_8U, 1.0 / 257.0);
    else
        img.convertTo(out, CV_8U, 255.0);  // float frames: 0..1, saturated beyond
    return out;
}

}  // namespace

cv::Mat cut_and_scale(const cv::Mat& img, const std::optional<PixelRect>& crop, const std::optional<FrameSize>& size,
                      int interpolation, const fs::path& file) {
    cv::Mat out = img;
    if (crop) {
        const cv::Rect r(static_cast<int>((*crop)[0]), static_cast<int>((*crop)[1]), static_cast<int>((*crop)[2]),
                         static_cast<int>((*crop)[3]));
        if (r.width <= 0 || r.height <= 0 || r.x < 0 || r.y < 0 || r.x + r.width > img.cols ||
            r.y + r.height > img.rows)
            throw ValueError(fmt::format("the crop ({}, {}, {}, {}) does not fit the {}x{} frame {}", r.x, r.y,
                                         r.width, r.height, img.cols, img.rows, file.string()));
        out = img(r);
    }
    if (size && (size->first != out.cols || size->second != out.rows)) {
        // The resize makes a picture of its own: copying it again would only cost a frame.
        cv::Mat scaled;
        cv::resize(out, scaled, cv::Size(static_cast<int>(size->first), static_cast<int>(size->second)), 0, 0,
                   interpolation);
        return scaled;
    }
    return out.clone();
}

namespace {

cv::Rect rect_px(const Rect& r, int w, int h) {
    const int x1 = std::clamp(static_cast<int>(std::floor(r[0] * w)), 0, w);
    const int y1 = std::clamp(static_cast<int>(std::floor(r[1] * h)), 0, h);
    const int x2 = std::clamp(static_cast<int>(std::ceil(r[2] * w)), 0, w);
    const int y2 = std::clamp(static_cast<int>(std::ceil(r[3] * h)), 0, h);
    return cv::Rect(x1, y1, std::max(0, x2 - x1), std::max(0, y2 - y1));
}

}  // namespace

std::vector<fs::path> _list_sorted_frames(const fs::path& folder) {
    std::vector<fs::path> ldr, exr;
    // Listed as the job holds the folder: a plate swapped for a link meanwhile never gives
    // its names in place of the plate's own.
    for (const std::string& name : held_folder::file_names(folder)) {
        if (name.empty() || name.front() == '.') continue;
        const std::string ext = lower_ext(name);
        if (is_ldr_ext(ext)) ldr.push_back(folder / name);
        else if (ext == ".exr") exr.push_back(folder / name);
    }
    std::vector<fs::path>& files = ldr.empty() ? exr : ldr;
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        const auto na = _mask_frame_index(a), nb = _mask_frame_index(b);
        if (na && nb && *na != *nb) return *na < *nb;
        if (na.has_value() != nb.has_value()) return na.has_value();
        return natural_sort::natural_less(a.filename().string(), b.filename().string());
    });
    return files;
}

void build_plate_mp4_from_video(const fs::path& source, const fs::path& target, const PlateFromVideoOptions& o) {
    if (o.fps <= 0) throw ValueError(fmt::format("cannot write {} at {} frames per second", target.string(), o.fps));
    // FFmpeg writes in a private folder held in the target's folder, never by the target's path.
    held_folder::StagingFolder movie(held_folder::HeldFolder::make(target.parent_path()), target.filename().string());
    // The movie's frame size sizes the encoder; an unknown size counts as UHD.
    cv::Size size(3840, 2160);
    try {
        const Json probed = ffmpeg_tools::probe_video(source);
        if (probed.value("width", 0) > 0 && probed.value("height", 0) > 0)
            size = cv::Size(probed["width"].get<int>(), probed["height"].get<int>());
    } catch (const Error&) {
    }
    std::vector<std::string> args = input_thread_args(size);
    for (auto& a : ffmpeg_tools::movie_input_args(source)) args.push_back(a);
    std::string filter;
    if (o.frame_range)
        filter = fmt::format("select='between(n\\,{}\\,{})',", o.frame_range->first, o.frame_range->second);
    filter += fmt::format("setpts=N/({}*TB)", o.fps);
    args.insert(args.end(), {"-vf", filter, "-an"});
    for (auto& a : lossless_args(true, size)) args.push_back(a);
    args.insert(args.end(), {"-r", std::to_string(o.fps), "-f", "mp4", movie.child_path().string()});
    run_ffmpeg(std::move(args), target);
    movie.publish();
}

void build_plate_mp4_from_frames(const fs::path& folder, const fs::path& target, const PlateFromFramesOptions& o) {
    if (o.frame_paths.empty()) throw ValueError("no plate frames in " + folder.string() + " for " + target.string());
    PipedFrames movie(target, o.fps, o.rgb_lossless, o.frame_paths.size(), o.on_progress);
    // Frame i, cut and scaled; slot i holds it until it is handed on, in order.
    std::vector<cv::Mat> frames(o.frame_paths.size());
    frames_in_order(
        frames.size(), /*most_workers=*/std::numeric_limits<int>::max(), o.packings,
        [&] { return static_cast<std::int64_t>(frames[0].total() * frames[0].elemSize()); },
        [&](std::size_t i) {
            const fs::path& file = o.frame_paths[i];
            // A frame neither cut nor resized is handed on as it was decoded, not copied.
            cv::Mat frame = read_plate_frame(file);
            frames[i] = o.crop_box || o.target_size
                            ? cut_and_scale(frame, o.crop_box, o.target_size, cv::INTER_AREA, file)
                            : std::move(frame);
            // Turned to the encoder's channel order here, beside the other frames, so that
            // the one thread feeding the encoder only hands frames over.
            cv::cvtColor(frames[i], frames[i], cv::COLOR_BGR2RGB);
        },
        [&](std::size_t i) {
            const fs::path& file = o.frame_paths[i];
            const cv::Size size = frames[i].size();
            movie.add_rgb(frames[i], [&](cv::Size first) { return size_mismatch(file, size, first); });
            frames[i].release();
        });
    movie.finish();
}

cv::Mat grow_halo(const cv::Mat& binary, std::int64_t px, const std::string& what) {
    if (px < 0) throw ValueError(what + " must be 0 or more, not " + std::to_string(px));
    cv::Mat set = binary != 0;
    if (px == 0 || set.empty()) return set;
    // No pixel lies farther from another than the diagonal.
    const auto reach = static_cast<std::int64_t>(std::ceil(std::hypot(set.cols, set.rows)));
    const int r = static_cast<int>(std::min(px, reach));
    // Up to this width the kernel is cheap, and gives the halo exactly as it always has.
    constexpr int KERNEL_MAX_PX = 32;
    cv::Mat out;
    if (r <= KERNEL_MAX_PX) {
        cv::dilate(set, out, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
        return out;
    }
    if (cv::countNonZero(set) == 0) return set;
    cv::Mat dist;
    cv::distanceTransform(set == 0, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    // Half a pixel of slack: the kernel's rows are rounded to whole pixels.
    return dist <= static_cast<float>(r) + 0.5f;
}

cv::Mat quadmask_levels(const cv::Mat& removal, const std::vector<Rect>& rects, std::int64_t dilate_px) {
    cv::Mat remove = removal > 127;
    cv::Mat affected = cv::Mat::zeros(remove.size(), CV_8UC1);
    if (!rects.empty()) {
        for (const auto& r : rects) {
            const cv::Rect px = rect_px(r, remove.cols, remove.rows);
            if (px.area() > 0) affected(px).setTo(255);
        }
    } else if (dilate_px != 0) {
        affected = grow_halo(remove, dilate_px, "dilate_px");
        affected.setTo(0, remove);
    }
    cv::Mat quad(remove.size(), CV_8UC1, cv::Scalar(QUAD_KEEP));
    quad.setTo(QUAD_AFFECTED, affected);
    quad.setTo(QUAD_REMOVE, remove);
    cv::Mat both = remove & affected;
    quad.setTo(QUAD_OVERLAP, both);
    return quad;
}

cv::Mat snap_to_grid(const cv::Mat& quad, std::int64_t block) {
    cv::Mat out = quad.clone();
    if (block <= 1 || quad.empty()) return out;
    // A block past the frame's sides is one cell over the whole frame.
    const int b = static_cast<int>(std::min<std::int64_t>(block, std::max(quad.cols, quad.rows)));
    if (quad.type() != CV_8UC1) {
        for (int y = 0; y < quad.rows; y += b)
            for (int x = 0; x < quad.cols; x += b) {
                const cv::Rect cell(x, y, std::min(b, quad.cols - x), std::min(b, quad.rows - y));
                double lo = 0;
                cv::minMaxLoc(quad(cell), &lo);
                if (lo < QUAD_KEEP) out(cell).setTo(QUAD_AFFECTED, quad(cell) == QUAD_KEEP);
            }
        return out;
    }
    const int cells = (quad.cols + b - 1) / b;
    // A band of whole-block rows at a time: the lowest level of each column over the band,
    // then of each block over its columns. Cell by cell, the many small calls cost more
    // than the pixels they look at.
    std::vector<std::uint8_t> lowest(static_cast<std::size_t>(quad.cols));
    std::vector<char> touched(static_cast<std::size_t>(cells));
    for (int y = 0; y < quad.rows; y += b) {
        const int end = std::min(quad.rows, y + b);
        std::memcpy(lowest.data(), quad.ptr(y), lowest.size());
        for (int r = y + 1; r < end; ++r) {
            const std::uint8_t* row = quad.ptr(r);
            for (int x = 0; x < quad.cols; ++x) lowest[x] = std::min(lowest[x], row[x]);
        }
        bool any = false;
        for (int c = 0; c < cells; ++c) {
            const int x0 = c * b, x1 = std::min(quad.cols, x0 + b);
            touched[c] = *std::min_element(lowest.begin() + x0, lowest.begin() + x1) < QUAD_KEEP;
            any = any || touched[c];
        }
        if (!any) continue;
        for (int r = y; r < end; ++r) {
            std::uint8_t* row = out.ptr(r);
            for (int c = 0; c < cells; ++c) {
                if (!touched[c]) continue;
                for (int x = c * b, x1 = std::min(quad.cols, x + b); x < x1; ++x)
                    if (row[x] == QUAD_KEEP) row[x] = QUAD_AFFECTED;
            }
        }
    }
    return out;
}

void build_quadmask_mp4_from_sam3_masks(const fs::path& masks_dir, const fs::path& target, const QuadmaskOptions& o) {
    if (o.mask_frames.empty()) throw ValueError("no mask frames in " + masks_dir.string() + " for " + target.string());
    static const std::vector<Rect> none;
    PipedFrames movie(target, o.fps, /*rgb_lossless=*/true, o.mask_frames.size(), o.on_progress);
    // Frame i's quad levels; slot i holds them until they are handed on, in order.
    const std::size_t total = o.mask_frames.size();
    std::vector<cv::Mat> quads(total);
    std::vector<char> removes(total, 0);
    std::int64_t mask_pixels = 0;
    auto make = [&](std::size_t i) {
        const fs::path& file = o.mask_frames[i];
        cv::Mat mask = still_reader::read_or_empty(file, cv::IMREAD_GRAYSCALE);
        if (mask.empty()) throw ValueError("cannot read the mask frame " + file.string());
        if (i == 0) mask_pixels = static_cast<std::int64_t>(mask.total());
        cv::Mat removal = mask > 127;
        if (o.removal_mask) {
            removal = o.removal_mask(file, removal);
            if (removal.size() != mask.size() || removal.type() != CV_8UC1)
                throw ValueError("the removal region of " + file.string() + " does not match its mask");
        }
        const std::vector<Rect>* rects = &none;
        if (o.effect_rects_per_frame && i < o.effect_rects_per_frame->size())
            rects = &(*o.effect_rects_per_frame)[i];
        else if (o.effect_rects_norm)
            rects = &*o.effect_rects_norm;
        cv::Mat quad = quadmask_levels(removal, *rects, o.dilate_px);
        if (o.crop_box || o.target_size) quad = cut_and_scale(quad, o.crop_box, o.target_size, cv::INTER_NEAREST, file);
        quads[i] = snap_to_grid(quad, o.grid_block);
        removes[i] = cv::countNonZero((quads[i] == QUAD_REMOVE) | (quads[i] == QUAD_OVERLAP)) > 0;
    };
    bool any_removed = false;
    auto finished = [&](std::size_t i) {
        const fs::path& file = o.mask_frames[i];
        movie.add(quads[i], [&](cv::Size) { return "the mask frame " + file.string() + " differs in size from the first"; });
        quads[i].release();
        any_removed = any_removed || removes[i];
    };
    // A layer's own removal region (a grown edge) is read through its reader, which is
    // read one frame at a time; the masks alone go over a few workers. A mask frame in
    // flight holds its mask, its levels and their copies, about eight times its pixels,
    // and a few workers make masks faster than their encoder takes them (it waits on
    // widening each grey level to colour, on one thread): a worker more would only hold
    // frames waiting for it.
    frames_in_order(
        total, /*most_workers=*/o.removal_mask ? 1 : MOST_MASK_WORKERS, o.packings,
        [&] { return mask_pixels * 8; }, make, finished);
    if (!any_removed) {
        std::string where = "the frame";
        if (o.crop_box)
            where = fmt::format("the crop ({}, {}, {}, {})", (*o.crop_box)[0], (*o.crop_box)[1], (*o.crop_box)[2],
                                (*o.crop_box)[3]);
        throw NothingToRemove(fmt::format("none of the {} mask frame(s) in {} has a pixel to remove inside {}",
                                          o.mask_frames.size(), masks_dir.string(), where));
    }
    movie.finish();
}

namespace {

// Any decoded frame as 8-bit BGR: floats read as 0..1, 16 bits scaled down, grey widened,
// alpha dropped.
cv::Mat as_bgr8(const cv::Mat& in) {
    cv::Mat m = in;
    if (m.depth() == CV_32F || m.depth() == CV_64F) {
        m.convertTo(m, CV_8U, 255.0);
    } else if (m.depth() == CV_16U) {
        m.convertTo(m, CV_8U, 1.0 / 257.0);
    } else if (m.depth() != CV_8U) {
        m.convertTo(m, CV_8U);
    }
    if (m.channels() == 1) cv::cvtColor(m, m, cv::COLOR_GRAY2BGR);
    else if (m.channels() == 4) cv::cvtColor(m, m, cv::COLOR_BGRA2BGR);
    return m;
}

// The size of a plate frame from its header, where its decode gives the picture the
// header declares (PNG, JPEG read without turning it); none for other frames.
std::optional<cv::Size> whole_plate_size(const std::filesystem::path& file) {
    const auto d = still_header::check(file);
    if (!d || (d->format != "PNG" && d->format != "JPEG") || d->width <= 0 || d->height <= 0) return std::nullopt;
    return cv::Size(static_cast<int>(d->width), static_cast<int>(d->height));
}

// Whether the file is an EXR whose picture fills its display window.
bool fills_display_window(const std::filesystem::path& file) {
    if (dir_scan::lower_extension_of(file.filename().string()) != ".exr") return false;
    const auto windows = plate_stills::exr_windows(file);
    return windows && windows->data == windows->display;
}

// An EXR whose picture fills its display window, read whole by OpenEXR: the image
// library's reader gives the same floats a scanline at a time, at several times the cost.
// None for any other EXR (or one of another channel layout), which the image library
// reads as before.
std::optional<cv::Mat> whole_window_exr(const std::filesystem::path& file) {
    if (!fills_display_window(file)) return std::nullopt;
    try {
        cv::Mat picture = still_reader::read_plate(file);
        if (picture.channels() == 3) return picture;
    } catch (const std::exception&) {
        // The image library's reader says what is wrong with it.
    }
    return std::nullopt;
}

// A plain float EXR whose picture fills its display window, straight into 8-bit BGR as
// as_bgr8 converts its floats, a few lines at a time: a worker making previews then holds
// a frame's bytes, not four times as many in floats. None for any other file.
std::optional<cv::Mat> whole_window_exr_bgr8(const std::filesystem::path& file) {
    if (!fills_display_window(file)) return std::nullopt;
    try {
        const still_header::Still still(file);
        if (!still_header::check(still)) return std::nullopt;
        return plate_codecs::read_plain_exr_8bit(still);
    } catch (const std::exception&) {
        // Read again below, where what is wrong with it is told.
    }
    return std::nullopt;
}

cv::Mat read_any(const std::filesystem::path& file, const char* what) {
    if (std::optional<cv::Mat> bgr8 = whole_window_exr_bgr8(file); bgr8 && !bgr8->empty()) return std::move(*bgr8);
    if (std::optional<cv::Mat> exr = whole_window_exr(file); exr && !exr->empty()) return as_bgr8(*exr);
    cv::Mat m = still_reader::read_or_empty(file, cv::IMREAD_UNCHANGED | cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR);
    if (m.empty()) throw ValueError(std::string("cannot read the ") + what + " " + file.string());
    return as_bgr8(m);
}

}  // namespace

namespace {

// One frame's preview: the plate frame with the delivered patch in place (the delivered
// frame alone, scaled to the plate, when it covers the whole plate), written under the
// delivered frame's name with ".jpg", left to the system to flush (the run flushes its
// previews in one batch before its record). Answers the bytes of the frame written.
std::int64_t write_preview_of(const std::filesystem::path& patch_file, const std::filesystem::path& plate_file,
                              const std::filesystem::path& preview_dir, const std::optional<PixelRect>& crop_box) {
    auto write_preview = [&](const cv::Mat& frame) {
        std::filesystem::path target = preview_dir / patch_file.filename();
        target.replace_extension(".jpg");
        std::vector<uchar> bytes;
        bool encoded = false;
        try {
            encoded = !frame.empty() && image_codecs::encode(".jpg", frame, bytes);
        } catch (const cv::Exception&) {
        }
        if (!encoded) throw ValueError("cannot write the preview frame " + target.string());
        try {
            const held_folder::HeldFolder folder = held_folder::HeldFolder::open(preview_dir);
            folder.write_bytes(target.filename().string(),
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               /*durable=*/false);
            // Its data starts out to the disk now: the run's flush of its previews at the end
            // then finds them written or on their way. It makes nothing durable by itself.
            durable::start_writing(folder, target.filename().string());
        } catch (const std::exception& e) {
            throw ValueError("cannot write the preview frame " + target.string() + ": " + e.what());
        }
        return static_cast<std::int64_t>(frame.total() * frame.elemSize());
    };
    cv::Mat frame;
    cv::Mat patch;
    if (const auto size = crop_box ? std::nullopt : whole_plate_size(plate_file)) {
        // The delivered frame covers the whole plate: the preview is the delivered
        // frame at the plate's size, and the plate's pixels need no decoding.
        patch = read_any(patch_file, "delivered frame");
        if (patch.size() == *size) frame = patch;
        else cv::resize(patch, frame, *size, 0, 0, cv::INTER_AREA);
        return write_preview(frame);
    }
    frame = read_any(plate_file, "plate frame");
    patch = read_any(patch_file, "delivered frame");
    cv::Rect where(0, 0, frame.cols, frame.rows);
    if (crop_box) {
        const auto& b = *crop_box;
        where = cv::Rect(static_cast<int>(b[0]), static_cast<int>(b[1]), static_cast<int>(b[2]),
                         static_cast<int>(b[3])) &
                cv::Rect(0, 0, frame.cols, frame.rows);
    }
    if (where.area() > 0) {
        if (patch.size() != where.size()) cv::resize(patch, patch, where.size(), 0, 0, cv::INTER_AREA);
        patch.copyTo(frame(where));
    }
    return write_preview(frame);
}

// The plate frame a delivered frame of disk number n goes over, or none past the plate.
const std::filesystem::path* plate_frame_of(const std::vector<std::filesystem::path>& plate,
                                            const PreviewOptions& o, std::int64_t n) {
    const std::int64_t index = n - o.start_frame;
    if (index < 0 || index >= static_cast<std::int64_t>(plate.size())) return nullptr;
    return &plate[static_cast<std::size_t>(index)];
}

// What tells one written file from another put in its place: a file renamed over it is
// another inode, one rewritten in place another size or time.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The bytes a frame takes in 8-bit BGR, from the header of a PNG or JPEG of it; a 4K
// frame's when the header says nothing.
std::int64_t frame_bytes_of(const std::filesystem::path& still) {
    std::optional<cv::Size> size;
    try {
        size = whole_plate_size(still);
    } catch (const std::exception&) {
    }
    const cv::Size s = size.value_or(cv::Size(3840, 2160));
    return static_cast<std::int64_t>(s.width) * s.height * 3;
}

}  // namespace

std::int64_t publish_preview(const std::filesystem::path& plate_dir, const std::filesystem::path& delivery_dir,
                             const std::filesystem::path& preview_dir, const PreviewOptions& o) {
    const std::vector<std::filesystem::path> delivered = result_frames(delivery_dir);
    const std::vector<std::filesystem::path> plate = _list_sorted_frames(plate_dir);
    const std::int64_t total = std::max<std::int64_t>(0, o.last - o.first + 1);
    if (static_cast<std::int64_t>(delivered.size()) < total)
        throw ValueError(fmt::format("{} holds {} delivered frame(s), not the {} of frames {} to {}",
                                     delivery_dir.string(), delivered.size(), total, o.first, o.last));
    (void)held_folder::HeldFolder::make(preview_dir);
    if (o.on_progress) o.on_progress(0, total);
    // Each frame's preview is its own: they are made on a pool of recode workers and
    // reported in frame order. The plate's size, known from the first frame, bounds how
    // many frames are held at once.
    std::int64_t frame_bytes = 0;
    auto make = [&](std::size_t at) {
        const std::int64_t n = o.first + static_cast<std::int64_t>(at);
        const std::filesystem::path* plate_file = plate_frame_of(plate, o, n);
        if (!plate_file)
            throw ValueError(fmt::format("the plate folder {} has no frame {}", plate_dir.string(), n));
        if (o.ahead && o.ahead->made(delivered[at], *plate_file)) return;
        const std::int64_t bytes = write_preview_of(delivered[at], *plate_file, preview_dir, o.crop_box);
        if (at == 0) frame_bytes = bytes;
    };
    // should_cancel is asked on this thread only; the workers read what it last answered.
    std::atomic<bool> stopping{o.should_cancel && o.should_cancel()};
    std::int64_t done = 0;
    auto finished = [&](std::size_t) {
        ++done;
        if (o.on_progress) o.on_progress(done, total);
        if (o.should_cancel && o.should_cancel()) stopping = true;
    };
    if (total == 0 || stopping) return done;
    make(0);
    finished(0);
    if (total == 1 || stopping) return done;
    if (frame_bytes == 0) {
        // The first preview was made ahead: its own header tells its size.
        std::filesystem::path first_preview = preview_dir / delivered[0].filename();
        first_preview.replace_extension(".jpg");
        frame_bytes = frame_bytes_of(first_preview);
    }
    // The plate frame, the delivered frame and its scaled copy are held while one is made.
    const int workers = cpu_budget::workers_within(cpu_budget::Kind::FRAME_RECODE, 3 * frame_bytes, 2, total - 1);
    std::optional<worker_pool::WorkerPool> pool;
    try {
        pool.emplace(static_cast<std::size_t>(workers), "preview",
                     cpu_budget::pool_initializer(cpu_budget::Kind::FRAME_RECODE));
    } catch (const RuzevuzidError&) {
        // Not one worker could start (a pids limit): the previews are made on this thread.
        for (std::size_t at = 1; at < static_cast<std::size_t>(total) && !stopping; ++at) {
            make(at);
            finished(at);
        }
        return done;
    }
    worker_pool::run_in_order(*pool, 1, static_cast<std::size_t>(total), 2 * static_cast<std::size_t>(workers), make,
                              finished, [&stopping] { return stopping.load(); });
    return done;
}

// --- Previews made while the engine delivers -----------------------------------------------

struct PreviewAhead::Impl {
    std::filesystem::path plate_dir, delivery_dir, preview_dir;
    PreviewOptions options;
    std::function<std::string(std::int64_t)> delivered_name;

    struct Made {
        std::filesystem::path plate;
        FileId id;
    };
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<std::filesystem::path, Made> made;  // by delivered file
    std::thread thread;

    // How often a frame not yet delivered is looked for.
    static constexpr auto LOOK_EVERY = std::chrono::milliseconds(15);

    bool stop_asked() {
        std::lock_guard hold(mutex);
        return stopping;
    }

    // Waits a moment for more frames to be delivered; false once a stop is asked.
    bool pause() {
        std::unique_lock hold(mutex);
        return !wake.wait_for(hold, LOOK_EVERY, [&] { return stopping; });
    }

    void make_one(const std::filesystem::path& file, const std::filesystem::path& plate_file) {
        try {
            // Read between two looks at the file: a file replaced meanwhile is not counted.
            const std::optional<FileId> before = file_id(file);
            if (!before) return;
            write_preview_of(file, plate_file, preview_dir, options.crop_box);
            if (file_id(file) != before) return;
            std::lock_guard hold(mutex);
            made[file] = Made{plate_file, *before};
        } catch (const std::exception&) {
            // Made again at the end, where its failure is told.
        }
    }

    void run() {
        try {
            const PreviewOptions& o = options;
            const std::int64_t total = std::max<std::int64_t>(0, o.last - o.first + 1);
            if (total == 0) return;
            const std::vector<std::filesystem::path> plate = _list_sorted_frames(plate_dir);
            (void)held_folder::HeldFolder::make(preview_dir);
            const std::int64_t frame_bytes = frame_bytes_of(plate.empty() ? std::filesystem::path() : plate.front());
            const int workers =
                cpu_budget::workers_within(cpu_budget::Kind::FRAME_RECODE, 3 * frame_bytes, 2, total);
            const std::function<void()> kind = cpu_budget::pool_initializer(cpu_budget::Kind::FRAME_RECODE);
            // The lowest priority: these threads take only the cores left idle. But one of
            // them keeps the run's own: on a machine busy with other work no core is ever
            // idle, and the previews would all wait for the end of the pass (then for the
            // last window's writes), where they are the run's last step.
            auto started = std::make_shared<std::atomic<int>>(0);
            worker_pool::WorkerPool pool(static_cast<std::size_t>(workers), "preview-ahead", [kind, started] {
                if (kind) kind();
                if (started->fetch_add(1) > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            });
            std::deque<worker_pool::Future<void>> in_flight;
            const std::size_t most = 2 * static_cast<std::size_t>(workers);
            // The frames still to be previewed, oldest first. The engine's writers do not
            // deliver in order (the last frames of a window may come before the middle
            // ones), so each look takes every frame that is there.
            std::vector<std::int64_t> waiting;
            for (std::int64_t n = o.first; n <= o.last && plate_frame_of(plate, o, n); ++n) waiting.push_back(n);
            while (!waiting.empty() && !stop_asked()) {
                std::vector<std::int64_t> still;
                for (const std::int64_t n : waiting) {
                    const std::filesystem::path file = delivery_dir / delivered_name(n);
                    if (stop_asked() || !file_id(file)) {
                        still.push_back(n);
                        continue;
                    }
                    while (in_flight.size() >= most) {
                        in_flight.front().wait();
                        in_flight.pop_front();
                    }
                    in_flight.push_back(pool.submit(
                        [this, file, plate_file = *plate_frame_of(plate, o, n)] { make_one(file, plate_file); }));
                }
                waiting = std::move(still);
                if (!waiting.empty() && !pause()) break;
            }
            // Asked to stop: what has not begun is dropped, the rest finished.
            if (stop_asked())
                for (auto& f : in_flight) f.cancel();
            for (auto& f : in_flight) {
                try {
                    f.wait();
                } catch (const std::exception&) {
                }
            }
            pool.shutdown();
        } catch (const std::exception&) {
            // Whatever was not made here is made at the end.
        }
    }
};

PreviewAhead::PreviewAhead(std::filesystem::path plate_dir, std::filesystem::path delivery_dir,
                           std::filesystem::path preview_dir, PreviewOptions options,
                           std::function<std::string(std::int64_t)> delivered_name)
    : impl_(std::make_unique<Impl>()) {
    impl_->plate_dir = std::move(plate_dir);
    impl_->delivery_dir = std::move(delivery_dir);
    impl_->preview_dir = std::move(preview_dir);
    options.on_progress = nullptr;
    options.should_cancel = nullptr;
    options.ahead = nullptr;
    impl_->options = std::move(options);
    impl_->delivered_name = std::move(delivered_name);
    if (cpu_budget::task_room() || memory_budget::group_limit()) return;
    impl_->thread = std::thread([impl = impl_.get()] {
        ::pthread_setname_np(::pthread_self(), "preview-ahead");
        impl->run();
    });
}

PreviewAhead::~PreviewAhead() { stop(); }

void PreviewAhead::stop() {
    {
        std::lock_guard hold(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool PreviewAhead::made(const std::filesystem::path& delivered, const std::filesystem::path& plate) const {
    std::optional<Impl::Made> m;
    {
        std::lock_guard hold(impl_->mutex);
        const auto it = impl_->made.find(delivered);
        if (it == impl_->made.end()) return false;
        m = it->second;
    }
    return m->plate == plate && file_id(delivered) == m->id;
}

std::int64_t PreviewAhead::count() const {
    std::lock_guard hold(impl_->mutex);
    return static_cast<std::int64_t>(impl_->made.size());
}

}  // namespace tsy::void_mask_utils
