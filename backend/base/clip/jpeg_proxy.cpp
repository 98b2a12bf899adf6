#include "backend/base/clip/jpeg_proxy.h"

#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/natural_sort.h"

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
        default: {  // float
            cv::Mat f;
            img.convertTo(f, CV_64F);
            const bool srgb = recipe.float_transfer == import_recipe::TRANSFER_SRGB;
            f.forEach<double>([&](double& v, const int*) {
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

void write_image(const fs::path& target, const cv::Mat& img, const std::vector<int>& params) {
    atomic_io::replace_with(target, [&](const fs::path& tmp) {
        bool ok = false;
        try {
            ok = cv::imwrite(tmp.string(), img, params);
        } catch (const cv::Exception& e) {
            throw fs::filesystem_error("cannot write image: " + std::string(e.what()), target,
                                       std::make_error_code(std::errc::io_error));
        }
        if (!ok)
            throw fs::filesystem_error("cannot write image", target, std::make_error_code(std::errc::io_error));
    });
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) log().warning("could not remove stale frame %s: %s", p.string(), ec.message());
}

std::string stem_of(const std::string& name) {
    std::string ext = dir_scan::extension_of(name);
    return name.substr(0, name.size() - ext.size());
}

}  // namespace

std::string frame_file_name(std::int64_t number, std::string_view ext) {
    return fmt::format("frame_{:04d}.{}", number, ext);
}

std::int64_t ensure_png_master(const PngMasterOptions& o) {
    if (o.master_dir.empty()) throw ValueError("ensure_png_master: no master folder given");
    std::vector<std::string> names;
    if (o.files && !o.files->empty()) {
        for (const auto& name : *o.files)
            if (!is_bare_name(name))
                throw ValueError("not a file name inside " + o.source.string() + ": '" + name + "'");
        names = natural_sort::natsorted(*o.files);
    } else {
        names = listed_frames(o.source);
    }
    if (names.empty()) throw ValueError("no image frames in " + o.source.string());

    const import_recipe::ImportRecipe recipe = o.recipe.value_or(import_recipe::ImportRecipe{});
    fs::create_directories(o.master_dir);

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
    for (const auto& name : listed_frames(o.master_dir)) {
        if (wanted.count(name)) continue;
        remove_quietly(o.master_dir / name);
        if (o.proxy_dir) remove_quietly(*o.proxy_dir / (stem_of(name) + "." + std::string(PROXY_EXT)));
    }

    const auto total = static_cast<std::int64_t>(names.size());
    report(o.on_progress, 0, total);
    std::int64_t done = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (cancelled(o.cancel_event)) {
            log().info("master recode of %s stopped after %d of %d frames", o.source.string(), done, total);
            return done;
        }
        const fs::path src = o.source / names[i];
        const std::string out_name = frame_file_name(o.frame_number_start + static_cast<std::int64_t>(i), MASTER_EXT);
        const fs::path target = o.master_dir / out_name;
        if (!(reuse && up_to_date(target, src))) {
            cv::Mat img;
            try {
                img = cv::imread(src.string(), cv::IMREAD_UNCHANGED);
            } catch (const cv::Exception& e) {
                throw FrameReadError("cannot decode frame " + src.string() + ": " + e.what());
            }
            if (img.empty()) throw FrameReadError("cannot decode frame " + src.string());
            write_image(target, to_master_pixels(img, recipe), {cv::IMWRITE_PNG_COMPRESSION, 3});
            if (o.proxy_dir) {
                std::error_code ec;
                fs::remove(*o.proxy_dir / (stem_of(out_name) + "." + std::string(PROXY_EXT)), ec);
            }
        }
        ++done;
        report(o.on_progress, done, total);
    }
    return done;
}

bool ensure_jpeg_proxy(const JpegProxyOptions& o) {
    if (o.proxy_dir.empty()) throw ValueError("ensure_jpeg_proxy: no mirror folder given");
    const std::vector<std::string> masters = listed_frames(o.source);
    std::set<std::string> wanted;
    for (const auto& name : masters) wanted.insert(stem_of(name) + "." + std::string(PROXY_EXT));
    std::error_code ec;
    if (fs::is_directory(o.proxy_dir, ec)) {
        for (const auto& name : listed_frames(o.proxy_dir))
            if (!wanted.count(name)) remove_quietly(o.proxy_dir / name);
    }
    if (masters.empty()) return false;
    fs::create_directories(o.proxy_dir);

    const auto total = static_cast<std::int64_t>(masters.size());
    report(o.on_progress, 0, total);
    std::int64_t done = 0;
    for (const auto& name : masters) {
        if (cancelled(o.cancel_event)) {
            log().info("mirror build of %s stopped after %d of %d frames", o.source.string(), done, total);
            break;
        }
        const fs::path src = o.source / name;
        const fs::path target = o.proxy_dir / (stem_of(name) + "." + std::string(PROXY_EXT));
        if (!up_to_date(target, src)) {
            cv::Mat img;
            try {
                img = cv::imread(src.string(), cv::IMREAD_COLOR);
            } catch (const cv::Exception& e) {
                throw FrameReadError("cannot decode frame " + src.string() + ": " + e.what());
            }
            if (img.empty()) throw FrameReadError("cannot decode frame " + src.string());
            write_image(target, img, {cv::IMWRITE_JPEG_QUALITY, PROXY_JPEG_QUALITY});
        }
        ++done;
        report(o.on_progress, done, total);
    }
    return !listed_frames(o.proxy_dir).empty();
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

}  // namespace tsy::jpeg_proxy
