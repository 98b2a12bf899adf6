#include "backend/holefill/plate_values.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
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

// The delivered frames of an 8-bit plate given the header the plate's says of them, their
// encoding among it, each frame on its own (a string added to its header where that is all
// it needs, else the frame written again with the header), side by side on a pool of
// FRAME_RECODE workers as many as the frames' pixels fit in memory. Each frame is replaced
// whole under its name or left as it was. The first failing frame in frame order is
// raised once no frame is being made any more; once `should_cancel` (asked on this thread)
// answers true no further frame is begun. Answers whether a frame is not placed by the
// plate's windows (a crop or a resize of it).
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
    // should_cancel is asked on this thread only; the workers read what it last answered.
    std::atomic<bool> stopping{in.should_cancel && in.should_cancel()};
    if (stopping) return lost;
    auto finished = [&](std::size_t) {
        if (in.should_cancel && in.should_cancel()) stopping = true;
    };
    // A frame's file and its bytes with the string added, or its pixels decoded and encoded
    // again, are held while it is made.
    const cv::Size first = still_reader::size_of(frames.front());
    const std::int64_t bytes_each = 3 * static_cast<std::int64_t>(first.area()) * 3 * static_cast<std::int64_t>(sizeof(float));
    const std::int64_t count = static_cast<std::int64_t>(frames.size());
    const int workers = cpu_budget::workers_within(cpu_budget::Kind::FRAME_RECODE, bytes_each, 2, count);
    std::optional<worker_pool::WorkerPool> pool;
    if (workers > 1 && !cpu_budget::worker_kind()) {
        try {
            pool.emplace(static_cast<std::size_t>(workers), "plate-header",
                         cpu_budget::pool_initializer(cpu_budget::Kind::FRAME_RECODE));
        } catch (const RuzevuzidError&) {
            // Not one worker could start (a pids limit): the frames are made on this thread.
        }
    }
    if (!pool) {
        for (std::size_t at = 0; at < frames.size() && !stopping; ++at) {
            make(at);
            finished(at);
        }
        return lost;
    }
    worker_pool::run_in_order(*pool, 0, frames.size(), 2 * static_cast<std::size_t>(workers), make, finished,
                              [&stopping] { return stopping.load(); });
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

    std::unique_ptr<video_array_io::FrameReader> plates, quads;
    std::int64_t non_finite = 0;  // the plate's pixels of a NaN or infinite channel, for the log
    bool lost = false;            // a frame that is a crop or a resize of the plate, which its windows cannot place
    for (std::size_t t = 0; t < delivered.size(); ++t) {
        if (in.should_cancel && in.should_cancel()) return encoding;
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
        lost = lost || !placed;
        cv::Mat whole;
        // Read as the master was made, so that it lies under the masks drawn on the master.
        const cv::Mat plate_still = read_plate(source, recipe, overscan);
        bgr_of(plate_still).convertTo(whole, CV_32F, plate_stills::unit_scale(plate_still.depth()));
        non_finite += plate_stills::non_finite_pixels(whole);
        cv::Mat plate = overscan ? whole(plate_stills::display_in_delivery(*header.windows)) : whole;
        // Averaged down (or spread) to the delivery's pixels: the linear values a
        // compositor's own resize would give.
        plate = cut_and_scale_finite(plate, in.crop_box, void_mask_utils::FrameSize{d3.cols, d3.rows}, source);

        // The plate and the masks as the engine read them: through the same reader, at the
        // delivery's size, so that what it left alone matches to the code value.
        if (!plates) {
            const video_array_io::ReadOptions read{.width = d3.cols, .height = d3.rows};
            plates = std::make_unique<video_array_io::FrameReader>(in.plate_movie, read);
            video_array_io::ReadOptions grey = read;
            grey.grey = true;
            grey.nearest = true;
            quads = std::make_unique<video_array_io::FrameReader>(in.quadmask_movie, grey);
        }
        cv::Mat engine_rgb, quad;
        if (!plates->next(engine_rgb) || !quads->next(quad))
            throw RuzevuzidError("the run's movies end before the delivered frame " + delivered[t].string());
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
    }
    if (lost) say_windows_lost("the delivery, a crop or a resize of it, is not placed by the plate's windows");
    if (non_finite > 0)
        detail::log().warning("VOID: the plate %s holds %d non-finite pixel(s) (NaN or infinite) over the %d delivered "
                              "frame(s): delivered as they are where the delivery keeps the plate at its own size, "
                              "made finite where it is removed or resized",
                              sources.front().parent_path().string(), non_finite,
                              static_cast<std::int64_t>(delivered.size()));
    return encoding;
}

}  // namespace tsy::holefill
