#include "backend/base/clip/frame_sequence.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/frame_store.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"

namespace tsy::frame_sequence {

namespace fs = std::filesystem;

namespace {

std::optional<double> rolloff_knee(const std::optional<Json>& given) {
    if (!given || given->is_null()) return std::nullopt;
    if (!given->is_number()) throw ValueError("highlight_rolloff must be a number, not " + values::repr(*given));
    const double knee = given->get<double>();
    if (!(knee > 0.0 && knee < 1.0)) throw ValueError("highlight_rolloff must lie between 0 and 1, not " + values::repr(*given));
    return knee;
}

// Linear light above the knee is compressed toward 1 so that no value clips hard:
// v' = k + (1 - k)(1 - exp(-(v - k) / (1 - k))), which meets the identity with slope 1.
void roll_off(cv::Mat& linear, double knee) {
    const double room = 1.0 - knee;
    linear.forEach<cv::Vec3f>([&](cv::Vec3f& px, const int*) {
        for (int c = 0; c < 3; ++c) {
            const double v = px[c];
            if (v > knee) px[c] = static_cast<float>(knee + room * (1.0 - std::exp(-(v - knee) / room)));
        }
    });
}

void to_srgb(cv::Mat& linear) {
    linear.forEach<cv::Vec3f>([](cv::Vec3f& px, const int*) {
        for (int c = 0; c < 3; ++c) {
            const double v = std::clamp(static_cast<double>(px[c]), 0.0, 1.0);
            px[c] = static_cast<float>(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055);
        }
    });
}

}  // namespace

namespace {

// The frame at `path` decoded by `read` (none when it does not decode) and brought to the
// options' depth and curve.
template <typename Read>
cv::Mat decoded(const fs::path& path, const DecodeOptions& o, const Read& read) {
    const std::optional<double> knee = rolloff_knee(o.highlight_rolloff);
    // A frame whose header declares a picture beyond the bound is refused saying why.
    try {
        still_header::check(path);
    } catch (const jpeg_proxy::FrameReadError& e) {
        throw EngineError(e.what());
    } catch (const std::exception&) {
        // A file that cannot be opened is reported by the read below in its own words.
    }
    std::optional<cv::Mat> raw = read();
    if (!raw) throw EngineError("could not read frame " + path.string());
    cv::Mat picture = *raw;
    if (picture.channels() == 1) cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
    const bool linear = o.is_exr_sequence || picture.depth() == CV_32F || picture.depth() == CV_64F;
    const double scale = picture.depth() == CV_16U ? 1.0 / 65535.0 : picture.depth() == CV_8U ? 1.0 / 255.0 : 1.0;
    cv::Mat f;
    if (linear) {
        picture.convertTo(f, CV_32F, scale);
        if (knee) roll_off(f, *knee);
        if (o.gamma_correct_exr) to_srgb(f);
        cv::min(cv::max(f, 0.0), 1.0, f);
    } else {
        if (!o.as_float32 && picture.depth() == CV_8U) return picture;
        picture.convertTo(f, CV_32F, scale);
    }
    if (o.as_float32) return f;
    cv::Mat out;
    f.convertTo(out, CV_8U, 255.0);
    return out;
}

}  // namespace

cv::Mat decode_frame(const fs::path& path, const DecodeOptions& o) {
    return decoded(path, o, [&] { return frame_io::read_image_frame(path.string()); });
}

cv::Mat decode_frame_part(const fs::path& path, const DecodeOptions& o, const cv::Rect& part, cv::Size& whole) {
    return decoded(path, o, [&] { return frame_io::read_image_frame_part(path.string(), part, whole); });
}

std::vector<std::pair<std::string, cv::Mat>> load_sequence_frames(const std::string& frames_dir,
                                                                  const std::vector<std::string>& names,
                                                                  const DecodeOptions& options) {
    std::vector<std::pair<std::string, cv::Mat>> out(names.size());
    const auto load = [&](std::size_t i) {
        const fs::path path = fs::path(frames_dir) / names[i];
        cv::Mat picture = options.frame_store
                              ? options.frame_store->get(path.string(), [&] { return decode_frame(path, options); })
                              : decode_frame(path, options);
        out[i] = {names[i], std::move(picture)};
    };
    // The frames of a batch are decoded side by side (the batch is held whole anyway): a
    // reader decoding one frame after another paces the model behind it. On a worker of a
    // pool, or for one frame, on this thread; the first failure in frame order is raised.
    cpu_budget::side_by_side(cpu_budget::Kind::ENGINE_PREPARE, names.size(), load);
    return out;
}

}  // namespace tsy::frame_sequence
