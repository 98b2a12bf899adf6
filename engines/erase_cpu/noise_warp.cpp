/*
 * Carries a field of random noise through a clip along its optical flow, so that the noise of each
 * frame follows the picture's motion, and answers one pooled noise grid per frame.
 * get_noise_from_video wraps an array as a stream for get_noise_from_frames, which reads frames in
 * order, asks a cached flow model for the motion of each pair and moves the samples by
 * scatter-add. The flow class, progress bar and scatter function are looked up in three
 * process-wide module objects, where a caller can replace them. A RaftLarge must be given its
 * settings by load_state_dict before it can compute flow.
 */
#include "engines/erase_cpu/noise_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <sstream>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <c10/util/Flags.h>
#include <torch/csrc/jit/serialization/pickle.h>

#include "backend/base/clip/video_array_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/library_errors.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"

// The size of the tensor library's second thread pool (the one its quantized kernels use).
C10_DECLARE_int(pthreadpool_size);

namespace tsy::erase_cpu::noise_warp {
namespace {

using torch::indexing::Slice;

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("engines.erase_cpu");
    return logger;
}

// Noise samples per side of one answered cell: the warp moves noise on a grid this much
// finer than the answer, and each answered value sums its cell's samples, so the answer
// keeps unit variance while the motion moves it by fractions of a cell.
constexpr int SUPERSAMPLE = 4;

// DIS needs a few patches on each side; smaller frames are enlarged for the flow.
constexpr int MIN_FLOW_SIDE = 32;

// The warp's tensor steps are small and bound by memory: spread over the tensor library's
// thread pool they spend far more time handing work out than doing it, many times so on a
// loaded machine. They run on the calling thread, and the pool's size is put back after.
// Setting the count also makes the library's second pool (the one its quantized kernels
// use) the first time, at the machine's core count unless told a size; it starts those
// threads unchecked and waits for all of them, so under a pids limit with less room it
// would wait forever. Told one thread, it starts none; later counts resize it to the
// count set, which the process's budget sized.
class OneTensorThread {
public:
    // The initialiser reads the old count before the body changes it. The flag has to be set ahead
    // of set_num_threads, because that call is what makes the second pool.
    OneTensorThread() : was_(at::get_num_threads()) {
        FLAGS_pthreadpool_size = 1;
        at::set_num_threads(1);
    }
    // Runs on an exception as well, so a warp that fails midway still gives the caller its thread
    // count back. The flag is left at 1.
    ~OneTensorThread() { at::set_num_threads(was_); }
    // A copy would put the count back at its own end of life, while the first object still relies
    // on one thread.
    OneTensorThread(const OneTensorThread&) = delete;
    OneTensorThread& operator=(const OneTensorThread&) = delete;

private:
    int was_;
};

// The package's own progress bar shows nothing: the server puts its own in place.
class QuietBar : public ProgressBar {
public:
    explicit QuietBar(std::vector<std::int64_t> items) : items_(std::move(items)) {}
    // Hands out the items in the order given, and answers nullopt on each call once they are used
    // up, which ends the warp's loop.
    std::optional<std::int64_t> next() override {
        if (at_ >= items_.size()) return std::nullopt;
        return items_[at_++];
    }

private:
    std::vector<std::int64_t> items_;
    std::size_t at_ = 0;
};

// Sizes {3, 4} become "[3, 4]", and a scalar's empty sizes become "[]", the form the size-mismatch
// message shows.
std::string shape_text(c10::IntArrayRef sizes) {
    std::string s = "[";
    for (std::size_t i = 0; i < sizes.size(); ++i) s += (i ? ", " : "") + std::to_string(sizes[i]);
    return s + "]";
}

// One answered frame: the sum of each cell's samples over the cell's side, so unit-variance
// samples give unit-variance cells. [C, H*S, W*S] -> [H, W, C].
torch::Tensor pooled(const torch::Tensor& noise, std::int64_t rows, std::int64_t cols) {
    const std::int64_t c = noise.size(0);
    // The reshape splits each side into cells of 4, so the input must measure exactly rows * 4 by
    // cols * 4. A cell sums 16 independent samples, giving variance 16 and deviation 4; dividing
    // by 4 brings the deviation back to 1.
    return (noise.reshape({c, rows, SUPERSAMPLE, cols, SUPERSAMPLE}).sum({2, 4}) / double(SUPERSAMPLE))
        .permute({1, 2, 0})
        .contiguous();
}

// Takes one channel of a float flow field, 0 for x and 1 for y, as a tensor that owns its values.
torch::Tensor channel_tensor(const cv::Mat& flow, int channel) {
    cv::Mat plane;
    cv::extractChannel(flow, plane, channel);
    // from_blob is told no stride and assumes rows without gaps, which a fresh clone has. It also
    // only borrows the memory, so the tensor is cloned in turn before plane is freed.
    plane = plane.clone();
    return torch::from_blob(plane.data, {plane.rows, plane.cols}, torch::kFloat32).clone();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The flow network

const std::vector<std::string>& raft_large_tensor_names() {
    // The order matters: raft_large_default_state pairs its values with these names by position.
    // The same list fixes which keys load_state_dict demands.
    static const std::vector<std::string> names = {
        "dis.finest_scale",
        "dis.patch_size",
        "dis.patch_stride",
        "dis.gradient_descent_iterations",
        "dis.variational_refinement_iterations",
        "dis.variational_refinement_alpha",
        "dis.variational_refinement_delta",
        "dis.variational_refinement_gamma",
        "dis.use_mean_normalization",
        "dis.use_spatial_propagation",
    };
    return names;
}

// Builds a dictionary that load_state_dict accepts as it stands: one zero-dimensional float for
// each name.
StateDict raft_large_default_state() {
    // The medium preset of DIS with a finer last level: motion of a movie's background
    // without the cost of the finest preset.
    const std::vector<float> values = {1.0f, 8.0f, 3.0f, 25.0f, 5.0f, 20.0f, 5.0f, 10.0f, 1.0f, 1.0f};
    StateDict state;
    // Value i goes to name i, so the two lists must keep the same length and order; a value
    // without a name would read past the end of the names.
    for (std::size_t i = 0; i < values.size(); ++i)
        state.emplace(raft_large_tensor_names()[i], torch::tensor(values[i], torch::kFloat32));
    return state;
}

// The NaN scalars only reserve the names and the empty shape that a loaded value must have. flow
// refuses to run on them until a load has succeeded.
RaftLarge::RaftLarge() {
    for (const std::string& name : raft_large_tensor_names())
        settings_.emplace(name, torch::full({}, std::nanf(""), torch::kFloat32));
}

// Gathers every disagreement before changing anything, so a refused dictionary leaves the earlier
// settings whole and one error names all the keys at fault.
void RaftLarge::load_state_dict(const StateDict& state) {
    std::vector<std::string> missing, unexpected, mismatched;
    for (const auto& [name, t] : settings_) {
        auto it = state.find(name);
        if (it == state.end()) {
            missing.push_back(name);
        } else if (!it->second.defined() || it->second.sizes() != t.sizes()) {
            // Shapes must agree exactly: a one-element tensor of shape [1] is refused where the
            // scalar shape [] is expected, though both hold one number.
            mismatched.push_back(fmt::format("size mismatch for {}: copying a param with shape {} from checkpoint, "
                                             "the shape in current model is {}.",
                                             name, it->second.defined() ? shape_text(it->second.sizes()) : "none",
                                             shape_text(t.sizes())));
        }
    }
    for (const auto& [name, t] : state)
        if (!settings_.count(name)) unexpected.push_back(name);
    if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
        std::string text = "Error(s) in loading state_dict for RAFT:";
        auto quoted = [](const std::vector<std::string>& names) {
            std::string s;
            for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", \"" : "\"") + names[i] + "\"";
            return s;
        };
        if (!missing.empty()) text += "\n\tMissing key(s) in state_dict: " + quoted(missing) + ".";
        if (!unexpected.empty()) text += "\n\tUnexpected key(s) in state_dict: " + quoted(unexpected) + ".";
        for (const std::string& m : mismatched) text += "\n\t" + m;
        throw RuntimeError(text);
    }
    // Reached only when the key sets match, so at() finds each name. The clone is needed because
    // detach and a conversion to the same type can share storage with the caller's tensor.
    for (auto& [name, t] : settings_) t = state.at(name).detach().to(torch::kFloat32).clone();
    loaded_ = true;
}

// Answers a two-channel float field at the input's size: for each pixel of from_grey, how many
// pixels right and down its content has moved in to_grey.
cv::Mat RaftLarge::flow(const cv::Mat& from_grey, const cv::Mat& to_grey) const {
    if (!loaded_) throw RuntimeError("cpu engine: the flow network holds no weights; load a state dictionary first");
    if (from_grey.size() != to_grey.size() || from_grey.type() != CV_8UC1 || to_grey.type() != CV_8UC1)
        throw ValueError("cpu engine: flow needs two 8-bit grey frames of one size");
    auto value = [this](const char* name) { return settings_.at(name).item<float>(); };
    // Settings are stored as floats, so the integer ones are rounded, not truncated: a stored
    // 2.9999 gives 3.
    auto whole = [&](const char* name) { return static_cast<int>(std::lround(value(name))); };
    // A new instance is made for each call. The preset is only a starting point: the loaded
    // settings overwrite theirs, and whatever is not set below keeps the preset's value.
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    dis->setFinestScale(whole("dis.finest_scale"));
    dis->setPatchSize(whole("dis.patch_size"));
    dis->setPatchStride(whole("dis.patch_stride"));
    dis->setGradientDescentIterations(whole("dis.gradient_descent_iterations"));
    dis->setVariationalRefinementIterations(whole("dis.variational_refinement_iterations"));
    dis->setVariationalRefinementAlpha(value("dis.variational_refinement_alpha"));
    dis->setVariationalRefinementDelta(value("dis.variational_refinement_delta"));
    dis->setVariationalRefinementGamma(value("dis.variational_refinement_gamma"));
    // Switches are stored as numbers too; above 0.5 counts as on.
    dis->setUseMeanNormalization(value("dis.use_mean_normalization") > 0.5f);
    dis->setUseSpatialPropagation(value("dis.use_spatial_propagation") > 0.5f);

    const int side = std::min(from_grey.rows, from_grey.cols);
    // The shorter side decides: a 24x16 frame gets up = 2 and is enlarged to 48x32, while a frame
    // whose shorter side is 32 or more is used unchanged. Rounding the sizes up keeps a product
    // that falls just under 32 from ending at 31.
    const double up = side < MIN_FLOW_SIDE ? double(MIN_FLOW_SIDE) / side : 1.0;
    cv::Mat a = from_grey, b = to_grey;
    if (up > 1.0) {
        const cv::Size big(static_cast<int>(std::ceil(from_grey.cols * up)), static_cast<int>(std::ceil(from_grey.rows * up)));
        cv::resize(from_grey, a, big, 0, 0, cv::INTER_LINEAR);
        cv::resize(to_grey, b, big, 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat flow;
    dis->calc(a, b, flow);
    if (up > 1.0) {
        cv::Mat small;
        cv::resize(flow, small, from_grey.size(), 0, 0, cv::INTER_AREA);
        // The vectors were measured in enlarged pixels, and resizing the field does not change
        // their values. With up = 2, a motion of 3 enlarged pixels is 1.5 pixels of the original
        // frame.
        flow = small * (1.0 / up);
    }
    return flow;
}

// Any named weights are refused, so the answer is always an unloaded network that the caller must
// fill through load_state_dict.
std::shared_ptr<RaftLarge> raft_large(const RaftLargeOptions& options) {
    if (options.weights)
        throw RuntimeError("cpu engine: pretrained weights " + *options.weights +
                           " would be downloaded, and nothing is downloaded here; build without weights and load "
                           "a local weights file");
    return std::make_shared<RaftLarge>();
}

// Reads back what save_state_dict writes. The whole file is held in memory, and only a dictionary
// from text to tensors is accepted; one entry of another kind fails the whole load.
StateDict load_weights_only(const fs::path& file) {
    const std::string bytes = atomic_io::read_bytes(file);
    c10::IValue value;
    try {
        value = torch::jit::pickle_load(std::vector<char>(bytes.begin(), bytes.end()));
    } catch (const c10::Error& e) {
        // Only the tensor library's own errors are turned into UnpicklingError. A failure to read
        // the file happens before the try block and reaches the caller in its own type.
        throw UnpicklingError("Weights only load failed: " + file.string() + " is not a readable checkpoint: " +
                              library_errors::without_backtrace(e.what()));
    }
    if (!value.isGenericDict())
        throw UnpicklingError("Weights only load failed: " + file.string() + " holds a " + value.tagKind() +
                              ", not a dictionary of named tensors");
    StateDict state;
    for (const auto& item : value.toGenericDict()) {
        if (!item.key().isString())
            throw UnpicklingError("Weights only load failed: " + file.string() + " holds a key that is no text");
        if (!item.value().isTensor())
            throw UnpicklingError("Weights only load failed: " + file.string() + " holds " + item.key().toStringRef() +
                                  " as a " + item.value().tagKind() + ", not a tensor");
        // Tensors saved from another device are brought to the CPU, so the dictionary can be used
        // whatever machine wrote it.
        state.emplace(item.key().toStringRef(), item.value().toTensor().to(torch::kCPU));
    }
    return state;
}

void save_state_dict(const StateDict& state, const fs::path& file) {
    c10::Dict<std::string, torch::Tensor> dict;
    // contiguous packs a tensor that is a strided view, and detach drops its gradient history, so
    // plain values are written.
    for (const auto& [name, t] : state) dict.insert(name, t.detach().cpu().contiguous());
    const std::vector<char> bytes = torch::jit::pickle_save(c10::IValue(dict));
    // A bare file name has no parent path and goes to the current folder, where there is nothing
    // to make.
    if (file.has_parent_path()) tsy::durable::make_folders(file.parent_path());
    atomic_io::write_bytes(file, std::string_view(bytes.data(), bytes.size()));
}

// ---------------------------------------------------------------------------------------
// The flow-model class

cv::Mat RaftOpticalFlow::compute(const cv::Mat& from_rgb, const cv::Mat& to_rgb) const {
    // The network is checked here because a class's construct may hand over an object whose model
    // was not set. The grey conversion expects RGB order; BGR frames would get the red and blue
    // weights swapped.
    if (!model) throw RuntimeError("cpu engine: the flow model was constructed without a network");
    cv::Mat a, b;
    cv::cvtColor(from_rgb, a, cv::COLOR_RGB2GRAY);
    cv::cvtColor(to_rgb, b, cv::COLOR_RGB2GRAY);
    return model->flow(a, b);
}

// Answers the same object on each call, so the pointer can serve as a stable key in
// package.models. Its construct always throws: a warp works only after another class has been put
// into raft_module().
FlowModelClassPtr own_raft_optical_flow_class() {
    static const FlowModelClassPtr own = std::make_shared<const FlowModelClass>(FlowModelClass{
        .name = "RaftOpticalFlow",
        .base = nullptr,
        .construct = [](std::optional<torch::Device>, const std::string&) -> std::shared_ptr<RaftOpticalFlow> {
            throw RuntimeError(
                "cpu engine: the noise-warp package's own flow model fetches its published weights, and nothing "
                "is downloaded here; give it a class that reads a local weights file");
        },
    });
    return own;
}

RaftModule& raft_module() {
    static RaftModule m;
    // The initialiser of a static runs once, even with several threads calling. The default is
    // therefore bound on first use and never written again over a replacement put in later.
    static const bool bound = [] {
        m.RaftOpticalFlow = own_raft_optical_flow_class();
        return true;
    }();
    (void)bound;
    return m;
}

// ---------------------------------------------------------------------------------------
// The progress bar and the package

PackageModule& package_module() {
    // Besides the bar, this object holds the models cache, so a flow model built for one warp is
    // still there for the next.
    static PackageModule m;
    static const bool bound = [] {
        m.progress_bar = ProgressBarClass([](const std::vector<std::int64_t>& items) -> std::unique_ptr<ProgressBar> {
            return std::make_unique<QuietBar>(items);
        });
        return true;
    }();
    (void)bound;
    return m;
}

// ---------------------------------------------------------------------------------------
// The utility module

UtilityModule& utility_module() {
    static UtilityModule m;
    // Bound once, on first use, so a replacement scatter function survives later calls of
    // utility_module().
    static const bool bound = [] {
        m.torch_scatter_add_image = ScatterAddImageFn(&own_torch_scatter_add_image);
        return true;
    }();
    (void)bound;
    return m;
}

// Moves each sample of image by its own offset to the nearest cell and adds up what meets there.
// Samples that leave the image are dropped, and cells that receive nothing stay 0, or false for a
// boolean image.
torch::Tensor own_torch_scatter_add_image(const torch::Tensor& image, const torch::Tensor& dx, const torch::Tensor& dy) {
    if (!image.defined() || image.dim() != 3) throw ValueError("scatter-add needs an image laid out [C, H, W]");
    const std::int64_t c = image.size(0), h = image.size(1), w = image.size(2);
    if (dx.sizes() != c10::IntArrayRef({h, w}) || dy.sizes() != c10::IntArrayRef({h, w}))
        throw ValueError("scatter-add needs offsets of the image's height and width");
    const bool boolean = image.scalar_type() == torch::kBool;
    if (boolean && at::globalContext().deterministicAlgorithms())
        throw RuntimeError("cpu engine: the deterministic scatter-add has no kernel for boolean images");
    // The target column is the sample's own column plus dx, rounded with halves going to the even
    // number: column 2 moved by 0.5 stays at 2, column 3 moved by 0.5 goes to 4.
    const torch::Tensor xs = (torch::arange(w, torch::kFloat32).view({1, w}) + dx.to(torch::kFloat32)).round().to(torch::kLong);
    const torch::Tensor ys = (torch::arange(h, torch::kFloat32).view({h, 1}) + dy.to(torch::kFloat32)).round().to(torch::kLong);
    // This filter must come before the flat index. A target past the right edge would otherwise
    // count as a cell of the next row, and one outside the whole image would make index_add_ fail.
    const torch::Tensor valid = ((xs >= 0) & (xs < w) & (ys >= 0) & (ys < h)).flatten();
    // Row-major position within one channel: with w = 5, row 2 and column 3 give 13. In a 4x5
    // image the same cell of channel 1 then lies at 20 + 13 = 33.
    const torch::Tensor index = (ys * w + xs).flatten().index({valid});
    // One flat index over all channels: the tensor library adds into a flat tensor in one
    // pass, where a scatter along an inner axis would go index by index.
    const torch::Tensor flat_index =
        (torch::arange(c, torch::kLong).view({c, 1}) * (h * w) + index.view({1, -1})).flatten();
    // Taken with the same mask and flattened channel by channel, so value k here belongs to entry
    // k of flat_index.
    const torch::Tensor source = image.reshape({c, h * w}).index({Slice(), valid}).flatten();
    if (boolean) {
        // Booleans are added as integers and compared with zero: a cell is true when at least one
        // true sample lands on it, and a false sample leaves no mark.
        torch::Tensor counts = torch::zeros({c * h * w}, torch::kInt32);
        counts.index_add_(0, flat_index, source.to(torch::kInt32));
        return counts.gt(0).view({c, h, w});
    }
    torch::Tensor out = torch::zeros({c * h * w}, image.options());
    out.index_add_(0, flat_index, source);
    return out.view({c, h, w});
}

std::vector<cv::Mat> load_video(const std::string& path) { return video_array_io::read_frames(path); }

std::unique_ptr<FrameSource> open_video(const std::string& path) { return open_ffmpeg_frames(path, VideoReadRequest{}); }

namespace {

// The list version calls this too, ahead of its loop, so a bad window is refused even when there
// are no frames.
void check_window(int height, int width) {
    if (height < 1 || width < 1) throw ValueError("resize_images_to_hold needs a window of at least 1x1");
}

void check_origin(const std::string& origin) {
    if (origin != "center" && origin != "top left")
        throw ValueError("crop_images: origin must be \"center\" or \"top left\", not \"" + origin + "\"");
}

}  // namespace

// Scales by the larger of the two ratios, so the frame covers the window and keeps its
// proportions. A 1920x1080 frame for a window 720 wide and 480 high takes 480/1080 over 720/1920
// and becomes 853x480.
cv::Mat resize_image_to_hold(const cv::Mat& f, int height, int width) {
    check_window(height, width);
    const double scale = std::max(double(height) / f.rows, double(width) / f.cols);
    // The lower bounds keep rounding from leaving a side short of the window, which crop_image
    // would refuse.
    const cv::Size size(std::max(width, static_cast<int>(std::lround(f.cols * scale))),
                        std::max(height, static_cast<int>(std::lround(f.rows * scale))));
    // Without a change of size the answer shares its pixels with the input, so writing into one
    // changes the other.
    if (size == f.size()) return f;
    cv::Mat r;
    // Area averaging when shrinking avoids aliasing; it brings nothing when enlarging, so linear
    // interpolation is used there.
    cv::resize(f, r, size, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return r;
}

std::vector<cv::Mat> resize_images_to_hold(const std::vector<cv::Mat>& frames, int height, int width) {
    check_window(height, width);
    std::vector<cv::Mat> out;
    out.reserve(frames.size());
    for (const cv::Mat& f : frames) out.push_back(resize_image_to_hold(f, height, width));
    return out;
}

cv::Mat crop_image(const cv::Mat& f, int height, int width, const std::string& origin) {
    check_origin(origin);
    if (f.rows < height || f.cols < width)
        throw ValueError(fmt::format("crop_images: a {}x{} frame cannot hold a {}x{} window", f.cols, f.rows, width,
                                     height));
    // An odd surplus loses its extra line at the far side: cropping 853 columns to 720 leaves 133,
    // so x is 66 and 67 columns are cut on the right.
    const int y = origin == "center" ? (f.rows - height) / 2 : 0;
    const int x = origin == "center" ? (f.cols - width) / 2 : 0;
    // The clone gives the crop its own memory; a bare region would keep the whole larger frame
    // alive and share its pixels.
    return f(cv::Rect(x, y, width, height)).clone();
}

std::vector<cv::Mat> crop_images(const std::vector<cv::Mat>& frames, int height, int width, const std::string& origin) {
    check_origin(origin);
    std::vector<cv::Mat> out;
    out.reserve(frames.size());
    for (const cv::Mat& f : frames) out.push_back(crop_image(f, height, width, origin));
    return out;
}

// Stacks the frames into one 8-bit array [frames, rows, columns, channels]. The first frame sets
// the size and type that the others must match.
torch::Tensor as_numpy_array(const std::vector<cv::Mat>& frames) {
    if (frames.empty()) throw ValueError("as_numpy_array: no frames");
    const cv::Mat& first = frames.front();
    if (first.depth() != CV_8U) throw ValueError("as_numpy_array: frames must be 8-bit");
    const std::int64_t t = static_cast<std::int64_t>(frames.size()), h = first.rows, w = first.cols,
                       c = first.channels();
    torch::Tensor out = torch::empty({t, h, w, c}, torch::kUInt8);
    for (std::int64_t i = 0; i < t; ++i) {
        const cv::Mat& f = frames[static_cast<std::size_t>(i)];
        if (f.size() != first.size() || f.type() != first.type())
            throw ValueError(fmt::format("as_numpy_array: frame {} is {}x{} of type {}, frame 0 {}x{} of type {}", i,
                                         f.cols, f.rows, f.type(), first.cols, first.rows, first.type()));
        // The copy below takes one unbroken block of h * w * c bytes. A frame that is a region of
        // a larger one has gaps between its rows and is packed first.
        const cv::Mat packed = f.isContinuous() ? f : f.clone();
        std::memcpy(out[i].data_ptr<std::uint8_t>(), packed.data, static_cast<std::size_t>(h * w * c));
    }
    return out;
}

// The reverse of as_numpy_array; an array of zero frames gives an empty list.
std::vector<cv::Mat> as_frames(const torch::Tensor& array) {
    if (!array.defined() || array.dim() != 4 || array.scalar_type() != torch::kUInt8)
        throw ValueError("as_frames needs an 8-bit array [frames, rows, columns, channels]");
    const torch::Tensor a = array.contiguous();
    std::vector<cv::Mat> out;
    for (std::int64_t i = 0; i < a.size(0); ++i) {
        torch::Tensor f = a[i];
        // The matrix built on the tensor's memory only borrows it, so the clone is what lets the
        // frames outlive the array.
        out.push_back(cv::Mat(static_cast<int>(a.size(1)), static_cast<int>(a.size(2)),
                              CV_8UC(static_cast<int>(a.size(3))), f.data_ptr<std::uint8_t>())
                          .clone());
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The warp

NoiseFromVideoResult get_noise_from_video(const torch::Tensor& video, const NoiseFromVideoOptions& o) {
    if (!video.defined() || video.dim() != 4 || video.size(3) != 3 || video.size(0) < 1 ||
        video.scalar_type() != torch::kUInt8)
        throw ValueError("cpu engine: the noise warp needs 8-bit RGB frames [frames, rows, columns, 3], not " +
                         (video.defined() ? shape_text(video.sizes()) : std::string("none")));
    // Rows must lie packed for the borrowed matrices below. This local tensor keeps their memory
    // alive, and the reader may capture it by reference because the warp finishes before this
    // function returns.
    const torch::Tensor frames = video.contiguous();
    const int height = static_cast<int>(frames.size(1)), width = static_cast<int>(frames.size(2));
    return get_noise_from_frames(
        FrameStream{.frames = frames.size(0),
                    .height = height,
                    .width = width,
                    .read = [&frames, height, width](std::int64_t i) {
                        return cv::Mat(height, width, CV_8UC3, frames[i].data_ptr<std::uint8_t>());
                    }},
        o);
}

// Holds two small frames at a time instead of the whole clip. The first answer is plain noise, and
// each later one is the previous fine noise moved by the flow between its two frames.
NoiseFromVideoResult get_noise_from_frames(const FrameStream& video, const NoiseFromVideoOptions& o) {
    if (o.remove_background || o.visualize || o.save_files)
        throw NotImplementedError("cpu engine: the noise warp here makes noise only (no background removal, no "
                                  "pictures, no files)");
    if (video.frames < 1 || video.height < 1 || video.width < 1 || !video.read)
        throw ValueError(fmt::format("cpu engine: the noise warp needs at least one frame of at least 1x1, not {} of "
                                     "{}x{}",
                                     video.frames, video.width, video.height));
    if (o.noise_channels < 1 || o.resize_frames <= 0 || o.resize_flow <= 0 || o.downscale_factor < 1)
        throw ValueError("cpu engine: the noise warp needs positive channels, resize factors and downscale factor");
    const std::int64_t frames = video.frames, height = video.height, width = video.width;
    // For a 720x480 clip with resize_frames 0.5, resize_flow 8 and downscale_factor 32, the flow
    // runs at 360x240, the answer has 1920/32 = 60 rows and 2880/32 = 90 columns, and the fine
    // grid is 240 by 360. The division drops remainders, and the floor of 1 keeps a tiny clip from
    // an empty grid.
    const int flow_h = std::max(1, static_cast<int>(std::lround(height * o.resize_frames)));
    const int flow_w = std::max(1, static_cast<int>(std::lround(width * o.resize_frames)));
    const std::int64_t rows = std::max<std::int64_t>(1, std::lround(flow_h * o.resize_flow) / o.downscale_factor);
    const std::int64_t cols = std::max<std::int64_t>(1, std::lround(flow_w * o.resize_flow) / o.downscale_factor);
    const std::int64_t fine_h = rows * SUPERSAMPLE, fine_w = cols * SUPERSAMPLE;

    // Frame i at the flow's size, read when the warp reaches it.
    std::int64_t next_frame = 0;
    auto small_frame = [&](std::int64_t i) {
        // Frames are asked for once each, counting up from 0, so a reader that can only move
        // forward is enough. next_frame also tells at the end how many frames the answer holds.
        if (i != next_frame)
            throw RuntimeError(fmt::format("cpu engine: the noise warp asked for frame {} out of order", i));
        ++next_frame;
        const cv::Mat f = video.read(i);
        if (f.type() != CV_8UC3 || f.rows != height || f.cols != width)
            throw ValueError(fmt::format("cpu engine: frame {} of the noise warp's clip is {}x{} of type {}, not {}x{} "
                                         "8-bit RGB",
                                         i, f.cols, f.rows, f.type(), width, height));
        cv::Mat s;
        // Resizing writes into a new matrix, so the small frame stays valid even if the reader's
        // frame only borrows its memory.
        cv::resize(f, s, cv::Size(flow_w, flow_h), 0, 0, cv::INTER_AREA);
        return s;
    };

    PackageModule& package = package_module();
    const FlowModelClassPtr cls = raft_module().RaftOpticalFlow.get();
    if (!cls || !cls->construct) throw RuntimeError("cpu engine: the noise-warp package has no flow-model class");
    std::shared_ptr<RaftOpticalFlow> model;
    // Models are kept by class alone: a later call with another o.device gets the model that was
    // built first.
    if (auto it = package.models.find(cls); it != package.models.end()) {
        model = it->second;
    } else {
        model = cls->construct(o.device, "large");
        if (!model) throw RuntimeError("cpu engine: the flow-model class " + cls->name + " built nothing");
        package.models.emplace(cls, model);
    }

    // In force from here to the end of the function, including when it leaves by an exception.
    const OneTensorThread one_thread;
    const std::int64_t channels = o.noise_channels;
    cv::Mat previous = small_frame(0);
    torch::Tensor noise = torch::randn({channels, fine_h, fine_w}, torch::kFloat32);
    // The answer is filled frame by frame at its own element type, so no frame-count-sized
    // buffer of wider floats is ever held beside it.
    torch::Tensor answer = torch::empty({frames, rows, cols, channels}, torch::kFloat16);
    answer[0].copy_(pooled(noise, rows, cols));
    // Sent through the same scatter as the noise, these tell how many samples met in each cell and
    // whether one landed there at all.
    const torch::Tensor ones = torch::ones({1, fine_h, fine_w}, torch::kFloat32);
    const torch::Tensor all_true = torch::ones({1, fine_h, fine_w}, torch::kBool);

    // Item i stands for the pair of frames i and i + 1. A single frame gives an empty list, so the
    // loop never runs and the answer is the first noise alone.
    std::vector<std::int64_t> pairs(static_cast<std::size_t>(frames - 1));
    std::iota(pairs.begin(), pairs.end(), std::int64_t{0});
    const ProgressBarClass bar_class = package.progress_bar.get();
    if (!bar_class) throw RuntimeError("cpu engine: the noise-warp package has no progress bar");
    std::unique_ptr<ProgressBar> bar = bar_class(pairs);
    std::int64_t disoccluded = 0;
    // The bar drives the loop and may end it early, but it must hand the items out in order, or
    // small_frame throws.
    while (std::optional<std::int64_t> i = bar->next()) {
        const cv::Mat current = small_frame(*i + 1);
        cv::Mat flow = model->compute(previous, current);
        previous = current;
        cv::Mat fine;
        cv::resize(flow, fine, cv::Size(static_cast<int>(fine_w), static_cast<int>(fine_h)), 0, 0, cv::INTER_LINEAR);
        // Resizing spreads the vectors over the fine grid but leaves their lengths in flow pixels.
        // With flow_w 720 and fine_w 360, a motion of 6 becomes 3 samples. Each axis has its own
        // factor, since rounding can make the two differ.
        const torch::Tensor dx = channel_tensor(fine, 0) * (double(fine_w) / flow_w);
        const torch::Tensor dy = channel_tensor(fine, 1) * (double(fine_h) / flow_h);
        // Looked up at every use, so a replacement put in for the warp's length serves it.
        const ScatterAddImageFn scatter = utility_module().torch_scatter_add_image.get();
        const torch::Tensor sums = scatter(noise, dx, dy);
        const torch::Tensor counts = scatter(ones, dx, dy);
        const torch::Tensor landed = scatter(all_true, dx, dy).to(torch::kBool);
        // Samples that land together are summed and scaled back to unit variance; where
        // nothing lands the background was hidden before and gets fresh noise.
        const torch::Tensor fresh = torch::randn({channels, fine_h, fine_w}, torch::kFloat32);
        // Two independent samples in one cell sum to variance 2, and dividing by the root of 2
        // makes it 1 again. The clamp avoids dividing by zero in empty cells, whose values are
        // then taken from fresh. Fresh noise is drawn in full at each step, so the number of draws
        // does not depend on the motion.
        noise = torch::where(landed, sums / counts.clamp_min(1.0).sqrt(), fresh);
        // The mask has one channel, so an uncovered position counts once however many noise
        // channels there are.
        disoccluded += (~landed).sum().item<std::int64_t>();
        answer[*i + 1].copy_(pooled(noise, rows, cols));
    }
    bar->close();
    log().info("cpu engine: warped %lldx%lldx%lld noise through %lld frame(s) (%lld fresh sample(s) where the flow "
               "uncovered background)",
               static_cast<long long>(rows), static_cast<long long>(cols), static_cast<long long>(channels),
               static_cast<long long>(frames), static_cast<long long>(disoccluded));
    // A bar that stopped early answers the frames it reached, as a stack of them would.
    return NoiseFromVideoResult{next_frame == frames ? answer : answer.narrow(0, 0, next_frame).contiguous()};
}

}  // namespace tsy::erase_cpu::noise_warp
