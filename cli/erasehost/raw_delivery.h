#pragma once
// The raw delivery: for the span of one pass, the engine's two movie writers are replaced
// (in the utilities module and in the prediction script's own bindings) so the run's
// result is written as an OpenEXR sequence straight into the caller's folder, in the
// clip's own frame numbers, and no movie or preview row is made.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>
#include <torch/torch.h>

#include "backend/base/core/callback_slot.h"
#include "backend/base/core/json.h"

namespace tsy::erase_cpu {
class CogVideoXFunInpaintPipeline;
}

namespace tsy::erasehost {

namespace fs = std::filesystem;

// The request key `dump_raw_levels` decides by its truth when present; otherwise
// VOID_DUMP_RAW through says_on (unset is the empty text, off).
bool _dump_raw_enabled(const Json& params);

// What a delivered frame's values are, as its header names them: the engine reads 8-bit
// movies, so it delivers their code values.
inline constexpr std::string_view DELIVERED_ENCODING = "srgb";

// (output path, frame H x W x C of 32-bit floats in blue-green-red order) -> written.
using WriteExrFn = std::function<bool(const std::string&, const cv::Mat&)>;
// The frame I/O module's EXR writer as an installation binds it; a slot, so that tests can
// make a frame fail.
CallbackSlot<WriteExrFn>& exr_writer();

// The stem refusal: a stem with a separator (or NUL), or "." or "..", would put files
// outside the delivery folder. ValueError naming the stem.
void check_delivery_stem(const std::string& stem);

// The writer of one delivery: `stem`_NNNNNN.exr numbered from `first`, the first `count`
// frames of the array (all when `count` <= 0), on a pool of "void-exr" threads. Answers
// the number written.
struct ExrSequenceWriter {
    std::string stem;
    std::int64_t first = 0;
    std::int64_t count = 0;
    WriteExrFn write_exr;

    // `arr_thwc`: float32 frames x height x width x channels, channels red-green-blue.
    std::int64_t operator()(const torch::Tensor& arr_thwc, const fs::path& target_dir) const;
    // The one frame `t` converted (channels reversed, a new float32 array) and written.
    void write_one(const torch::Tensor& arr_thwc, const fs::path& target_dir, std::int64_t t) const;
    // A frame given on its own (height x width x channels floats, red-green-blue) as
    // frame `t` of the delivery.
    void write_rgb(const cv::Mat& rgb, const fs::path& target_dir, std::int64_t t) const;
    // A frame already in blue-green-red order written as frame `t`.
    void write_bgr(const cv::Mat& bgr, const fs::path& target_dir, std::int64_t t) const;
    // stem + "_" + frame number with "06d" + ".exr".
    std::string frame_name(std::int64_t frame) const;
};

// The first video of a batch [videos, channels, frames, height, width], as float32
// [frames, height, width, channels] on the host; values untouched.
torch::Tensor _videos_to_thwc(const torch::Tensor& videos);

struct RawDumpOptions {
    std::string stem;
    std::int64_t first = 0;
    std::int64_t count = 0;
    // The fill's temporal window: it hands a streamed run's frames on a window at a time,
    // so no more than a window's worth need wait for the writers. 0: not known.
    std::int64_t window = 0;
};

// Creates `out_dir` and installs the replacements (which take a streamed run's frames one
// at a time as well); answers `unpatch`, which puts back the
// writers found at installation (callable more than once). `pipeline` and `fps` are
// accepted and not consulted: the replacements act on the modules. A prediction script
// that cannot be loaded, or lacks one of its writers, is passed over for that writer.
std::function<void()> _install_raw_dump_hooks(const fs::path& out_dir,
                                              const std::shared_ptr<erase_cpu::CogVideoXFunInpaintPipeline>& pipeline,
                                              int fps, const RawDumpOptions& options);

}  // namespace tsy::erasehost
