#include "backend/holefill/plate_values.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/natural_sort.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/holefill/internal.h"
#include "backend/project/plate_record.h"

namespace tsy::holefill {

namespace {

bool is_float_depth(int depth) { return depth == CV_32F || depth == CV_64F || depth == CV_16F; }

// A plate still as the import decoded it into the master (`recipe`: the master's); with
// `overscan`, over the window its delivery covers.
cv::Mat read_plate(const fs::path& file, const import_recipe::ImportRecipe& recipe, bool overscan) {
    try {
        return overscan ? plate_stills::read_plate_still_for_delivery(file, recipe)
                        : plate_stills::read_plate_still(file, recipe);
    } catch (const std::exception& e) {
        throw RuzevuzidError(std::string("cannot read the plate frame ") + file.string() + ": " + e.what());
    }
}

cv::Mat read_unchanged(const fs::path& file, const char* what) {
    cv::Mat img;
    try {
        img = still_reader::read_or_empty(file, cv::IMREAD_UNCHANGED);
    } catch (const std::exception& e) {
        throw RuzevuzidError(std::string("cannot read the ") + what + " " + file.string() + ": " + e.what());
    }
    if (img.empty()) throw RuzevuzidError(std::string("cannot read the ") + what + " " + file.string());
    return img;
}

// Any still as 3-channel BGR, its alpha left out as the master leaves it out.
cv::Mat bgr_of(const cv::Mat& img) {
    cv::Mat out;
    if (img.channels() == 1) {
        cv::cvtColor(img, out, cv::COLOR_GRAY2BGR);
    } else if (img.channels() == 2) {
        cv::Mat planes[2];
        cv::split(img, planes);
        cv::cvtColor(planes[0], out, cv::COLOR_GRAY2BGR);
    } else if (img.channels() == 4) {
        cv::cvtColor(img, out, cv::COLOR_BGRA2BGR);
    } else if (img.channels() > 4) {
        std::vector<cv::Mat> planes;
        cv::split(img, planes);
        planes.resize(3);
        cv::merge(planes, out);
    } else {
        out = img;
    }
    return out;
}

import_recipe::ImportRecipe master_recipe(const fs::path& master_dir) {
    try {
        return jpeg_proxy::master_recipe_of(master_dir);
    } catch (const std::exception& e) {
        detail::log().warning("VOID: cannot read the master's recipe in %s (%s); taking the default", master_dir.string(),
                              e.what());
    }
    return {};
}

// The plate (float, blue-green-red) cut to the crop and brought to `size` as
// void_mask_utils::cut_and_scale does, a plate's NaN or infinite pixel spreading into no
// neighbour: at the plate's own size every value is passed as it is; averaged down (or
// spread), each delivered pixel is made of the finite values it covers alone, and is 0
// where it covers none.
cv::Mat cut_and_scale_finite(const cv::Mat& plate, const std::optional<void_mask_utils::PixelRect>& crop,
                             const void_mask_utils::FrameSize& size, const fs::path& source) {
    const cv::Mat cut = void_mask_utils::cut_and_scale(plate, crop, std::nullopt, cv::INTER_AREA, source);
    if (cut.cols == size.first && cut.rows == size.second) return cut;
    if (plate_stills::non_finite_pixels(cut) == 0)
        return void_mask_utils::cut_and_scale(cut, std::nullopt, size, cv::INTER_AREA, source);
    cv::Mat values = cut.clone(), weight(cut.size(), CV_32FC3, cv::Scalar::all(1.0));
    values.forEach<cv::Vec3f>([&weight](cv::Vec3f& v, const int* at) {
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(v[c])) {
                v[c] = 0.0f;
                weight.at<cv::Vec3f>(at[0], at[1])[c] = 0.0f;
            }
    });
    const cv::Mat sum = void_mask_utils::cut_and_scale(values, std::nullopt, size, cv::INTER_AREA, source);
    const cv::Mat share = void_mask_utils::cut_and_scale(weight, std::nullopt, size, cv::INTER_AREA, source);
    cv::Mat out(sum.size(), CV_32FC3);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            for (int c = 0; c < 3; ++c) {
                const float w = share.at<cv::Vec3f>(y, x)[c];
                out.at<cv::Vec3f>(y, x)[c] = w > 1e-6f ? sum.at<cv::Vec3f>(y, x)[c] / w : 0.0f;
            }
    return out;
}

// Runs make(i) for every delivered frame i of [0, count) side by side on a pool of
// FRAME_RECODE workers, as many as frames of `bytes_each` fit in memory (on this thread
// when not one can start, or when this thread is itself a pool's worker). The first
// failure in frame order is raised once no frame is being made any more; once
// `in.should_cancel` (asked on this thread) answers true no further frame is begun, and
// the answer is false.
bool side_by_side_until(const PlateValuesInputs& in, std::size_t count, std::int64_t bytes_each,
                        const std::function<void(std::size_t)>& make) {
    // should_cancel is asked on this thread only; the workers read what it last answered.
    std::atomic<bool> stopping{in.should_cancel && in.should_cancel()};
    auto finished = [&](std::size_t) {
        if (in.should_cancel && in.should_cancel()) stopping = true;
    };
    const int workers = cpu_budget::workers_within(cpu_budget::Kind::FRAME_RECODE, bytes_each, 2,
                                                   static_cast<std::int64_t>(count));
    std::optional<worker_pool::WorkerPool> pool;
    if (!stopping && workers > 1 && !cpu_budget::worker_kind()) {
        try {
            pool.emplace(static_cast<std::size_t>(workers), "plate-values",
                         cpu_budget::pool_initializer(cpu_budget::Kind::FRAME_RECODE));
        } catch (const RuzevuzidError&) {
            // Not one worker could start (a pids limit): the frames are made on this thread.
        }
    }
    if (!pool) {
        for (std::size_t at = 0; at < count && !stopping; ++at) {
            make(at);
            finished(at);
        }
    } else {
        worker_pool::run_in_order(*pool, 0, count, 2 * static_cast<std::size_t>(workers), make, finished,
                                  [&stopping] { return stopping.load(); });
    }
    return !stopping;
}

// The run's plate and quad-mask movies read in frame order at the delivery's size, for
// frames made out of order: each frame's pair is kept from when it is read until it is
// taken, so no more are held than frames are being made. The readers start with the
// first frame taken.
class MovieFrames {
public:
    // `first`: the first delivered frame, whose size the movies are read at.
    MovieFrames(fs::path plate_movie, fs::path quadmask_movie, fs::path first)
        : plate_movie_(std::move(plate_movie)), quadmask_movie_(std::move(quadmask_movie)), first_(std::move(first)) {}

    // Frame t's pair (the plate as the engine read it, in red-green-blue, and its quad
    // mask), `size` that of its delivered frame `delivered`; RuzevuzidError naming it when
    // the movies end before it.
    std::pair<cv::Mat, cv::Mat> take(std::size_t t, const fs::path& delivered, cv::Size size) {
        std::lock_guard hold(mutex_);
        if (!plates_) {
            if (t != 0) {
                // A first frame that cannot be read fails on its own; the rest read at their size.
                try {
                    size = still_reader::size_of(first_);
                } catch (const std::exception&) {
                }
            }
            const video_array_io::ReadOptions read{.width = size.width, .height = size.height};
            plates_ = std::make_unique<video_array_io::FrameReader>(plate_movie_, read);
            video_array_io::ReadOptions grey = read;
            grey.grey = true;
            grey.nearest = true;
            quads_ = std::make_unique<video_array_io::FrameReader>(quadmask_movie_, grey);
        }
        while (!ended_ && read_ <= t) {
            cv::Mat rgb, quad;
            try {
                if (!plates_->next(rgb) || !quads_->next(quad)) {
                    ended_ = true;
                    break;
                }
            } catch (...) {
                // Raised for every frame from the one that could not be read on.
                ended_ = true;
                failure_ = std::current_exception();
                break;
            }
            kept_.emplace(read_++, std::make_pair(std::move(rgb), std::move(quad)));
        }
        const auto it = kept_.find(t);
        if (it == kept_.end()) {
            if (failure_) std::rethrow_exception(failure_);
            throw RuzevuzidError("the run's movies end before the delivered frame " + delivered.string());
        }
        std::pair<cv::Mat, cv::Mat> pair = std::move(it->second);
        kept_.erase(it);
        return pair;
    }

private:
    fs::path plate_movie_, quadmask_movie_, first_;
    std::mutex mutex_;
    std::unique_ptr<video_array_io::FrameReader> plates_, quads_;
    std::map<std::size_t, std::pair<cv::Mat, cv::Mat>> kept_;
    std::size_t read_ = 0;
    bool ended_ = false;
    std::exception_ptr failure_;
};

// The delivered frames of an 8-bit plate given the header the plate's says of them, their
// encoding among it, each frame on its own (a string added to its header where that is all
// it needs, else the frame written again with the header), side by side as
// side_by_side_until makes them. Each frame is replaced whole under its name or left as it
// was. Answers whether a frame is not placed by the plate's windows (a crop or a resize of
// it).
bool say_plate_header_in(const PlateValuesInputs& in, const plate_stills::PlateHeader& header,
                         const std::function<bool(cv::Size)>& plate_pixels) {
    std::vector<fs::path> frames;
    for (const fs::path& frame : void_mask_utils::result_frames(in.delivery_dir))
        if (dir_scan::lower_extension_of(frame.filename().string()) == ".exr") frames.push_back(frame);
    if (frames.empty()) return false;
    std::atomic<bool> lost{false};
    auto make = [&](std::size_t at) {
        const fs::path& frame = frames[at];
        const cv::Size size = still_reader::size_of(frame);
        const plate_codecs::ExrHeaderFields said = plate_stills::delivery_header(header, size, plate_pixels(size));
        if (!plate_pixels(size)) lost = true;
        bool written = false;
        if (plate_stills::says_nothing(said, size)) {
            written = frame_io::add_exr_string_attribute(frame, std::string(frame_io::PLATE_ENCODING_ATTRIBUTE),
                                                         ENCODING_SRGB, /*durable=*/false);
        } else {
            written = frame_io::write_exr_frame(
                frame, bgr_of(read_unchanged(frame, "delivered frame")),
                {.pixel_aspect = said.pixel_aspect,
                 .text = {{std::string(frame_io::PLATE_ENCODING_ATTRIBUTE), ENCODING_SRGB}},
                 .colour = said.colour,
                 .placement = said.placement,
                 .durable = false});
        }
        if (!written) throw RuzevuzidError("cannot say the encoding in the delivered frame " + frame.string());
    };
    // A frame's file and its bytes with the string added, or its pixels decoded and encoded
    // again, are held while it is made.
    const cv::Size first = still_reader::size_of(frames.front());
    side_by_side_until(in, frames.size(), 3 * 3 * static_cast<std::int64_t>(sizeof(float)) * first.area(), make);
    return lost;
}

}  // namespace

float decode_master_value(float code, const std::string& float_transfer) {
    return plate_stills::decode_master_value(code, float_transfer);
}

cv::Mat in_plate_values(const cv::Mat& delivered, const cv::Mat& master, const cv::Mat& plate, const cv::Mat& hole,
                        const std::string& float_transfer) {
    CV_Assert(delivered.type() == CV_32FC3 && master.type() == CV_8UC3 && plate.type() == CV_32FC3);
    CV_Assert(hole.empty() || (hole.type() == CV_8UC1 && hole.size() == delivered.size()));
    cv::Mat outside;
    if (!hole.empty()) outside = hole == 0;
    return plate_stills::in_plate_values(delivered, master, plate, outside, float_transfer);
}

std::string deliver_in_plate_values(const PlateValuesInputs& in) {
    if (in.master_frames.empty()) return ENCODING_SRGB;
    // The master was numbered from the stills in their natural order.
    const std::vector<fs::path> masters = void_mask_utils::_list_sorted_frames(in.master_dir);
    const project::PlateDelivery delivery{.clip_root = in.clip_root,
                                          .masters = masters,
                                          .earlier_source = in.source_dir,
                                          .display_values = in.display_values,
                                          .job = "the removal",
                                          .log = &detail::log(),
                                          .log_prefix = "VOID"};
    const auto plate = project::plate_behind_master(delivery);
    // What the plate's header says of its pixels (their aspect, primaries and white, where
    // its windows lie), read as Edge Fix reads it, holds of every delivered frame.
    const plate_stills::PlateHeader header = project::delivered_plate_header(delivery, plate);
    // A frame at the plate's own pixels, the whole of its display window: neither cut to a
    // crop nor resized, so that the plate's windows place it.
    const auto plate_pixels = [&in, &header](cv::Size frame) {
        return !in.crop_box && header.windows &&
               frame == cv::Size(header.windows->display.width(), header.windows->display.height());
    };
    const auto say_windows_lost = [&header](const char* why) {
        const auto& w = header.windows;
        if (w && plate_stills::has_overscan(*w))
            detail::log().warning("VOID: the plate holds pixels outside its display window (data window "
                                  "(%d,%d)-(%d,%d), display window (%d,%d)-(%d,%d)); %s",
                                  w->data.x_min, w->data.y_min, w->data.x_max, w->data.y_max, w->display.x_min,
                                  w->display.y_min, w->display.x_max, w->display.y_max, why);
    };
    // An 8-bit plate is the master: the engine's values are the plate's already. Its frames'
    // headers say so, as every delivery's do, and say what the plate's header says of them.
    if (!plate) {
        const bool lost = say_plate_header_in(in, header, plate_pixels);
        say_windows_lost(lost ? "the delivery, a crop or a resize of it, is not placed by the plate's windows"
                              : "a delivery in display values holds the display window alone, as the master does");
        return ENCODING_SRGB;
    }
    const std::vector<fs::path>& sources = plate->files;
    const int depth = plate->depth;
    const bool float_plate = is_float_depth(depth);
    std::map<fs::path, std::size_t> position;
    for (std::size_t i = 0; i < masters.size(); ++i) position.emplace(masters[i], i);
    const std::vector<fs::path> delivered = void_mask_utils::result_frames(in.delivery_dir);
    // The engine pairs its plate and mask frames by position from the first.
    if (delivered.size() > in.master_frames.size())
        throw RuzevuzidError("the delivery " + in.delivery_dir.string() + " holds " + std::to_string(delivered.size()) +
                             " frame(s) for " + std::to_string(in.master_frames.size()) + " plate frame(s)");
    // Integer plates went into the master by a plain scale, float plates through the
    // recipe's transfer; a filled value goes back the same road.
    const import_recipe::ImportRecipe recipe = master_recipe(in.master_dir);
    const std::string transfer = float_plate ? recipe.float_transfer : std::string(import_recipe::TRANSFER_CLAMP);

    // What the frames hold once rewritten: a filled value goes back through the transfer;
    // a log plate's integer code values are delivered as they are.
    const std::string encoding = float_plate && transfer == import_recipe::TRANSFER_SRGB ? ENCODING_LINEAR
                                 : plate_stills::log_encoded(sources.front())           ? std::string(plate_stills::ENCODING_LOG)
                                                                                         : ENCODING_SRGB;

    if (delivered.empty()) return encoding;
    // The plate and the masks as the engine read them: through the same reader, at the
    // delivery's size, so that what it left alone matches to the code value.
    MovieFrames movies(in.plate_movie, in.quadmask_movie, delivered.front());
    std::atomic<std::int64_t> non_finite{0};  // the plate's pixels of a NaN or infinite channel, for the log
    std::atomic<bool> lost{false};            // a frame that is a crop or a resize of the plate, which its windows cannot place
    auto make = [&](std::size_t t) {
        const cv::Mat d = read_unchanged(delivered[t], "delivered frame");
        cv::Mat d3;
        bgr_of(d).convertTo(d3, CV_32F);
        const auto at = position.find(in.master_frames[t]);
        if (at == position.end())
            throw RuzevuzidError("the plate frame " + in.master_frames[t].string() + " is not in " +
                                 in.master_dir.string());
        const fs::path& source = sources[at->second];
        // At the plate's own pixels, the delivery holds the plate's overscan around them.
        const bool placed = plate_pixels(d3.size());
        const bool overscan = placed && plate_stills::has_overscan(*header.windows);
        if (!placed) lost = true;
        cv::Mat whole;
        // Read as the master was made, so that it lies under the masks drawn on the master.
        const cv::Mat plate_still = read_plate(source, recipe, overscan);
        bgr_of(plate_still).convertTo(whole, CV_32F, plate_stills::unit_scale(plate_still.depth()));
        non_finite += plate_stills::non_finite_pixels(whole);
        cv::Mat plate = overscan ? whole(plate_stills::display_in_delivery(*header.windows)) : whole;
        // Averaged down (or spread) to the delivery's pixels: the linear values a
        // compositor's own resize would give.
        plate = cut_and_scale_finite(plate, in.crop_box, void_mask_utils::FrameSize{d3.cols, d3.rows}, source);

        const auto [engine_rgb, quad] = movies.take(t, delivered[t], d3.size());
        cv::Mat master;
        cv::cvtColor(engine_rgb, master, cv::COLOR_RGB2BGR);
        cv::Mat out = in_plate_values(d3, master, plate, void_mask_utils::hole_from_quad(quad), transfer);
        if (overscan) out = plate_stills::around_display(out, whole, *header.windows);
        // The header says what the plate's header says of its pixels (their aspect, primaries
        // and white, where they lie) from the frame's one write.
        const plate_codecs::ExrHeaderFields said = plate_stills::delivery_header(header, out.size(), placed);
        if (!frame_io::write_exr_frame(delivered[t], out,
                                       {.pixel_aspect = said.pixel_aspect,
                                        .text = {{std::string(frame_io::PLATE_ENCODING_ATTRIBUTE), encoding}},
                                        .colour = said.colour,
                                        .placement = said.placement,
                                        .durable = false}))
            throw RuzevuzidError("cannot write the delivered frame " + delivered[t].string());
    };
    // The plate's still decoded, in float, cut and scaled, and the delivered frame in and
    // out, are held while a frame is made.
    std::int64_t plate_area = 3840LL * 2160LL;
    try {
        const cv::Size size = still_reader::size_of(sources.front());
        if (size.area() > 0) plate_area = size.area();
    } catch (const std::exception&) {
        // Measured as a UHD frame.
    }
    if (!side_by_side_until(in, delivered.size(), 4 * 3 * static_cast<std::int64_t>(sizeof(float)) * plate_area, make))
        return encoding;
    if (lost) say_windows_lost("the delivery, a crop or a resize of it, is not placed by the plate's windows");
    if (non_finite > 0)
        detail::log().warning("VOID: the plate %s holds %d non-finite pixel(s) (NaN or infinite) over the %d delivered "
                              "frame(s): delivered as they are where the delivery keeps the plate at its own size, "
                              "made finite where it is removed or resized",
                              sources.front().parent_path().string(), non_finite.load(),
                              static_cast<std::int64_t>(delivered.size()));
    return encoding;
}

}  // namespace tsy::holefill
