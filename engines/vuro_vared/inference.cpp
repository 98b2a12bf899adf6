#include "engines/vuro_vared/inference.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/mematte_registry.h"
#include "engines/mematte/solver.h"

namespace tsy::vuro_vared {

namespace fs = std::filesystem;
namespace vs = vuro_vared_sizes;

namespace {

// Band widths for a mask that arrives without a seed.
constexpr int HARD_MASK_BAND_PX = static_cast<int>(mematte_registry::DEFAULT_ERODE_PX);

std::optional<fs::path> env_models_root() {
    const char* raw = std::getenv("TESSALY_MODELS_PATH");
    if (!raw || !*raw) return std::nullopt;
    return fs::path(raw);
}

using json_fields::number_or;

cv::Mat single_channel_u8(const cv::Mat& mask) {
    cv::Mat m = mask;
    if (m.channels() > 1) cv::extractChannel(m, m, 0);
    if (m.depth() == CV_32F || m.depth() == CV_64F) m.convertTo(m, CV_8U, 255.0);
    else if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
    else if (m.depth() != CV_8U) m.convertTo(m, CV_8U);
    return m;
}

// What one frame is solved at: the picture, the trimap, and how its alpha goes back.
struct Solve {
    cv::Mat image;   // float32 x3
    cv::Mat trimap;  // 8-bit labels
    // The picture and the trimap at the working size (those above on a plate no larger
    // than it): the band is solved there and its alpha brought up to `image`'s size.
    cv::Mat work_image, work_trimap;
    cv::Size box;    // the size the alpha is brought to before it is pasted
    std::optional<crop_window::CropWindow> at;  // where it is pasted on the plate
    // The hard mask's confident regions at the working size and at the solve's size (the
    // latter only when they differ); none for a seeded mask, whose grey band says itself
    // what is certain.
    mematte::StartPrior held, held_full;
    // The hard mask at `image`'s size (none for a seeded mask), and what its floor there is
    // made with: the band in `image`'s pixels, the plate's short side and `image`'s pixels
    // per plate pixel.
    cv::Mat mask;
    double floor_band = 0.0;
    int short_side = 0;
    double scale = 1.0;
    // The band a still object is judged by (mematte::plate_band).
    double band = 0;
    // Where the band is widened over a soft edge of the picture (mematte::soft_edge, at
    // `image`'s size), and the trimap as it was before (the floor's).
    mematte::SoftEdge soft;
    cv::Mat floor_trimap;
};

bool seeded(const cv::Mat& mask) {
    // A seed holds only 0, 128 and 255; a mask with other greys (an anti-aliased or resized
    // hard mask) is taken as a hard mask.
    return cv::countNonZero(mask == 128) > 0 && cv::countNonZero((mask != 0) & (mask != 128) & (mask != 255)) == 0;
}

// The confident regions of a hard mask brought to `solve` (the size the band is solved at,
// the mask's own when empty), for a plate of `short_side` rows at the mask's scale and a
// band of `band` of the mask's pixels, held as the MEMatte engine holds them.
mematte::StartPrior held_by(const cv::Mat& mask, int short_side, double band, cv::Size solve = {}) {
    if (seeded(mask)) return {};
    cv::Mat at = mask;
    if (!solve.empty() && solve != mask.size()) cv::resize(mask, at, solve, 0, 0, cv::INTER_NEAREST);
    const double scale = double(at.cols) / std::max(1, mask.cols);
    return mematte::hard_mask_prior(at, short_side, scale, mematte::CLEAR_FROM, band * scale);
}

// The share of its size at which a frame is solved: 1 up to the pipeline's working rows,
// below that for a larger plate (`short_side` rows at the plate's scale; `at_plate`: the
// picture's pixels per plate pixel).
double working_scale(const Pipeline& p, int short_side, double at_plate) {
    const double rows = short_side * at_plate;
    if (p.working_rows <= 0 || rows <= p.working_rows) return 1.0;
    return p.working_rows / rows;
}

// The picture and the trimap brought to the working size, and the hard mask's confident
// regions there.
void to_working_size(const Pipeline& p, Solve& s, const cv::Mat& mask, int short_side) {
    const double f = working_scale(p, short_side, double(s.image.cols) / std::max(1, mask.cols));
    const double mask_band = std::max(p.settings.erode_px, p.settings.dilate_px);
    cv::Mat at;
    if (!seeded(mask)) {
        at = mask;
        if (mask.size() != s.image.size()) cv::resize(mask, at, s.image.size(), 0, 0, cv::INTER_NEAREST);
        s.scale = double(s.image.cols) / std::max(1, mask.cols);
        // Where the picture's edge is spread past the band (a fast object's motion blur on
        // a large plate), the band is widened and the solve let in over it, as the MEMatte
        // engine does.
        s.soft = mematte::soft_edge(s.image, at, mask_band * s.scale, short_side, s.scale);
        s.floor_trimap = s.trimap;
        s.trimap = mematte::widened_trimap(s.trimap, at, s.soft, mask_band * s.scale);
    }
    if (f >= 1.0) {
        s.work_image = s.image;
        s.work_trimap = s.trimap;
    } else {
        const cv::Size work(std::max(3, int(std::lround(s.image.cols * f))), std::max(3, int(std::lround(s.image.rows * f))));
        cv::resize(s.image, s.work_image, work, 0, 0, cv::INTER_AREA);
        cv::resize(s.trimap, s.work_trimap, work, 0, 0, cv::INTER_NEAREST);
    }
    s.held = held_by(mask, short_side, mask_band, s.work_trimap.size());
    if (f < 1.0) s.held_full = held_by(mask, short_side, mask_band, s.trimap.size());
    mematte::let_in_where_soft(s.soft.zone, &s.held, nullptr);
    mematte::let_in_where_soft(s.soft.zone, &s.held_full, nullptr);
    s.band = mematte::plate_band(mask_band, short_side);
    if (!seeded(mask)) {
        s.floor_band = std::max(p.settings.erode_px, p.settings.dilate_px) * s.scale;
        s.short_side = short_side;
        s.mask = at;
    }
}

// The solve at `image`'s size taken to the hard mask's floor, the mask first moved back
// where the solve shows it slid, as the MEMatte engine takes it; a seeded mask's solve as
// it is. `trust` is given the floor's trust in the solve (empty for a seeded mask's).
cv::Mat on_the_floor(const Solve& s, const cv::Mat& alpha, cv::Mat& trust) {
    trust = cv::Mat();
    if (s.mask.empty() || alpha.size() != s.mask.size()) return alpha;
    const cv::Mat moved = mematte::slid_back(s.mask, alpha, s.floor_band, s.short_side, s.scale);
    mematte::MaskFloor floor = mematte::mask_floor(s.image, moved, s.floor_trimap.empty() ? s.trimap : s.floor_trimap,
                                                   s.floor_band, s.short_side, s.scale);
    mematte::let_in_where_soft(s.soft.zone, nullptr, &floor.trust);
    trust = floor.trust;
    return mematte::on_the_floor(alpha, floor);
}

// The weight with which the solve at the frame's size holds to the working size's matte
// where the picture carries nothing finer than the working size keeps.
constexpr double COARSE_HOLD = 1.0;

// A working-size alpha at the frame's solve size. Brought up alone it would lose what only
// the full size resolves (a strand a pixel wide), and a guided filter of the full-size
// frame would bring back its grain, different in every frame. So the band is solved again
// at the full size, started from the working size's matte and held to it where the
// picture is no finer than at the working size (the full-size frame differs little from
// the working-size frame brought back up: a motion blur, a defocus, a smooth texture),
// free of it where the picture holds finer detail, by as much as the detail exceeds the
// solver's colour scale. The hard mask's hold applies as at the working size (`held`, the
// hold the working size was solved with), the parts of its core that the working size's
// solve let fall through and held again included: a core whose colours match the
// background (a furry head's dark fur before foliage) falls through at the full size just
// as it did there.
cv::Mat from_working_size(const Pipeline& p, const Solve& s, const cv::Mat& alpha, const mematte::StartPrior& held) {
    if (alpha.size() == s.image.size()) return alpha;
    cv::Mat up;
    cv::resize(alpha, up, s.image.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Mat free = mematte::finer_than(s.image, s.work_image, p.settings.solver.colour_sigma);
    const mematte::StartPrior coarse{up, (1.0 - free) * COARSE_HOLD + p.settings.solver.prior_weight};
    mematte::StartPrior held_full = s.held_full;
    if (!held_full.weight.empty() && held.weight.size() == alpha.size()) {
        cv::Mat fallen = held.weight >= mematte::FALLEN_CORE_WEIGHT;
        if (cv::countNonZero(fallen) > 0) {
            cv::resize(fallen, fallen, s.image.size(), 0, 0, cv::INTER_NEAREST);
            held_full.weight = held_full.weight.clone();
            held_full.weight.setTo(mematte::FALLEN_CORE_WEIGHT, fallen & (held_full.weight > 0));
        }
    }
    const mematte::StartPrior prior = mematte::combined_prior(held_full, coarse);
    return mematte::solve_closed_form(s.image, s.trimap, p.settings.solver, nullptr, &prior);
}

Solve geometry(const Pipeline& p, const PrefetchFeed& feed, const InferenceOptions& o, std::int64_t position,
               const Pulled& pulled) {
    const cv::Mat& frame = pulled.first;
    const cv::Mat mask = single_channel_u8(pulled.second);
    std::optional<crop_window::Window> window;
    if (o.crop_windows) {
        const auto it = o.crop_windows->find(position);
        if (it != o.crop_windows->end()) window = it->second;
    }
    Solve s;
    const int short_side = o.plate_size ? std::min(o.plate_size->first, o.plate_size->second)
                                        : std::min(mask.rows, mask.cols);
    if (feed.frames_at_canvas()) {
        if (!window) throw ValueError("cpu engine: frame " + std::to_string(position) + " is on the canvas without a window");
        const auto& box = crop_window::box_of(*window);
        const int bw = box.width(), bh = box.height();
        if (mask.cols != bw || mask.rows != bh)
            throw ValueError("cpu engine: the mask of frame " + std::to_string(position) + " is " +
                             std::to_string(mask.cols) + "x" + std::to_string(mask.rows) + ", its window " +
                             std::to_string(bw) + "x" + std::to_string(bh));
        const cv::Rect content = letterbox_rect(bw, bh, frame.cols, frame.rows);
        const cv::Mat inside = mematte::frame_to_float(frame(content));
        cv::Mat trimap = trimap_of_mask(mask, p.settings);
        if (content.width > bw || content.height > bh) {
            // The input only enlarged the window: solve at the window's own size.
            cv::resize(inside, s.image, cv::Size(bw, bh), 0, 0, cv::INTER_AREA);
            s.trimap = trimap;
        } else {
            s.image = inside;
            cv::resize(trimap, s.trimap, content.size(), 0, 0, cv::INTER_NEAREST);
        }
        to_working_size(p, s, mask, short_side);
        s.box = cv::Size(bw, bh);
        s.at = box;
        return s;
    }
    if (frame.rows != mask.rows || frame.cols != mask.cols)
        throw ValueError("cpu engine: the mask of frame " + std::to_string(position) + " is " +
                         std::to_string(mask.cols) + "x" + std::to_string(mask.rows) + ", the frame " +
                         std::to_string(frame.cols) + "x" + std::to_string(frame.rows));
    if (window) {
        const auto& box = crop_window::box_of(*window);
        s.image = mematte::frame_to_float(box.crop(frame));
        const cv::Mat cut = box.crop(mask);
        s.trimap = trimap_of_mask(cut, p.settings);
        to_working_size(p, s, cut, short_side);
        s.box = s.image.size();
        s.at = box;
        return s;
    }
    s.image = mematte::frame_to_float(frame);
    s.trimap = trimap_of_mask(mask, p.settings);
    to_working_size(p, s, mask, short_side);
    s.box = s.image.size();
    return s;
}

cv::Mat to_output(const Solve& s, const cv::Mat& alpha, const InferenceOptions& o) {
    cv::Mat boxed = alpha;
    if (alpha.size() != s.box) cv::resize(alpha, boxed, s.box, 0, 0, cv::INTER_LINEAR);
    if (!o.plate_size) return boxed.clone();
    const auto [rows, cols] = *o.plate_size;
    if (!s.at) {
        if (boxed.rows != rows || boxed.cols != cols)
            throw ValueError("cpu engine: a " + std::to_string(boxed.cols) + "x" + std::to_string(boxed.rows) +
                             " frame on a " + std::to_string(cols) + "x" + std::to_string(rows) + " plate without a window");
        return boxed.clone();
    }
    return s.at->paste(boxed, rows, cols);
}

// The part of an output that its frame's window covers: the rest of the plate is 0 (a
// shared frame's cross-fade mixes two outputs of the same window). The whole output where
// the frame has no window or no plate.
cv::Rect covered(const Solve& s, const cv::Mat& output, const InferenceOptions& o) {
    const cv::Rect whole(0, 0, output.cols, output.rows);
    if (!s.at || !o.plate_size) return whole;
    return cv::Rect(s.at->x0, s.at->y0, s.at->width(), s.at->height()) & whole;
}

// How still each pixel is between two solves of the same geometry, as a prior weight.
cv::Mat still_weight(const cv::Mat& now, const cv::Mat& before, double weight, double sigma) {
    cv::Mat diff;
    cv::absdiff(now, before, diff);
    std::vector<cv::Mat> ch;
    cv::split(diff, ch);
    cv::Mat d = cv::max(cv::max(ch[0], ch[1]), ch[2]);
    cv::Mat w;
    cv::multiply(d, d, w, 1.0 / (sigma * sigma));
    cv::exp(-w, w);
    return w * weight;
}

}  // namespace

std::shared_ptr<Pipeline> load_vuro_vared(const std::string& device, const StatusCb& status_cb,
                                          const std::optional<fs::path>& models_root) {
    const auto root = models_root ? models_root : env_models_root();
    if (!root)
        throw std::runtime_error("cpu engine: TESSALY_MODELS_PATH is not set; the Vuro Vared model folder cannot be found");
    const fs::path folder = *root / std::string(MODEL_DIR);
    const fs::path config_path = folder / std::string(CONFIG_FILE);
    std::error_code ec;
    if (!fs::is_regular_file(config_path, ec))
        throw std::runtime_error("cpu engine: the Vuro Vared model folder " + folder.string() +
                                 " has no " + std::string(CONFIG_FILE) + " (tessaly-setup-models writes it)");
    if (status_cb) status_cb("Vuro Vared (cpu engine): reading the checkpoint", 0.0);
    Json config;
    try {
        config = json::loads(atomic_io::read_bytes(config_path));
    } catch (const std::exception& e) {
        throw std::runtime_error("cpu engine: " + config_path.string() + " is not readable JSON: " + e.what());
    }
    auto p = std::make_shared<Pipeline>();
    p->device = device == "cuda" ? "cpu" : device;
    p->folder = folder;
    p->settings = mematte::read_checkpoint(folder / std::string(CHECKPOINT_FILE), "Vuro Vared");
    const double chunk = number_or(config, "vae_decode_chunk", static_cast<double>(vs::DEFAULT_VAE_DECODE_CHUNK));
    if (!(chunk >= 1 && chunk <= 64 && std::floor(chunk) == chunk))
        throw std::runtime_error("cpu engine: " + config_path.string() + ": vae_decode_chunk must be 1 to 64");
    p->vae_decode_chunk = static_cast<std::int64_t>(chunk);
    p->temporal_weight = std::max(0.0, number_or(config, "temporal_weight", p->temporal_weight));
    p->still_sigma = std::max(1e-4, number_or(config, "still_sigma", p->still_sigma));
    if (std::ifstream marker(folder / std::string(OOM_MARKER)); marker) {
        long n = 0;
        if (marker >> n) p->oom_after_frames = n;
    }
    if (std::ifstream marker(folder / std::string(HOLD_MARKER)); marker) {
        long ms = 0;
        if (marker >> ms) p->wait_before_each_frame_ms = std::max(0L, ms);
    }
    if (status_cb) status_cb("Vuro Vared (cpu engine): ready", 1.0);
    return p;
}

fs::path write_model_folder(const fs::path& models_root) {
    const fs::path folder = models_root / std::string(MODEL_DIR);
    tsy::durable::make_folders(folder);
    mematte::Checkpoint c;
    c.erode_px = HARD_MASK_BAND_PX;
    c.dilate_px = static_cast<int>(mematte_registry::DEFAULT_DILATE_PX);
    mematte::write_checkpoint(folder / std::string(CHECKPOINT_FILE), c);
    const Json config = {{"engine", "cpu"},
                         {"vae_decode_chunk", vs::DEFAULT_VAE_DECODE_CHUNK},
                         {"temporal_weight", 1.0},
                         {"still_sigma", 0.01}};
    atomic_io::write_text(folder / std::string(CONFIG_FILE), json::dumps(config, {.indent = 2}) + "\n");
    return folder;
}

cv::Mat trimap_of_mask(const cv::Mat& mask_in, const mematte::Checkpoint& settings) {
    const cv::Mat mask = single_channel_u8(mask_in);
    if (seeded(mask)) {
        cv::Mat t(mask.size(), CV_8UC1, cv::Scalar(128));
        t.setTo(255, mask >= 200);
        t.setTo(0, mask <= 50);
        return t;
    }
    return adaptive_trimap::fixed_trimap(mask, settings.erode_px, settings.dilate_px);
}

void run_inference(const Pipeline& p, PrefetchFeed& feed, const InferenceOptions& o,
                   const std::function<void(Piece)>& on_piece) {
    struct Closer {
        PrefetchFeed& feed;
        ~Closer() { feed.close(); }
    } closer{feed};
    const std::int64_t total = feed.total();
    const auto [window, overlap] = vs::validate_temporal_settings(o.chunk_size, o.overlap, p.vae_decode_chunk);
    const auto plan = vs::plan_windows(total, window, overlap, p.vae_decode_chunk);
    // The feed reads up to the next window's new frames ahead, as memory allows; it must
    // hold at least the overlap, which the next window reads again, and the frame after.
    feed.start(static_cast<std::int64_t>(plan.size()), window + std::max<std::int64_t>(window - overlap, 1),
               overlap + 1);
    logging::get_logger("engines.vuro_vared")
        .debug("Vuro Vared (cpu engine): %d frames in %d windows of %d (overlap %d)", total,
               static_cast<std::int64_t>(plan.size()), window, overlap);

    // Frames the window before left for this one: its alphas at solve size (the start of the
    // overlap frames) and its outputs (what the cross-fade mixes), with where they lie.
    std::map<std::int64_t, cv::Mat> held_solved, held_out;
    std::map<std::int64_t, cv::Rect> held_placed;
    long solved_frames = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& w = plan[i];
        if (o.on_chunk) o.on_chunk(static_cast<std::int64_t>(i), w);
        feed.window_entered(static_cast<std::int64_t>(i));
        const std::int64_t next_start = i + 1 < plan.size() ? plan[i + 1].start : total;
        std::map<std::int64_t, cv::Mat> solved, out;
        std::map<std::int64_t, cv::Rect> placed;
        cv::Mat prev_image, prev_alpha;
        // The frame before at the solve's size: its picture, its mask and the matte delivered.
        cv::Mat prev_full_image, prev_mask, prev_full, prev_frames;
        std::optional<crop_window::CropWindow> prev_at;  // where the frame before was cut from the plate
        for (std::int64_t pos = w.start; pos < w.end; ++pos) {
            if (p.oom_after_frames && solved_frames >= *p.oom_after_frames)
                throw std::runtime_error("CUDA out of memory. Tried to allocate 2.00 GiB (cpu engine: injected after " +
                                         std::to_string(*p.oom_after_frames) + " frames)");
            if (p.wait_before_each_frame_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(p.wait_before_each_frame_ms));
            const Pulled pulled = feed.frame(pos);
            const Solve s = geometry(p, feed, o, pos, pulled);
            // Everything from here to the output is at the working size.
            const cv::Size work = s.work_trimap.size();
            mematte::StartPrior prior;
            const auto fed = held_solved.find(pos);
            if (o.mask_feedback && fed != held_solved.end() && fed->second.size() == work) {
                if (p.temporal_weight > 0)
                    prior = {fed->second, cv::Mat(work, CV_32F, cv::Scalar(p.temporal_weight))};
            } else if (!prev_alpha.empty() && prev_alpha.size() == work && prev_at == s.at && p.temporal_weight > 0) {
                // Only from a frame cut from the same place of the plate, as the carry below:
                // a window moved or resized on the canvas lays other pixels of the plate on
                // the same place of the cut, and where they match in colour the start pulled
                // the solve toward the matte of what lay there in the frame before.
                prior = {prev_alpha, still_weight(s.work_image, prev_image, p.temporal_weight, p.still_sigma)};
            }
            const mematte::StartPrior temporal = prior;
            prior = mematte::combined_prior(s.held, temporal);
            cv::Mat alpha = mematte::solve_closed_form(s.work_image, s.work_trimap, p.settings.solver, nullptr,
                                                       prior.alpha.empty() ? nullptr : &prior);
            mematte::StartPrior held = s.held;
            if (mematte::hold_fallen_core(held, alpha)) {
                prior = mematte::combined_prior(held, temporal);
                alpha = mematte::solve_closed_form(s.work_image, s.work_trimap, p.settings.solver, nullptr, &prior);
            }
            ++solved_frames;
            cv::Mat trust;
            cv::Mat full = on_the_floor(s, from_working_size(p, s, alpha, held), trust);
            // The matte is carried from the one delivered for the frame before as the
            // MEMatte engine carries it: pulled toward it where the picture is unchanged
            // (the start from the frame before pulls the solve alone, which the floor
            // then sets back to this frame's mask); mixed with it, carried along, on the
            // soft edge of an object that moved whole; and where the mask did not change and
            // the object's own pixels hold still, it stays as it was delivered, whatever
            // moves behind the object's soft parts.
            // Only from a frame cut from the same place of the plate: a window that moved
            // with the object shows other pixels at the same place of the cut.
            if (!s.mask.empty() && prev_mask.size() == s.mask.size() && prev_full.size() == full.size() &&
                prev_at == s.at && p.temporal_weight > 0) {
                const double band = s.band;
                const cv::Mat solved = full;
                full = mematte::pulled_toward_before(full, prev_full, s.image, prev_full_image, p.temporal_weight,
                                                     p.still_sigma);
                full = mematte::followed_from_before(full, prev_full, s.image, prev_full_image, s.mask, prev_mask, band,
                                                     mematte::FOLLOWED_SHARE, s.short_side * s.scale);
                const cv::Mat kept = mematte::still_object(s.image, s.mask, prev_full_image, prev_mask, band);
                full = mematte::held_from_before(full, prev_full, kept, s.mask, prev_mask, band, prev_frames, solved,
                                                 trust, s.floor_band / 4.0);
            } else {
                prev_frames = cv::Mat();
            }
            prev_full = full;
            prev_full_image = s.image;
            prev_mask = s.mask;
            prev_at = s.at;
            cv::Mat result = to_output(s, full, o);
            const auto before = held_out.find(pos);
            if (o.boundary_blend && before != held_out.end()) {
                // Shared frames fade from the earlier window's alpha to this one's, on the
                // whole plate.
                const cv::Mat earlier = on_plate(before->second, held_placed.at(pos), result.rows, result.cols);
                const double t = static_cast<double>(pos - w.start + 1) / static_cast<double>(overlap + 1);
                if (earlier.size() == result.size()) cv::addWeighted(earlier, 1.0 - t, result, t, 0.0, result);
            }
            // Each output is kept as only what its window covers of the plate (the rest is
            // 0). Only the shared frames' alphas are wanted again (by the next window); a
            // frame before them is final, and kept as the publisher takes it (`settle`).
            const cv::Rect at = covered(s, result, o);
            const cv::Mat part = result(at);
            placed[pos] = at;
            if (pos >= next_start) {
                solved[pos] = alpha;
                out[pos] = part.clone();
            } else {
                out[pos] = o.settle ? o.settle(part) : part.clone();
                // No later window reads this frame again.
                feed.release_before(pos + 1);
            }
            prev_image = s.work_image;
            prev_alpha = alpha;
            if (o.on_status)
                o.on_status("decoding", static_cast<double>(pos - w.start + 1) / static_cast<double>(w.length()));
        }
        Piece piece{w.start, {}, {}};
        for (std::int64_t pos = w.start; pos < std::min(next_start, w.end); ++pos) {
            piece.alphas.push_back(out[pos]);
            piece.placed.push_back(placed[pos]);
        }
        held_solved.clear();
        held_out.clear();
        held_placed.clear();
        for (std::int64_t pos = next_start; pos < w.end; ++pos) {
            held_solved[pos] = solved[pos];
            held_out[pos] = out[pos];
            held_placed[pos] = placed[pos];
        }
        feed.release_before(next_start);
        if (!piece.alphas.empty()) on_piece(std::move(piece));
    }
}

}  // namespace tsy::vuro_vared
