#include "backend/base/clip/jpeg_proxy.h"

#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/image_codecs.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/clip/win_safe_files.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/natural_sort.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/memory_budget.h"

namespace fs = std::filesystem;

namespace tsy::jpeg_proxy {

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.jpeg_proxy");
    return logger;
}

bool cancelled(const std::atomic<bool>* event) { return event != nullptr && event->load(); }

void report(const ProgressFn& fn, std::int64_t current, std::int64_t total) {
    if (fn) fn(current, total);
}

bool is_bare_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Frame files directly in a folder, hidden and staging names left out (regular files, links
// followed), natural order.
std::vector<std::string> listed_frames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (dir_scan::is_hidden_or_staging(name) || !dir_scan::is_frame_name(name)) continue;
        std::error_code tec;
        if (!it->is_regular_file(tec) || tec) continue;
        names.push_back(std::move(name));
    }
    return natural_sort::natsorted(std::move(names));
}

std::optional<fs::file_time_type> mtime(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

// The target is current when it exists and is not older than what it was made from.
bool up_to_date(const fs::path& target, const fs::path& from) {
    auto t = mtime(target);
    if (!t) return false;
    auto f = mtime(from);
    return f && *t >= *f;
}

double srgb_encode(double v) {
    if (!(v > 0.0)) return 0.0;  // NaN and negatives
    if (v >= 1.0) return 1.0;
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// The 8-bit display code of a float sample: round(255 * transfer(v)), NaN and negatives 0,
// 1 and above 255. The code only grows with the sample, so it is found from the smallest
// float of each code (255 thresholds, searched once over the floats' bit patterns, which
// order the non-negative floats as their values do) instead of a power per sample; the
// codes are those the transfer itself gives, for every float.
class FloatCodes {
public:
    explicit FloatCodes(bool srgb) : srgb_(srgb) {
        for (int k = 1; k <= 255; ++k) {
            std::uint32_t lo = 0, hi = ONE;
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (code(of_bits(mid)) >= k) hi = mid;
                else lo = mid + 1;
            }
            threshold_[k] = of_bits(lo);
        }
        threshold_[0] = 0.0f;
        // Each slice of 2^16 bit patterns below 1 starts at the code of its smallest float.
        for (std::uint32_t b = 0; b < SLICES; ++b) start_[b] = static_cast<std::uint8_t>(code(of_bits(b << 16)));
    }

    // What the transfer gives, one power per call.
    int code(float sample) const {
        const double v = sample;
        const double c = srgb_ ? srgb_encode(v) : (std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0));
        return static_cast<int>(std::round(c * 255.0));
    }

    std::uint8_t operator()(float v) const {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        if (bits >= ONE) return bits & 0x80000000u ? 0 : (bits > 0x7F800000u ? 0 : 255);  // negative, NaN, 1 and above
        int c = start_[bits >> 16];
        while (c < 255 && v >= threshold_[c + 1]) ++c;
        return static_cast<std::uint8_t>(c);
    }

private:
    static constexpr std::uint32_t ONE = 0x3F800000u;  // the bits of 1.0f
    static constexpr std::uint32_t SLICES = (ONE >> 16) + 1;
    static float of_bits(std::uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    bool srgb_;
    float threshold_[256];
    std::uint8_t start_[SLICES];
};

// Float samples (any channel count) to their 8-bit codes.
cv::Mat float_codes(const cv::Mat& img, bool srgb) {
    static const FloatCodes srgb_codes(true), linear_codes(false);
    const FloatCodes& codes = srgb ? srgb_codes : linear_codes;
    cv::Mat out(img.size(), CV_MAKETYPE(CV_8U, img.channels()));
    const int row_values = img.cols * img.channels();
    for (int y = 0; y < img.rows; ++y) {
        const float* in = img.ptr<float>(y);
        std::uint8_t* o = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < row_values; ++x) o[x] = codes(in[x]);
    }
    return out;
}

// Any decoded still to 8-bit BGR.
cv::Mat to_master_pixels(const cv::Mat& in, const import_recipe::ImportRecipe& recipe) {
    cv::Mat img = in;
    // Channels first: the alpha of a plate is not part of the picture the engines read.
    if (img.channels() == 2) {
        cv::Mat planes[2];
        cv::split(img, planes);
        img = planes[0];
    } else if (img.channels() == 4) {
        cv::Mat bgr;
        cv::cvtColor(img, bgr, cv::COLOR_BGRA2BGR);
        img = bgr;
    } else if (img.channels() > 4) {
        std::vector<cv::Mat> planes;
        cv::split(img, planes);
        planes.resize(3);
        cv::merge(planes, img);
    }
    cv::Mat out;
    switch (img.depth()) {
        case CV_8U:
            out = img;
            break;
        case CV_8S:
            img.convertTo(out, CV_8U, 1.0, 128.0);
            break;
        case CV_16U:
        case CV_16S:
            img.convertTo(out, CV_8U, 1.0 / 257.0);
            break;
        case CV_32S:
            img.convertTo(out, CV_8U, 1.0 / 16843009.0);
            break;
        case CV_32F:
            out = float_codes(img, recipe.float_transfer == import_recipe::TRANSFER_SRGB);
            break;
        default: {  // other floats
            cv::Mat f;
            img.convertTo(f, CV_64F);
            const bool srgb = recipe.float_transfer == import_recipe::TRANSFER_SRGB;
            // One value per element: over the interleaved channels a multi-channel image
            // would be walked only for its first rows x cols values.
            cv::Mat values = f.reshape(1);
            values.forEach<double>([&](double& v, const int*) {
                double c = srgb ? srgb_encode(v) : (std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0));
                v = std::round(c * 255.0);
            });
            f.convertTo(out, CV_8U);
            break;
        }
    }
    if (out.channels() == 1) {
        cv::Mat bgr;
        cv::cvtColor(out, bgr, cv::COLOR_GRAY2BGR);
        out = bgr;
    }
    return out;
}

using held_folder::HeldFolder;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Puts `bytes` under `name` in the held folder: staged under a name of this writer's own
// (detail::staging_name), which carries neither a frame number nor a frame extension, so no
// reader of the folder ever takes a staged or abandoned frame for a frame. The staging file
// is made exclusively in the held folder, never through a link at its name, flushed, and
// renamed onto its name in the same folder under the fence; the folder is flushed then,
// unless the caller flushes it once for a batch (flush_folder false) before it says the
// batch is made: a name lost to a cut before that is a frame made again.
void write_staged(const HeldFolder& folder, const std::string& name, const std::vector<uchar>& bytes,
                  bool flush_folder = true) {
    const fs::path target = folder.path() / name;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
        tmp = detail::staging_name(atomic_io::detail::next_counter());
        fd = ::openat(folder.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            throw fs::filesystem_error("cannot stage image", folder.path() / tmp, last_error());
    }
    if (fd < 0)
        throw fs::filesystem_error("cannot stage image", folder.path() / tmp,
                                   std::make_error_code(std::errc::file_exists));
    try {
        try {
            // The system's words for a failed write (a full disk says so).
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw fs::filesystem_error("cannot write image", target, n < 0 ? last_error()
                                                                                    : std::make_error_code(std::errc::io_error));
                at += static_cast<std::size_t>(n);
            }
            tsy::durable::flush_file(fd, folder.path() / tmp);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throw fs::filesystem_error("cannot write image", target, last_error());
        publish_fence::check(target);
        if (::renameat(folder.fd(), tmp.c_str(), folder.fd(), name.c_str()) != 0)
            throw fs::filesystem_error("cannot replace file", target, folder.path() / tmp, last_error());
    } catch (...) {
        ::unlinkat(folder.fd(), tmp.c_str(), 0);
        throw;
    }
    if (flush_folder) tsy::durable::flush_folder(folder.fd(), folder.path());
}

// The frame is encoded in memory and written under `name` in the held folder (write_staged),
// the folder left to be flushed once for the frames of a run.
void write_image(const HeldFolder& folder, const std::string& name, const cv::Mat& img, const std::vector<int>& params) {
    const fs::path target = folder.path() / name;
    std::vector<uchar> bytes;
    bool ok = false;
    try {
        ok = image_codecs::encode(target.extension().string(), img, bytes, params);
    } catch (const cv::Exception& e) {
        throw fs::filesystem_error("cannot write image: " + std::string(e.what()), target,
                                   std::make_error_code(std::errc::io_error));
    }
    if (!ok) throw fs::filesystem_error("cannot write image", target, std::make_error_code(std::errc::io_error));
    write_staged(folder, name, bytes, /*flush_folder=*/false);
}

// The frame folders of a clip are written, cleared and swept only when they lie inside the
// clip root with no link on the way: a received project may have a link planted there.
void guard_folders(const fs::path& clip_root, std::initializer_list<const fs::path*> folders) {
    if (clip_root.empty()) return;
    for (const fs::path* folder : folders) {
        if (folder == nullptr || folder->empty()) continue;
        clip_guard::checked(clip_root, *folder, "frame import");
    }
}

// A frame folder held for the length of a call, made when missing: from the clip root one
// name at a time, none followed when it is a link (without a clip root, the caller's own
// folder as its path leads). It is pinned as well, so that what is written into it by path
// (its records and markers) reaches the folder held, even when its name is swapped for a
// link meanwhile. Answers a descriptor of its own of the folder pinned.
HeldFolder hold_frames(const fs::path& clip_root, const fs::path& folder, std::vector<held_folder::Pin>& pins) {
    HeldFolder held = clip_root.empty() ? HeldFolder::make(folder)
                                        : clip_guard::hold(clip_root, folder, "frame import", /*make=*/true);
    const int fd = ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw fs::filesystem_error("cannot open the folder", held.path(), last_error());
    HeldFolder mine(fd, held.path());
    pins.emplace_back(std::move(held));
    return mine;
}

// The frame folder held as hold_frames holds it, when it is there; none when it is not.
std::optional<HeldFolder> hold_if_there(const fs::path& clip_root, const fs::path& folder,
                                        std::vector<held_folder::Pin>& pins) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
    return hold_frames(clip_root, folder, pins);
}

// The path that reaches the held folder itself, for listing and reading what it holds.
fs::path reach(const HeldFolder& folder) { return held_folder::descriptor_path(folder.fd()); }

void remove_quietly(const HeldFolder& folder, const std::string& name) {
    if (::unlinkat(folder.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return;
    log().warning("could not remove stale frame %s: %s", (folder.path() / name).string(), last_error().message());
}

// Removes what an earlier, stopped run of this writer left in `folder`: its staged frames,
// and the temporary files of the atomic writes that earlier builds staged frames through
// (".frame_1009.png.tmp-2107-10.png").
void sweep_staging(const HeldFolder& folder) {
    std::error_code ec;
    fs::directory_iterator it(reach(folder), ec), end;
    if (ec) return;
    std::vector<std::string> stale;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (detail::is_staging_name(name) || (name.starts_with(".frame_") && name.find(".tmp-") != std::string::npos))
            stale.push_back(name);
    }
    for (const auto& name : stale) remove_quietly(folder, name);
}

std::string stem_of(const std::string& name) {
    std::string ext = dir_scan::extension_of(name);
    return name.substr(0, name.size() - ext.size());
}

// Runs make(i) for every frame i of [0, count) and calls finished(i) on the calling thread
// in frame order as each is done. settle, when given, runs here first, before any frame is
// made, for what every frame is checked against (the plate's size, read from the first
// frame), and the frames are then made on a pool of recode workers, the first among them;
// without it the first frame is made here alone before the others. The pool queues no more
// frames than twice the workers, so that a long clip never holds more than the workers' own
// frames in memory. A cancel stops the frames that have not started; the first failure in
// frame order is raised once no frame is being made any more. Answers the frames made.
std::int64_t recode_frames(std::size_t count, const std::function<void()>& settle,
                           const std::function<void(std::size_t)>& make,
                           const std::function<void(std::size_t)>& finished, const std::atomic<bool>* cancel_event) {
    std::int64_t done = 0;
    if (count == 0 || cancelled(cancel_event)) return done;
    std::size_t first = 0;
    if (settle) {
        settle();
    } else {
        make(0);
        ++done;
        finished(0);
        first = 1;
    }
    // A recode asked for from a worker of another pool does not fan out further.
    const std::size_t workers =
        cpu_budget::worker_kind() ? 1
                                  : static_cast<std::size_t>(cpu_budget::workers(
                                        cpu_budget::Kind::FRAME_RECODE, static_cast<std::int64_t>(count - first)));
    if (workers <= 1) {
        for (std::size_t i = first; i < count && !cancelled(cancel_event); ++i) {
            make(i);
            ++done;
            finished(i);
        }
        return done;
    }
    worker_pool::WorkerPool pool(workers, "frame-recode", cpu_budget::pool_initializer(cpu_budget::Kind::FRAME_RECODE));
    done += worker_pool::run_in_order(pool, first, count, 2 * workers, make, finished,
                                      [cancel_event] { return cancelled(cancel_event); });
    return done;
}

}  // namespace

namespace detail {

std::string staging_name(unsigned long counter) {
    return ".staging-" + std::to_string(::getpid()) + "-" + std::to_string(counter) + "-" + atomic_io::kernel_tag() +
           "-frame";
}

bool is_staging_name(std::string_view name) { return name.starts_with(".staging-") && name.ends_with("-frame"); }

}  // namespace detail

std::string frame_file_name(std::int64_t number, std::string_view ext) {
    return fmt::format("frame_{:04d}.{}", number, ext);
}

import_recipe::ImportRecipe master_recipe_of(const fs::path& master_dir) {
    if (const auto stored = json_state::read(master_dir / std::string(MASTER_RECIPE_FILE)))
        return import_recipe::ImportRecipe::from_json(*stored);
    return {};
}

std::int64_t ensure_png_master(const PngMasterOptions& o) {
    if (o.master_dir.empty()) throw ValueError("ensure_png_master: no master folder given");
    std::vector<std::string> names;
    if (o.files && !o.files->empty()) {
        for (const auto& name : *o.files)
            if (!is_bare_name(name))
                throw ValueError("not a file name inside " + o.source.string() + ": '" + name + "'");
        names = *o.files;
    } else {
        names = plate_stills::choose_sequence(plate_stills::still_names(o.source)).files;
    }
    if (names.empty()) throw ValueError("no image frames in " + o.source.string());

    const import_recipe::ImportRecipe recipe = o.recipe.value_or(import_recipe::ImportRecipe{});
    guard_folders(o.clip_root, {&o.master_dir, o.proxy_dir ? &*o.proxy_dir : nullptr});
    std::vector<held_folder::Pin> pins;
    const HeldFolder master = hold_frames(o.clip_root, o.master_dir, pins);
    const std::optional<HeldFolder> proxy =
        o.proxy_dir ? std::optional<HeldFolder>(hold_frames(o.clip_root, *o.proxy_dir, pins)) : std::nullopt;
    sweep_staging(master);
    if (proxy) sweep_staging(*proxy);

    // Frames made with another recipe are not reused.
    const fs::path recipe_file = o.master_dir / std::string(MASTER_RECIPE_FILE);
    bool reuse = false;
    try {
        auto stored = json_state::read(recipe_file);
        reuse = stored && import_recipe::ImportRecipe::from_json(*stored) == recipe;
    } catch (const std::exception&) {
        reuse = false;
    }
    if (!reuse) json_state::write(recipe_file, recipe.to_json());

    std::map<std::string, std::size_t> wanted;  // master name -> position
    for (std::size_t i = 0; i < names.size(); ++i)
        wanted.emplace(frame_file_name(o.frame_number_start + static_cast<std::int64_t>(i), MASTER_EXT), i);
    for (const auto& name : listed_frames(reach(master))) {
        if (wanted.count(name)) continue;
        remove_quietly(master, name);
        if (proxy) remove_quietly(*proxy, stem_of(name) + "." + std::string(PROXY_EXT));
    }

    const auto total = static_cast<std::int64_t>(names.size());
    report(o.on_progress, 0, total);
    // Every frame of a plate has the first frame's size: a frame of another size would be
    // tracked, matted and removed at a size that is not its own. The first frame is made
    // before the others, so the size is settled before they are checked against it.
    std::optional<cv::Size> plate_size;
    auto check_size = [&](const cv::Size& size, const fs::path& src) {
        if (!plate_size) {
            plate_size = size;
            return;
        }
        if (size != *plate_size)
            throw ValueError(fmt::format("frame {} is {}x{}, but the sequence's first frame {} is {}x{}: every frame "
                                         "of a plate must have one size",
                                         src.string(), size.width, size.height, (o.source / names.front()).string(),
                                         plate_size->width,
                                         plate_size->height));
    };
    // Every frame holds the first frame's kind of sample, judged by what it holds, not by
    // its name: display codes (integers of any depth) go into the master by a plain scale,
    // floats as linear light through the transfer, so a float frame among integer ones (or
    // the other way) would be delivered in other values than its neighbours.
    std::optional<int> plate_depth;
    const auto kind_of = [](int depth) {
        return depth == CV_32F || depth == CV_64F || depth == CV_16F ? std::string("floating-point (linear light)")
                                                                     : std::string("integer (display codes)");
    };
    auto check_kind = [&](int depth, const fs::path& src) {
        if (!o.one_sample_kind) return;
        if (!plate_depth) {
            plate_depth = depth;
            return;
        }
        if (kind_of(depth) != kind_of(*plate_depth))
            throw ValueError("frame " + src.string() + " holds " + kind_of(depth) + " samples, but the sequence's first "
                             "frame " + (o.source / names.front()).string() + " holds " + kind_of(*plate_depth) +
                             " samples: every frame of a plate must hold one kind; import one kind");
    };
    // The still of frame i decoded and checked; empty when its master frame of an earlier run
    // is kept.
    auto decode = [&](std::size_t i) {
        const fs::path src = o.source / names[i];
        const fs::path target =
            reach(master) / frame_file_name(o.frame_number_start + static_cast<std::int64_t>(i), MASTER_EXT);
        const auto kept_size = reuse && up_to_date(target, src) ? frame_io::probe_image_size(target.string())
                                                                : std::nullopt;
        if (kept_size) {
            check_size(cv::Size(kept_size->second, kept_size->first), src);
            return cv::Mat();
        }
        cv::Mat img = plate_stills::read_plate_still(src, recipe);
        check_size(img.size(), src);
        check_kind(img.depth(), src);
        return img;
    };
    // Only the first frame's decode comes before the others: its encodes and writes are made
    // beside theirs.
    cv::Mat first;
    auto make = [&](std::size_t i) {
        const cv::Mat img = i == 0 ? std::move(first) : decode(i);
        if (img.empty()) return;
        const std::string out_name = frame_file_name(o.frame_number_start + static_cast<std::int64_t>(i), MASTER_EXT);
        const cv::Mat pixels = to_master_pixels(img, recipe);
        write_image(master, out_name, pixels, {cv::IMWRITE_PNG_COMPRESSION, 3});
        // The mirror frame of a rewritten master frame is made from the same pixels, after
        // the master frame, so that it is current; the master is lossless, so it is what a
        // decode of the master would give.
        if (proxy)
            write_image(*proxy, stem_of(out_name) + "." + std::string(PROXY_EXT), pixels,
                        {cv::IMWRITE_JPEG_QUALITY, PROXY_JPEG_QUALITY});
    };
    const std::int64_t done = recode_frames(
        names.size(),
        [&] {
            first = decode(0);
            if (!first.empty() && o.on_first_depth) o.on_first_depth(first.depth());
        },
        make,
        [&](std::size_t i) { report(o.on_progress, static_cast<std::int64_t>(i) + 1, total); }, o.cancel_event);
    // The names of the frames written, each flushed before it took its name, made durable
    // together.
    tsy::durable::flush_folder(master.fd(), master.path());
    if (proxy) tsy::durable::flush_folder(proxy->fd(), proxy->path());
    if (done < total)
        log().info("master recode of %s stopped after %d of %d frames", o.source.string(), done, total);
    return done;
}

bool ensure_jpeg_proxy(const JpegProxyOptions& o) {
    if (o.proxy_dir.empty()) throw ValueError("ensure_jpeg_proxy: no mirror folder given");
    const std::vector<std::string> masters = listed_frames(o.source);
    std::set<std::string> wanted;
    for (const auto& name : masters) wanted.insert(stem_of(name) + "." + std::string(PROXY_EXT));
    guard_folders(o.clip_root, {&o.proxy_dir});
    std::vector<held_folder::Pin> pins;
    if (const std::optional<HeldFolder> there = hold_if_there(o.clip_root, o.proxy_dir, pins)) {
        for (const auto& name : listed_frames(reach(*there)))
            if (!wanted.count(name)) remove_quietly(*there, name);
    }
    if (masters.empty()) return false;
    const HeldFolder proxy = hold_frames(o.clip_root, o.proxy_dir, pins);
    sweep_staging(proxy);

    const auto total = static_cast<std::int64_t>(masters.size());
    report(o.on_progress, 0, total);
    // A master of another size than the first is no frame of this clip.
    const std::optional<cv::Size> clip_size = still_header::declared_size(o.source / masters.front());
    auto make = [&](std::size_t i) {
        const fs::path src = o.source / masters[i];
        const std::string name = stem_of(masters[i]) + "." + std::string(PROXY_EXT);
        if (up_to_date(reach(proxy) / name, src)) return;
        cv::Mat img;
        try {
            img = still_reader::read_or_empty(src, cv::IMREAD_COLOR, clip_size);
        } catch (const cv::Exception& e) {
            throw FrameReadError("cannot decode frame " + src.string() + ": " + e.what());
        }
        if (img.empty()) throw FrameReadError("cannot decode frame " + src.string());
        write_image(proxy, name, img, {cv::IMWRITE_JPEG_QUALITY, PROXY_JPEG_QUALITY});
    };
    const std::int64_t done = recode_frames(
        masters.size(), {}, make, [&](std::size_t i) { report(o.on_progress, static_cast<std::int64_t>(i) + 1, total); },
        o.cancel_event);
    tsy::durable::flush_folder(proxy.fd(), proxy.path());
    if (done < total) log().info("mirror build of %s stopped after %d of %d frames", o.source.string(), done, total);
    return !listed_frames(reach(proxy)).empty();
}

bool proxy_ready(const fs::path& master_dir, const fs::path& proxy_dir) {
    const std::vector<std::string> masters = listed_frames(master_dir);
    if (masters.empty()) return false;
    std::set<std::string> wanted;
    for (const auto& name : masters) {
        std::string proxy = stem_of(name) + "." + std::string(PROXY_EXT);
        if (!up_to_date(proxy_dir / proxy, master_dir / name)) return false;
        wanted.insert(std::move(proxy));
    }
    for (const auto& name : listed_frames(proxy_dir))
        if (!wanted.count(name)) return false;
    return true;
}

bool video_master_interrupted(const fs::path& master_dir) {
    std::error_code ec;
    return fs::exists(master_dir / std::string(VIDEO_EXTRACT_STARTED_MARKER), ec);
}

namespace {

constexpr std::string_view EXTRACT_STAGING_PREFIX = ".extract_staging";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What an earlier extraction left in the master folder: its frames, its staging folders
// and its staged files. The started-marker is left to the caller.
void clear_extraction(const HeldFolder& master) {
    std::error_code ec;
    fs::directory_iterator it(reach(master), ec), end;
    if (ec) return;
    std::vector<std::string> stale;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.starts_with(EXTRACT_STAGING_PREFIX) || detail::is_staging_name(name) ||
            (!name.starts_with(".") && dir_scan::is_frame_name(name)))
            stale.push_back(name);
    }
    for (const auto& name : stale) {
        // Removed through the held folder, a folder among them walked one name at a time and a
        // link removed itself: nothing a link leads to is ever removed.
        std::optional<std::pair<fs::path, std::string>> failed;
        if (!win_safe_files::remove_tree_in(master, name, [&](const fs::path& p, const std::string& why) {
                if (!failed) failed.emplace(p, why);
            }))
            throw fs::filesystem_error("cannot clear an earlier extraction: " + (failed ? failed->second : ""),
                                       failed ? failed->first : master.path() / name,
                                       std::make_error_code(std::errc::io_error));
    }
}

// The private folder FFmpeg decodes into: made exclusively in the held master folder under
// a fresh hidden name, with no access for others, and held. FFmpeg is handed the path that
// reaches the held folder through this process's descriptor, so that it writes into this
// folder whatever its name or the master's leads to meanwhile. The folder and what is left
// in it go with the object; a name put in its place since is a link removed itself.
class ExtractStaging {
public:
    explicit ExtractStaging(const HeldFolder& master) : master_(master) {
        for (int attempt = 0;; ++attempt) {
            name_ = fmt::format("{}-{}", EXTRACT_STAGING_PREFIX, atomic_io::writer_tag());
            if (::mkdirat(master.fd(), name_.c_str(), 0700) == 0) break;
            if (errno != EEXIST || attempt >= 1000)
                throw fs::filesystem_error("cannot make the extraction folder", master.path() / name_, last_error());
        }
        try {
            self_ = master.sub(name_, /*make=*/false);
        } catch (...) {
            ::unlinkat(master.fd(), name_.c_str(), AT_REMOVEDIR);
            throw;
        }
    }
    ~ExtractStaging() { remove(); }
    ExtractStaging(const ExtractStaging&) = delete;
    ExtractStaging& operator=(const ExtractStaging&) = delete;

    const HeldFolder& folder() const { return self_; }
    void remove() {
        if (!self_.is_open()) return;
        self_ = HeldFolder();
        win_safe_files::remove_tree_in(master_, name_);
    }

private:
    const HeldFolder& master_;
    std::string name_;
    HeldFolder self_;
};

// The whole content of the regular file `name` of the held folder, never through a link.
std::vector<uchar> read_frame_bytes(const HeldFolder& folder, const std::string& name) {
    const int fd = held_folder::open_file_in(folder, name);
    std::vector<uchar> bytes;
    uchar chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::error_code ec = last_error();
            ::close(fd);
            throw fs::filesystem_error("cannot read the frame", folder.path() / name, ec);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

// Renames the decoded frame `from` of the staging folder onto `to` in the master, between
// the two held folders under the fence; anything but a regular file is refused.
void place_frame(const HeldFolder& staging, const std::string& from, const HeldFolder& master, const std::string& to) {
    const fs::path target = master.path() / to;
    struct stat st {};
    if (::fstatat(staging.fd(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw fs::filesystem_error("cannot find the decoded frame", staging.path() / from, last_error());
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("the decoded frame is not a regular file", staging.path() / from,
                                   std::make_error_code(std::errc::invalid_argument));
    publish_fence::check(target);
    if (::renameat(staging.fd(), from.c_str(), master.fd(), to.c_str()) != 0)
        throw fs::filesystem_error("cannot put the frame in place", staging.path() / from, target, last_error());
}

// The mirror made beside FFmpeg. FFmpeg hands each frame it decodes to this process a
// second time, as an RGB picture (PPM) through a pipe, converted as its PNG frame is, so
// with the same pixels; a worker encodes its JPEG into a private staging folder of the
// mirror's own under the frame's staged name while FFmpeg goes on, so that the mirror is
// ready as soon as the master is and no master frame is decoded back from its PNG. A frame
// the pipe did not bring whole (a picture of a kind this reader does not take, a pipe cut
// short) is made from its PNG frame once FFmpeg has ended well, as the mirror build makes
// it. FFmpeg writes its PNG frames one after another and closes each before it makes the
// next: one is whole once the next frame's name is there, and then starts going to disk.
// The reader wakes on the pipe and at least every 50 ms, which also bounds how late it
// sees a cancel or a failure; a frame that cannot be made stops FFmpeg through `stop_run`,
// and its failure is raised by finish(). Nothing here is ever under a name a reader of the
// mirror takes for a frame: the frames take their names in place_mirror().
class MirrorBeside {
public:
    MirrorBeside(const HeldFolder& decoded, const HeldFolder& out, std::int64_t first_number,
                 const std::atomic<bool>* cancel_event, std::atomic<bool>& stop_run)
        : decoded_(decoded), out_(out), first_number_(first_number), cancel_event_(cancel_event), stop_run_(stop_run),
          // An extraction asked for from a worker of another pool does not fan out further.
          workers_(cpu_budget::worker_kind() ? 1
                                             : static_cast<std::size_t>(cpu_budget::workers(cpu_budget::Kind::FRAME_RECODE))),
          pool_(workers_, "frame-mirror", cpu_budget::pool_initializer(cpu_budget::Kind::FRAME_RECODE)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw fs::filesystem_error("cannot make the mirror's pipe", out.path(), last_error());
        read_end_ = ends[0];
        write_end_ = ends[1];
        // A picture is megabytes: a larger pipe takes it in fewer wake-ups.
        (void)::fcntl(read_end_, F_SETPIPE_SZ, 1 << 20);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        try {
            reader_ = std::thread([this] { read_pictures(); });
        } catch (...) {
            close_fds();
            throw;
        }
    }
    ~MirrorBeside() {
        stop();
        close_fds();
    }
    MirrorBeside(const MirrorBeside&) = delete;
    MirrorBeside& operator=(const MirrorBeside&) = delete;

    // FFmpeg's output that sends the frames into the pipe, by the path that reaches its
    // write end through this process: placed before the PNG frames' output.
    std::vector<std::string> output_args() const {
        return {"-map", "0:v:0", "-an", "-sn", "-dn", "-fps_mode", "passthrough", "-pix_fmt", "rgb24", "-c:v", "ppm",
                "-f", "image2pipe", held_folder::descriptor_path(write_end_.load()).string()};
    }

    // No frame is begun any more; waits for the frames being made.
    void stop() {
        halted_ = true;
        abandon_ = true;
        end_reader();
        close_write_end();
        pool_.shutdown();
    }

    // FFmpeg has ended well: what the pipe still holds is read, the frames it did not bring
    // are made from their PNG frames, and once every one is, the first failure in frame
    // order is raised.
    void finish() {
        close_write_end();
        draining_ = true;
        end_reader();
        for (std::int64_t k = received_; !halted_ && exists(k); ++k) submit(k, [this, k] { make_from_png(k); });
        pool_.shutdown();
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
        // A frame's JPEG was written before FFmpeg finished its PNG: it is dated now, after
        // every PNG, so that the mirror is current with the master (never older than it), and
        // the batch's flush carries the date.
        const timespec dates[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        for (std::int64_t k = 0; !halted_ && exists(k); ++k)
            if (::utimensat(out_.fd(), staged(k, PROXY_EXT).c_str(), dates, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
                throw fs::filesystem_error("cannot date the mirror frame", out_.path() / staged(k, PROXY_EXT),
                                           last_error());
    }

    // A frame failed: FFmpeg is being stopped for it, and finish() raises it.
    bool failed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_ != nullptr;
    }

    // What finish() raises.
    void raise() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::string staged(std::int64_t k, std::string_view ext) const { return frame_file_name(first_number_ + k, ext); }

    void close_write_end() {
        const int fd = write_end_.exchange(-1);
        if (fd >= 0) ::close(fd);
    }

    void close_fds() {
        close_write_end();
        if (read_end_ >= 0) ::close(read_end_);
        if (wake_ >= 0) ::close(wake_);
        read_end_ = wake_ = -1;
    }

    bool exists(std::int64_t k) const {
        struct stat st {};
        return ::fstatat(decoded_.fd(), staged(k, MASTER_EXT).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    void end_reader() {
        if (!reader_.joinable()) return;
        const std::uint64_t one = 1;
        if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
            // The reader then sees the end at its next 50 ms.
        }
        slots_free_.notify_all();
        reader_.join();
    }

    // A cancel or a failed frame halts the mirror and stops FFmpeg.
    void watch() {
        if (!halted_ && (cancelled(cancel_event_) || failed())) {
            halted_ = true;
            stop_run_ = true;
        }
    }

    // The header of a PPM picture as FFmpeg writes it ("P6", width, height, 255, each ended
    // by one blank): its size once whole, none while it is not; false when it is no header
    // of an 8-bit RGB picture of a plate's size.
    static bool header_so_far(const std::string& text, std::optional<cv::Size>& size) {
        if (text.size() > 64 || text.find('#') != std::string::npos) return false;
        if (text.empty() || !std::isspace(static_cast<unsigned char>(text.back()))) return true;
        std::vector<std::string> words;
        for (std::size_t at = 0; at < text.size();) {
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
            const std::size_t end = std::min(text.size(), at + std::strcspn(text.c_str() + at, " \t\r\n\v\f"));
            if (end > at) words.push_back(text.substr(at, end - at));
            at = end;
        }
        if (words.size() < 4) return words.empty() || words[0] == "P6";
        const auto side = [](const std::string& w) {
            std::int64_t v = 0;
            const auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
            return ec == std::errc() && ptr == w.data() + w.size() && v >= 1 && v <= still_header::MAX_SIDE ? v : 0;
        };
        const std::int64_t width = side(words[1]), height = side(words[2]);
        if (words.size() != 4 || words[0] != "P6" || words[3] != "255" || width == 0 || height == 0) return false;
        size = cv::Size(static_cast<int>(width), static_cast<int>(height));
        return true;
    }

    // Reads FFmpeg's pictures off the pipe and hands each to a worker, no more at once than
    // the workers and two, so that a long clip never holds more than the workers' own
    // pictures; once a picture cannot be read, or the mirror is halted, the rest is read and
    // dropped, so that FFmpeg never waits on the pipe.
    void read_pictures() {
        std::vector<char> buffer(1 << 16);
        std::size_t at = 0, end = 0;
        std::string header;
        cv::Mat picture;
        std::size_t filled = 0, whole = 0;
        bool readable = true, ended = false;
        while (!abandon_) {
            watch();
            if (ended) {
                if (draining_) return;
                pollfd fds[1] = {{wake_, POLLIN, 0}};
                (void)::poll(fds, 1, 50);
                std::uint64_t drained;
                while (::read(wake_, &drained, sizeof drained) > 0) {
                }
                continue;
            }
            if (at == end) {
                pollfd fds[2] = {{read_end_, POLLIN, 0}, {wake_, POLLIN, 0}};
                if (::poll(fds, 2, 50) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::uint64_t drained;
                while (::read(wake_, &drained, sizeof drained) > 0) {
                }
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                // The bulk of a picture is read straight into it.
                const bool into_picture = readable && !halted_ && !picture.empty();
                char* to = into_picture ? reinterpret_cast<char*>(picture.data) + filled : buffer.data();
                const std::size_t room = into_picture ? whole - filled : buffer.size();
                const ssize_t n = ::read(read_end_, to, room);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    ended = true;
                    continue;
                }
                // FFmpeg holds the pipe open itself now: its end is the pipe's end.
                close_write_end();
                if (into_picture) {
                    filled += static_cast<std::size_t>(n);
                } else {
                    at = 0;
                    end = static_cast<std::size_t>(n);
                }
            }
            if (!readable || halted_) {
                at = end;
            }
            while (at < end) {
                if (picture.empty()) {
                    header.push_back(buffer[at++]);
                    std::optional<cv::Size> size;
                    if (!header_so_far(header, size)) {
                        readable = false;
                        at = end;
                        break;
                    }
                    if (!size) continue;
                    header.clear();
                    if (!wait_for_a_slot()) {
                        at = end;
                        break;
                    }
                    picture.create(*size, CV_8UC3);
                    filled = 0;
                    whole = picture.total() * picture.elemSize();
                } else {
                    const std::size_t n = std::min(end - at, whole - filled);
                    std::memcpy(picture.data + filled, buffer.data() + at, n);
                    at += n;
                    filled += n;
                }
                if (filled == whole) hand_over(picture);
            }
            if (!picture.empty() && filled == whole) hand_over(picture);
        }
    }

    // Waits until fewer pictures are in the workers' hands than their bound; false when the
    // mirror is halted meanwhile.
    bool wait_for_a_slot() {
        std::unique_lock<std::mutex> lock(slots_mutex_);
        while (in_flight_ >= workers_ + 2 && !halted_ && !abandon_) {
            slots_free_.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            watch();
            lock.lock();
        }
        if (halted_ || abandon_) return false;
        ++in_flight_;
        return true;
    }

    void hand_over(cv::Mat& picture) {
        const std::int64_t k = received_++;
        submit(k, [this, k, rgb = std::move(picture)] {
            // The picture's slot is given back however its frame ends.
            struct Freed {
                MirrorBeside& self;
                ~Freed() {
                    {
                        std::lock_guard<std::mutex> lock(self.slots_mutex_);
                        --self.in_flight_;
                    }
                    self.slots_free_.notify_all();
                }
            } freed{*this};
            if (halted_ || cancelled(cancel_event_)) return;
            cv::Mat bgr;
            cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
            stage_jpeg(k, bgr);
            start_finished_pngs();
        });
        picture = cv::Mat();
    }

    // Frame k made on a worker; its failure kept, the first in frame order raised by finish().
    template <typename F>
    void submit(std::int64_t k, F&& make) {
        pool_.submit([this, k, make = std::forward<F>(make)]() mutable {
            try {
                make();
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!failure_ || k < failed_at_) {
                    failure_ = std::current_exception();
                    failed_at_ = k;
                }
            }
        });
    }

    // The PNG frame decoded as the mirror build decodes a master frame, and its JPEG staged.
    void make_from_png(std::int64_t k) const {
        if (halted_ || cancelled(cancel_event_)) return;
        const std::string name = staged(k, MASTER_EXT);
        cv::Mat img;
        try {
            img = still_reader::read_or_empty(decoded_.fd(), name, decoded_.path() / name, cv::IMREAD_COLOR);
        } catch (const cv::Exception& e) {
            throw FrameReadError("cannot decode frame " + (decoded_.path() / name).string() + ": " + e.what());
        }
        if (img.empty()) throw FrameReadError("cannot decode frame " + (decoded_.path() / name).string());
        stage_jpeg(k, img);
        tsy::durable::start_writing(decoded_, name);
    }

    void stage_jpeg(std::int64_t k, const cv::Mat& bgr) const {
        const std::string out_name = staged(k, PROXY_EXT);
        std::vector<uchar> bytes;
        if (!image_codecs::encode("." + std::string(PROXY_EXT), bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, PROXY_JPEG_QUALITY}))
            throw fs::filesystem_error("cannot write image", out_.path() / out_name,
                                       std::make_error_code(std::errc::io_error));
        // Flushed with FFmpeg's frames, as one batch, before any takes its name; its writing
        // is started now, so that the batch's flush after FFmpeg finds little left.
        out_.write_bytes(out_name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         /*durable=*/false);
        tsy::durable::start_writing(out_, out_name);
    }

    // The PNG frames FFmpeg has finished (the next frame's name is there) start going to disk.
    void start_finished_pngs() {
        std::lock_guard<std::mutex> lock(pngs_mutex_);
        while (exists(pngs_started_ + 1)) tsy::durable::start_writing(decoded_, staged(pngs_started_++, MASTER_EXT));
    }

    const HeldFolder& decoded_;
    const HeldFolder& out_;
    const std::int64_t first_number_;
    const std::atomic<bool>* cancel_event_;
    std::atomic<bool>& stop_run_;
    const std::size_t workers_;
    worker_pool::WorkerPool pool_;
    int read_end_ = -1;
    std::atomic<int> write_end_{-1};
    int wake_ = -1;
    std::atomic<bool> abandon_{false};   // stop(): the reader ends at once
    std::atomic<bool> draining_{false};  // finish(): the reader ends at the pipe's end
    std::atomic<bool> halted_{false};
    std::atomic<std::int64_t> received_{0};  // the pictures handed to the workers
    std::mutex slots_mutex_;
    std::condition_variable slots_free_;
    std::size_t in_flight_ = 0;
    std::mutex pngs_mutex_;
    std::int64_t pngs_started_ = 0;
    mutable std::mutex mutex_;
    std::exception_ptr failure_;
    std::int64_t failed_at_ = 0;
    std::thread reader_;
};

// Where each master frame came from: the staged frame it was renamed from, or (a frame
// FFmpeg could not decode) the master frame it is a copy of.
struct Placed {
    std::string master;
    std::string staged;     // empty for a copy
    std::string copy_of;    // the master frame copied, for a copy
};

// Moves the decoded frames (named from the start number, in decode order) into the
// master. When FFmpeg decoded fewer frames than the movie holds, the frames it could not
// decode are found and given their places back, each a copy of its nearest decoded frame,
// so that every later frame keeps the movie's number. Answers the master's frames in the
// order they took their names.
std::vector<Placed> place_frames(const VideoMasterOptions& o, const HeldFolder& master, const HeldFolder& staging,
                                 const std::vector<std::string>& frames, std::int64_t expected,
                                 std::vector<std::string>& warnings) {
    const auto decoded = static_cast<std::int64_t>(frames.size());
    std::vector<std::int64_t> lost;
    if (decoded < expected) {
        try {
            lost = ffmpeg_tools::undecodable_frames(o.movie);
        } catch (const std::exception& e) {
            log().warning("cannot tell which frames of %s were not decoded: %s", o.movie.string(), e.what());
        }
        if (decoded + static_cast<std::int64_t>(lost.size()) != expected) lost.clear();
    }
    std::vector<Placed> placed;
    if (lost.empty()) {
        for (const auto& name : frames) {
            place_frame(staging, name, master, name);
            placed.push_back({name, name, {}});
        }
        if (decoded < expected)
            warnings.push_back(fmt::format(
                "movie {}: {} of its {} frames could not be decoded (damaged data); the clip holds the {} decoded "
                "frames, numbered on without gaps from {}, so its frame numbers differ from the movie's after the "
                "first damaged frame",
                o.movie.string(), expected - decoded, expected, decoded, o.frame_number_start));
        return placed;
    }
    // The movie's frame each decoded frame is, in display order.
    const std::set<std::int64_t> gone(lost.begin(), lost.end());
    std::vector<std::int64_t> place;
    for (std::int64_t i = 0; i < expected; ++i)
        if (!gone.count(i)) place.push_back(i);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::string to = frame_file_name(o.frame_number_start + place[k], MASTER_EXT);
        place_frame(staging, frames[k], master, to);
        placed.push_back({to, frames[k], {}});
    }
    std::string named;
    for (const std::int64_t i : lost) {
        // The decoded frame before it, else the first one after it.
        auto after = std::lower_bound(place.begin(), place.end(), i);
        const std::int64_t from = after == place.begin() ? *after : *(after - 1);
        const std::string to = frame_file_name(o.frame_number_start + i, MASTER_EXT);
        const std::string copied = frame_file_name(o.frame_number_start + from, MASTER_EXT);
        write_staged(master, to, read_frame_bytes(master, copied));
        placed.push_back({to, {}, copied});
        named += fmt::format("{}{} (a copy of {})", named.empty() ? "" : ", ", o.frame_number_start + i,
                             o.frame_number_start + from);
    }
    warnings.push_back(fmt::format("movie {}: {} frame(s) could not be decoded (damaged data) and hold the nearest "
                                   "decoded frame: {}",
                                   o.movie.string(), lost.size(), named));
    return placed;
}

// Each master frame's mirror frame takes its name after its master frame did (so it is
// never older than it), in the order the master frames took theirs: a decoded frame's
// from the mirror's staging folder, a copy's as a copy of the mirror frame of the frame
// it copies.
void place_mirror(const std::vector<Placed>& placed, const HeldFolder& staged, const HeldFolder& mirror) {
    for (const Placed& p : placed) {
        const std::string to = stem_of(p.master) + "." + std::string(PROXY_EXT);
        if (!p.staged.empty())
            place_frame(staged, stem_of(p.staged) + "." + std::string(PROXY_EXT), mirror, to);
        else
            write_staged(mirror, to, read_frame_bytes(mirror, stem_of(p.copy_of) + "." + std::string(PROXY_EXT)),
                         /*flush_folder=*/false);
    }
}

}  // namespace

std::int64_t extract_video_master(const VideoMasterOptions& o) {
    if (o.master_dir.empty()) throw ValueError("extract_video_master: no master folder given");
    guard_folders(o.clip_root, {&o.master_dir, o.proxy_dir ? &*o.proxy_dir : nullptr});
    const std::string movie = o.movie.string();
    std::error_code ec;
    if (!fs::is_regular_file(o.movie, ec)) throw VideoDecodeError("no movie file at " + movie);
    Json probe;
    std::int64_t expected = 0;
    try {
        ffmpeg_tools::ProbeAndCount read = ffmpeg_tools::probe_and_count(o.movie);
        probe = std::move(read.probe);
        expected = read.packets;
    } catch (const VideoDecodeError&) {
        throw;
    } catch (const Error& e) {
        throw VideoDecodeError(e.what());
    }
    if (expected <= 0) throw VideoDecodeError("no video frames in " + movie);

    std::vector<held_folder::Pin> pins;
    const HeldFolder master = hold_frames(o.clip_root, o.master_dir, pins);
    master.write_bytes(VIDEO_EXTRACT_STARTED_MARKER, movie + "\n");
    frame_io::clear_done_marker(o.master_dir);
    clear_extraction(master);
    // The mirror of the frames cleared goes with them, and with it whatever an earlier
    // extraction staged for it.
    const std::optional<HeldFolder> mirror =
        o.proxy_dir ? std::optional<HeldFolder>(hold_frames(o.clip_root, *o.proxy_dir, pins)) : std::nullopt;
    if (mirror) clear_extraction(*mirror);

    ExtractStaging staging(master);
    std::optional<ExtractStaging> mirror_staging;
    if (mirror) mirror_staging.emplace(*mirror);
    // -y: the pipe's path names a file that is there; the staging folder is new and private.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-nostats",
                                     "-progress", "pipe:1"};
    for (std::string& arg : ffmpeg_tools::movie_input_args(o.movie)) argv.push_back(std::move(arg));
    report(o.on_progress, 0, expected);
    std::string err;
    std::optional<int> code;
    const std::optional<std::int64_t> oom_kills_at_start = memory_budget::oom_kills();
    // FFmpeg is stopped by a cancel and, with a mirror made beside it, by a mirror frame that
    // cannot be made (its watcher passes the cancel on).
    std::atomic<bool> stop_run{false};
    std::optional<MirrorBeside> beside;
    if (mirror) beside.emplace(staging.folder(), mirror_staging->folder(), o.frame_number_start, o.cancel_event, stop_run);
    if (beside)
        for (std::string& arg : beside->output_args()) argv.push_back(std::move(arg));
    // The master's frames, FFmpeg's own PNG encodes: the last output.
    argv.insert(argv.end(), {"-map", "0:v:0", "-an", "-sn", "-dn", "-fps_mode", "passthrough", "-pix_fmt", "rgb24",
        "-start_number", std::to_string(o.frame_number_start), "-f", "image2",
        (held_folder::descriptor_path(staging.folder().fd()) / "frame_%04d.png").string()});
    // Whatever ends the extraction before its frames are placed leaves neither staging folder.
    auto drop_staging = [&] {
        if (beside) beside->stop();
        staging.remove();
        if (mirror_staging) mirror_staging->remove();
    };
    try {
        // Killed with the command: an orphan would go on writing into the staging folder.
        ffmpeg_tools::ProgressRun run = ffmpeg_tools::run_with_progress(
            argv, [&](std::int64_t frames) { report(o.on_progress, std::min(frames, expected), expected); },
            beside ? &stop_run : o.cancel_event, /*die_with_parent=*/true);
        code = run.code;
        err = std::move(run.err);
    } catch (const std::system_error& e) {
        drop_staging();
        throw Error("ffmpeg could not start for " + movie + ": " + e.what());
    } catch (...) {
        drop_staging();
        throw;
    }
    if (beside && beside->failed()) {
        drop_staging();
        beside->raise();
    }
    if (!code) {
        drop_staging();
        log().info("extraction of %s stopped", movie);
        return 0;
    }
    if (*code != 0) {
        drop_staging();
        const std::string why = trimmed(err);
        // A frame that could not be written is no fault of the movie.
        if (why.find("No space left on device") != std::string::npos)
            throw fs::filesystem_error("ffmpeg could not write the frames of " + movie, o.master_dir,
                                       std::make_error_code(std::errc::no_space_on_device));
        // A decoder killed at the memory limit is no fault of the movie either.
        const std::string killed = memory_budget::kill_words("ffmpeg", code, oom_kills_at_start);
        if (!killed.empty()) throw VideoDecodeError("ffmpeg ran out of memory decoding " + movie + killed);
        throw VideoDecodeError("ffmpeg cannot decode " + movie + (why.empty() ? "" : ": " + why));
    }
    const std::vector<std::string> frames = listed_frames(reach(staging.folder()));
    if (frames.empty()) {
        drop_staging();
        throw VideoDecodeError("ffmpeg decoded no frame of " + movie);
    }
    if (beside) {
        try {
            beside->finish();
        } catch (...) {
            drop_staging();
            throw;
        }
        if (cancelled(o.cancel_event)) {
            drop_staging();
            log().info("extraction of %s stopped", movie);
            return 0;
        }
    }
    std::vector<std::string> warnings;
    // FFmpeg's frames and their mirror frames are flushed together before they take their
    // names, and the folders' names after, so that the done marker below covers frames that
    // are whole on disk.
    std::vector<fs::path> batch = {reach(staging.folder())};
    if (mirror_staging) batch.push_back(reach(mirror_staging->folder()));
    tsy::durable::flush_folders(batch);
    const std::vector<Placed> placed = place_frames(o, master, staging.folder(), frames, expected, warnings);
    const auto count = static_cast<std::int64_t>(placed.size());
    tsy::durable::flush_folder(master.fd(), o.master_dir);
    if (mirror) {
        place_mirror(placed, mirror_staging->folder(), *mirror);
        tsy::durable::flush_folder(mirror->fd(), mirror->path());
    }
    staging.remove();
    if (mirror_staging) mirror_staging->remove();

    Json record = Json::object();
    record["width"] = probe.value("width", Json(0));
    record["height"] = probe.value("height", Json(0));
    record["fps"] = probe.value("fps", Json(nullptr));
    record["frame_count"] = count;
    record["source_probe"] = probe;
    ffmpeg_tools::write_video_metadata(o.clip_root, record);
    frame_io::write_done_marker(o.master_dir);
    if (::unlinkat(master.fd(), std::string(VIDEO_EXTRACT_STARTED_MARKER).c_str(), 0) != 0 && errno != ENOENT)
        log().warning("could not remove %s: %s", (o.master_dir / std::string(VIDEO_EXTRACT_STARTED_MARKER)).string(),
                      last_error().message());
    // Its removal too, or a cut brings the extraction back as interrupted.
    tsy::durable::flush_folder(master.fd(), o.master_dir);
    report(o.on_progress, count, count);
    for (const auto& warning : warnings) {
        log().warning("%s", warning);
        if (o.on_warning) o.on_warning(warning);
    }
    return count;
}

}  // namespace tsy::jpeg_proxy
