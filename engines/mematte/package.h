#pragma once
// The MEMatte model package as the matting host sees it: a processor that turns a frame and
// a trimap into an alpha. The CPU engine in this folder implements it; the host reaches it
// through a library it loads on first need (the processor maker below), so that the host
// process starts without the tensor library. Free of tensor headers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"

namespace tsy::mematte {

struct ProcessorOptions {
    std::string device = "cuda";
    std::string model_variant;
    // The trimap widths of a load; none keeps the package's own defaults (the checkpoint's).
    std::optional<std::int64_t> trimap_erode_px = std::nullopt;
    std::optional<std::int64_t> trimap_dilate_px = std::nullopt;
};

using BuildStatus = std::function<void(const std::string& message, std::optional<double> share)>;

// What an object's run keeps of one frame for the frame after it (Processor::carry): the
// frame as solved (float32, three channels), its hard mask and the alpha delivered for it. Empty at the
// start of a run.
struct Carried {
    cv::Mat image;
    cv::Mat alpha;
    cv::Mat mask;  // the hard mask the frame was solved from
    cv::Mat frames;  // float32: how many frames the alpha was held over (held_from_before)
};

// A frame's alpha as solved from its hard mask alone, and the floor's trust in it (0..1 per
// pixel: how far the alpha there came from the solve rather than from the mask's edge).
struct Solved {
    cv::Mat alpha;
    cv::Mat trust;
};

class Processor {
public:
    virtual ~Processor() = default;

    // Builds the model of the variant and reads its checkpoint into host memory; makes no
    // device context.
    virtual void prebuild() = 0;
    // Each value as a load carries it (unconverted); none leaves that setting as it is.
    // Whole numbers for the widths and the internal size; ValueError or TypeError otherwise.
    virtual void configure(const std::optional<Json>& trimap_erode_px, const std::optional<Json>& trimap_dilate_px,
                           const std::optional<Json>& max_internal_size) = 0;
    // Builds when needed and puts the weights where the model runs; at once when they are
    // there already. Raises when it cannot.
    virtual void ensure_loaded() = 0;
    // The alpha (float32, 0..1, the frame's size) of an H x W x 3 frame and its H x W
    // trimap of labels; `within` is the plate (rows, columns) the frame was cut from.
    virtual cv::Mat infer_single(const cv::Mat& frame, const cv::Mat& trimap,
                                 const std::optional<std::pair<int, int>>& within) = 0;
    // The processor's trimap for a mask, from its erode and dilate settings.
    virtual cv::Mat trimap_for(const cv::Mat& mask) = 0;
    // Above 0 where, once loaded, infer_single (given `trimap`) or run_object (given none)
    // may run for several frames at once, each on a thread of its own: the host memory
    // the frame takes at most while it is solved. 0: one frame at a time.
    virtual std::int64_t concurrent_bytes(const cv::Mat& frame, const cv::Mat* trimap) const {
        (void)frame;
        (void)trimap;
        return 0;
    }
    // The alpha to deliver for `frame`, solved by run_object from its `mask` alone, given
    // what the object's run kept of the frame just before it (`carried`: empty for the
    // run's first frame, or when the frame before was not solved this way, did not come
    // just before it, or was cut from the plate by another window), which it then updates.
    // The solves stay independent of each other (several may run at once): this step runs
    // after them, for each object's frames in their order. `trust`: what solve_from_mask
    // told of the frame's alpha (empty: nothing). By default the alpha is delivered as
    // solved and nothing is kept.
    virtual cv::Mat carry(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& alpha, Carried& carried,
                          const cv::Mat& trust = cv::Mat()) const {
        (void)frame;
        (void)mask;
        (void)trust;
        carried = {};
        return alpha;
    }
    // One frame as run_object solves it from its mask alone, with how far its alpha came from
    // the solve rather than from the mask's floor, for carry (float32, the frame's size;
    // empty where the processor does not tell).
    virtual Solved solve_from_mask(const cv::Mat& frame, const cv::Mat& mask, const std::string& clip_name,
                                   const std::optional<std::pair<int, int>>& within) {
        return {run_object({frame}, {mask}, clip_name, within).at(0), cv::Mat()};
    }
    // Each frame's alpha as trimap_for then infer_single give it, nothing kept between frames.
    virtual std::vector<cv::Mat> run_object(const std::vector<cv::Mat>& input_frames,
                                            const std::vector<cv::Mat>& mask_frames, const std::string& clip_name,
                                            const std::optional<std::pair<int, int>>& within) {
        (void)clip_name;
        std::vector<cv::Mat> out;
        for (std::size_t i = 0; i < input_frames.size() && i < mask_frames.size(); ++i) {
            ensure_loaded();
            out.push_back(infer_single(input_frames[i], trimap_for(mask_frames[i]), within));
        }
        return out;
    }
    // The current widths; read from the frame preparation's threads.
    int trimap_erode_px() const { return erode_px_.load(); }
    int trimap_dilate_px() const { return dilate_px_.load(); }
    virtual void unload() = 0;

    // Called with the build's progress (a message, and the share done when known).
    BuildStatus build_status{};

protected:
    std::atomic<int> erode_px_{0};
    std::atomic<int> dilate_px_{0};
};

// What the package says of itself.
struct PackageInfo {
    // The processor computes on the CPU (it needs no CUDA device).
    bool runs_on_cpu = false;
    std::string description;
};

// The package library's entry points, found by name when the host loads it.
inline constexpr const char* MAKE_PROCESSOR_SYMBOL = "tsy_mematte_make_processor";
inline constexpr const char* PACKAGE_INFO_SYMBOL = "tsy_mematte_package_info";
using MakeProcessorFn = Processor* (*)(const ProcessorOptions*);
using PackageInfoFn = PackageInfo (*)();

}  // namespace tsy::mematte
