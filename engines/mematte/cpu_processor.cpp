#include "engines/mematte/cpu_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/mattes/mematte_registry.h"
#include "engines/mematte/checkpoint_values.h"
#include "engines/mematte/model_folder.h"

namespace tsy::mematte {

namespace fs = std::filesystem;

namespace {

// Entry names of the checkpoint, with the range each value must lie in.
struct Entry {
    const char* key;
    double low;
    double high;
};
constexpr Entry ENTRIES[] = {
    {"solver.epsilon", 1e-12, 1.0},       {"solver.max_iterations", 1, 100000},
    {"solver.tolerance", 1e-14, 1.0},     {"solver.prior_weight", 0.0, 1.0},
    {"warm_start.radius", 1, 256},        {"warm_start.eps", 1e-12, 1.0},
    {"upsample.radius", 1, 256},          {"upsample.eps", 1e-12, 1.0},
    {"trimap.erode_px", 0, 4096},         {"trimap.dilate_px", 0, 4096},
    {"colour.weight", 0.0, 100.0},        {"colour.sigma", 1e-6, 10.0},
    {"solver.snap", 0.0, 0.5},
};

std::vector<std::string> entry_keys() {
    std::vector<std::string> keys;
    for (const Entry& e : ENTRIES) keys.emplace_back(e.key);
    return keys;
}

std::vector<double> values_of(const Checkpoint& c) {
    const SolverSettings& s = c.solver;
    return {s.epsilon, double(s.max_iterations), s.tolerance, s.prior_weight, double(s.warm_radius), s.warm_eps,
            double(s.upsample_radius), s.upsample_eps, double(c.erode_px), double(c.dilate_px),
            s.colour_weight, s.colour_sigma, s.snap};
}

int whole_setting(const Json& v, const char* key) {
    if (v.is_boolean()) throw TypeError(std::string(key) + " must be a whole number, not " + v.dump());
    const std::int64_t n = values::to_int(v);
    if (n < 0 || n > 1'000'000) throw ValueError(std::string(key) + " is out of range: " + v.dump());
    return static_cast<int>(n);
}

std::optional<fs::path> models_root() {
    const char* raw = std::getenv("TESSALY_MODELS_PATH");
    if (!raw || !*raw) return std::nullopt;
    return fs::path(raw);
}

}  // namespace

namespace {
// The settings a checkpoint of this engine holds fit in a few kilobytes; a file far larger
// is another model's weights.
constexpr off_t MAX_CHECKPOINT_BYTES = 256 * 1024 * 1024;
}  // namespace

fs::path checkpoint_path(const fs::path& root, const std::string& variant) {
    return root / std::string(mematte_registry::CHECKPOINT_DIR) / mematte_registry::checkpoint_name(variant);
}

Checkpoint read_checkpoint(const fs::path& path, std::string_view model) {
    const std::string what = "cpu engine: the " + std::string(model) + " checkpoint " + path.string();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
        throw std::runtime_error(what + " is missing (tessaly-setup-models writes it)");
    // Opened without blocking and judged on what was opened: a FIFO in its place would
    // otherwise hold the read for ever, a device would be read without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(what + " cannot be opened: " + std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular) {
        ::close(fd);
        throw std::runtime_error(what + " is not a regular file" +
                                 (fs::is_symlink(status) ? std::string(" (a link to something else)") : std::string()));
    }
    if (st.st_size > MAX_CHECKPOINT_BYTES) {
        ::close(fd);
        throw std::runtime_error(what + " holds " + std::to_string(st.st_size) + " bytes, too many for its settings");
    }
    const std::string bytes = atomic_io::read_bytes("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    const std::vector<std::string> keys = entry_keys();
    // The plain archive this engine writes is read here; anything else by the tensor
    // library, which the engine does not otherwise need.
    std::optional<CheckpointValues> plain = plain_checkpoint_values(bytes, keys);
    const CheckpointValues read = plain ? std::move(*plain) : library_checkpoint_values(bytes, keys);
    if (read.unreadable)
        throw std::runtime_error("cpu engine: " + path.string() + " is not a readable checkpoint: " + *read.unreadable);
    if (!read.dictionary)
        throw std::runtime_error("cpu engine: " + path.string() + " does not hold a dictionary of named tensors");
    std::vector<double> got;
    for (std::size_t i = 0; i < std::size(ENTRIES); ++i) {
        const Entry& e = ENTRIES[i];
        const CheckpointEntry entry = i < read.entries.size() ? read.entries[i] : CheckpointEntry{};
        if (entry.kind == CheckpointEntry::Kind::missing)
            throw std::runtime_error("cpu engine: " + path.string() + " lacks " + e.key);
        if (entry.kind == CheckpointEntry::Kind::not_scalar)
            throw std::runtime_error("cpu engine: " + path.string() + ": " + e.key + " is not a scalar tensor");
        const double d = entry.value;
        if (!std::isfinite(d) || d < e.low || d > e.high)
            throw std::runtime_error("cpu engine: " + path.string() + ": " + e.key + " is out of range");
        got.push_back(d);
    }
    Checkpoint c;
    c.solver.epsilon = got[0];
    c.solver.max_iterations = static_cast<int>(got[1]);
    c.solver.tolerance = got[2];
    c.solver.prior_weight = got[3];
    c.solver.warm_radius = static_cast<int>(got[4]);
    c.solver.warm_eps = got[5];
    c.solver.upsample_radius = static_cast<int>(got[6]);
    c.solver.upsample_eps = got[7];
    c.erode_px = static_cast<int>(got[8]);
    c.dilate_px = static_cast<int>(got[9]);
    c.solver.colour_weight = got[10];
    c.solver.colour_sigma = got[11];
    c.solver.snap = got[12];
    return c;
}

void write_checkpoint(const fs::path& path, const Checkpoint& checkpoint) {
    const std::string bytes = library_checkpoint_bytes(entry_keys(), values_of(checkpoint));
    tsy::durable::make_folders(path.parent_path());
    atomic_io::write_bytes(path, bytes);
}

fs::path write_model_folder(const fs::path& root) {
    const std::string variant(mematte_registry::DEFAULT_VARIANT);
    Checkpoint c;
    c.erode_px = static_cast<int>(mematte_registry::DEFAULT_ERODE_PX);
    c.dilate_px = static_cast<int>(mematte_registry::DEFAULT_DILATE_PX);
    const fs::path path = checkpoint_path(root, variant);
    write_checkpoint(path, c);
    return path.parent_path();
}

CpuProcessor::CpuProcessor(ProcessorOptions options) : options_(std::move(options)) {
    options_.model_variant = mematte_registry::normalize_variant(Json(options_.model_variant));
    widths_given_ = options_.trimap_erode_px.has_value() || options_.trimap_dilate_px.has_value();
    erode_px_ = static_cast<int>(options_.trimap_erode_px.value_or(mematte_registry::DEFAULT_ERODE_PX));
    dilate_px_ = static_cast<int>(options_.trimap_dilate_px.value_or(mematte_registry::DEFAULT_DILATE_PX));
}

void CpuProcessor::build() {
    if (checkpoint_) return;
    const auto root = models_root();
    if (!root) throw std::runtime_error("cpu engine: TESSALY_MODELS_PATH is not set; the MEMatte checkpoint cannot be found");
    const fs::path path = checkpoint_path(*root, options_.model_variant);
    if (build_status) build_status("MEMatte (cpu engine): reading " + path.filename().string(), 0.0);
    checkpoint_ = read_checkpoint(path);
    oom_after_.reset();
    if (std::ifstream marker(path.parent_path() / std::string(OOM_MARKER)); marker) {
        long n = 0;
        if (marker >> n) oom_after_ = n;
    }
    if (!widths_given_) {
        erode_px_ = checkpoint_->erode_px;
        dilate_px_ = checkpoint_->dilate_px;
    }
    if (build_status) build_status("MEMatte (cpu engine): solver settings read", 1.0);
}

void CpuProcessor::prebuild() { build(); }

void CpuProcessor::configure(const std::optional<Json>& erode, const std::optional<Json>& dilate,
                             const std::optional<Json>& max_internal_size) {
    std::optional<int> e, d, m;
    if (erode && !erode->is_null()) e = whole_setting(*erode, "trimap_erode_px");
    if (dilate && !dilate->is_null()) d = whole_setting(*dilate, "trimap_dilate_px");
    if (max_internal_size && !max_internal_size->is_null()) m = whole_setting(*max_internal_size, "max_internal_size");
    if (e) {
        erode_px_ = *e;
        widths_given_ = true;
    }
    if (d) {
        dilate_px_ = *d;
        widths_given_ = true;
    }
    if (m) max_internal_size_ = *m;
}

void CpuProcessor::ensure_loaded() {
    if (ready_) return;
    build();
    ready_ = true;
}

cv::Mat CpuProcessor::infer(const cv::Mat& frame, const cv::Mat& trimap, const std::optional<std::pair<int, int>>& within,
                            const StartPrior* prior) {
    if (!ready_ || !checkpoint_) throw std::runtime_error("cpu engine: MEMatte inference before its settings were read");
    if (oom_after_ && inferred_.fetch_add(1) >= *oom_after_)
        throw std::runtime_error("CUDA out of memory. Tried to allocate 1.00 GiB (cpu engine: injected after " +
                                 std::to_string(*oom_after_) + " frames)");
    return matte(frame, trimap, checkpoint_->solver, max_internal_size_, within, nullptr, prior);
}

cv::Mat CpuProcessor::infer_single(const cv::Mat& frame, const cv::Mat& trimap,
                                   const std::optional<std::pair<int, int>>& within) {
    return infer(frame, trimap, within, nullptr);
}

// With the hard mask at hand (no trimap given) and the default widths, the solve over the
// band is held by the mask's confident regions, so that the matte cannot wander into the
// core or the clear background the mask is sure of, whatever the plate's and the object's
// size. Widths of the job's own (a wide band for a motion-blurred edge) are solved free
// over their band, as they always were.
// The mask is the matte's floor (mask_floor): where the picture gives the solve no reason
// to move its edge, the mask's own edge stands; where the solve shows the mask slid off what
// it was drawn of, the mask moved back onto it (slid_back).
// The frames are solved one by one, each on its own, and carried in their order, as the
// matting host carries the frames of an object's run (see carry).
std::vector<cv::Mat> CpuProcessor::run_object(const std::vector<cv::Mat>& input_frames,
                                              const std::vector<cv::Mat>& mask_frames, const std::string& clip_name,
                                              const std::optional<std::pair<int, int>>& within) {
    std::vector<cv::Mat> out;
    Carried carried;
    for (std::size_t i = 0; i < input_frames.size() && i < mask_frames.size(); ++i) {
        // A solve reads nothing carried, so each frame is carried as soon as it is solved:
        // its floor's trust is let go then, not held for the whole run.
        const cv::Mat& mask = mask_frames[i];
        const Solved solved = solve_from_mask(input_frames[i], mask, clip_name, within);
        const int short_side = within ? std::min(within->first, within->second) : std::min(mask.rows, mask.cols);
        out.push_back(carry_on_plate(input_frames[i], mask, solved.alpha, carried, short_side, solved.trust));
    }
    return out;
}

Solved CpuProcessor::solve_from_mask(const cv::Mat& frame, const cv::Mat& mask, const std::string&,
                                     const std::optional<std::pair<int, int>>& within) {
    ensure_loaded();
    if (!held_to_mask()) return {infer(frame, trimap_for(mask), within, nullptr), cv::Mat()};
    const int short_side = within ? std::min(within->first, within->second) : std::min(mask.rows, mask.cols);
    const double band = std::max(erode_px_.load(), dilate_px_.load());
    StartPrior held = hard_mask_prior(mask, short_side, 1.0, CLEAR_FROM, band);
    const cv::Mat trimap = trimap_for(mask);
    // Where the picture's edge is spread past the band (a fast object's motion blur on a
    // large plate), the band is widened and the solve let in over it.
    const cv::Mat image = frame_to_float(frame);
    const SoftEdge soft = image.size() == mask.size() ? soft_edge(image, mask, band, short_side) : SoftEdge{};
    let_in_where_soft(soft.zone, &held, nullptr);
    const cv::Mat solved_over = widened_trimap(trimap, mask, soft, band);
    // On a large plate the band is first solved as on a 720-row one, and the full-size solve
    // held to that wherever the picture is no finer: alone it draws soft edges too steep.
    const StartPrior coarse = checkpoint_ ? large_plate_start(image, solved_over, held, soft.zone, short_side,
                                                              checkpoint_->solver)
                                          : StartPrior{};
    StartPrior start = combined_prior(held, coarse);
    cv::Mat alpha = infer(frame, solved_over, within, &start);
    if (hold_fallen_core(held, alpha)) {
        start = combined_prior(held, coarse);
        alpha = infer(frame, solved_over, within, &start);
    }
    if (alpha.size() != mask.size()) return {alpha, cv::Mat()};
    const cv::Mat moved = slid_back(mask, alpha, band, short_side);
    MaskFloor floor = mask_floor(image, moved, trimap, band, short_side);
    let_in_where_soft(soft.zone, nullptr, &floor.trust);
    return {on_the_floor(alpha, floor), floor.trust};
}

bool CpuProcessor::held_to_mask() const {
    return erode_px_.load() == mematte_registry::DEFAULT_ERODE_PX &&
           dilate_px_.load() == mematte_registry::DEFAULT_DILATE_PX;
}

namespace {
// The pull toward the frame before where the plate is unchanged, against the solve's own
// alpha (1: halfway between them), and the change of the plate (its largest channel, 0..1)
// at which the pull has fallen to 1/e of that: about the grain of a clean 8-bit plate.
constexpr double STILL_WEIGHT = 1.0;
constexpr double STILL_SIGMA = 0.01;
}  // namespace

// A hard mask's edge wanders by a pixel or so from frame to frame, and a frame solved alone
// inherits that wandering even where nothing in the picture moved: there the alpha is
// pulled toward the one delivered for the frame before, the pull fading as the plate
// changes, so that what moves is matted from its own frame (pulled_toward_before). An
// object that moved whole (its mask's shape kept, its own pixels carried along) keeps its
// soft edge's coverage as it goes, whatever the background behind it speckles in each
// frame's solve: there the alpha is mixed with the one before, carried along with the
// object (followed_from_before). Where the mask itself did not change and the object's own pixels hold still (still_object), the alpha is the one
// delivered before, whatever moves behind the object's soft parts: a still object's matte
// over moving footage does not change from frame to frame. So too where nothing in the
// picture changed while the mask wandered: there the alpha is the mean of the frames held
// (held_from_before). Each delivered alpha
// is the one the next frame is carried from, so a part that stays still stays held. Only
// the frames held by the hard mask (the default widths) are carried; widths of a job's own
// give their band's matte as it is.
cv::Mat CpuProcessor::carry(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& alpha, Carried& carried,
                            const cv::Mat& trust) const {
    return carry_on_plate(frame, mask, alpha, carried, std::min(frame.rows, frame.cols), trust);
}

// The carry of a frame of a plate of `plate_short_side` rows: a still object is judged by
// the band as it is on that plate.
cv::Mat CpuProcessor::carry_on_plate(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& alpha, Carried& carried,
                                     int plate_short_side, const cv::Mat& trust) const {
    if (!held_to_mask() || alpha.type() != CV_32F || frame.rows != alpha.rows || frame.cols != alpha.cols) {
        carried = {};
        return alpha;
    }
    const cv::Mat image = frame_to_float(frame);
    cv::Mat out = alpha;  // replaced, not written into: the caller's alpha stays as solved
    cv::Mat frames;  // how many frames the alpha was held over
    if (carried.alpha.size() == alpha.size() && carried.alpha.type() == CV_32F && carried.image.size() == image.size() &&
        carried.image.type() == image.type()) {
        const double solve_band = std::max(erode_px_.load(), dilate_px_.load());
        const double band = plate_band(solve_band, plate_short_side);
        out = pulled_toward_before(alpha, carried.alpha, image, carried.image, STILL_WEIGHT, STILL_SIGMA);
        if (!mask.empty() && mask.size() == alpha.size() && carried.mask.size() == mask.size()) {
            out = followed_from_before(out, carried.alpha, image, carried.image, mask, carried.mask, band,
                                       FOLLOWED_SHARE, plate_short_side);
            const cv::Mat kept = still_object(image, mask, carried.image, carried.mask, band);
            frames = carried.frames;
            out = held_from_before(out, carried.alpha, kept, mask, carried.mask, band, frames, alpha, trust,
                                   solve_band / 4.0);
        }
    }
    carried = {image, out, mask.empty() ? cv::Mat() : mask.clone(), frames};
    return out;
}

cv::Mat CpuProcessor::trimap_for(const cv::Mat& mask) {
    return adaptive_trimap::fixed_trimap(mask, erode_px_.load(), dilate_px_.load());
}

// Frames solve independently of each other (what carry keeps of one frame for the next is
// applied after the solves, in the frames' order), so several may be solved at once.
std::int64_t CpuProcessor::concurrent_bytes(const cv::Mat& frame, const cv::Mat* trimap) const {
    return solve_bytes(frame.size(), trimap);
}

void CpuProcessor::unload() {
    ready_ = false;
    checkpoint_.reset();
}

PackageInfo cpu_package_info() {
    return PackageInfo{.runs_on_cpu = true,
                       .description = "MEMatte cpu engine: closed-form matte over the trimap band"};
}

}  // namespace tsy::mematte

// The package library's entry points (the host finds them by name).
extern "C" tsy::mematte::Processor* tsy_mematte_make_processor(const tsy::mematte::ProcessorOptions* options) {
    return new tsy::mematte::CpuProcessor(*options);
}

extern "C" tsy::mematte::PackageInfo tsy_mematte_package_info() { return tsy::mematte::cpu_package_info(); }
