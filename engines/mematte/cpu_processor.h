#pragma once
// The CPU engine's processor: the closed-form solver with its settings read from the
// variant's checkpoint (a state dictionary of named scalar tensors) in the models folder.
// Its logs say "cpu engine". Free of tensor headers.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engines/mematte/package.h"
#include "engines/mematte/solver.h"

namespace tsy::mematte {

// A file of this name in the MEMatte model folder, holding a frame count N, makes every
// inference after the processor's first N fail the way a card out of memory does, so the
// callers' recovery roads can be run without a card.
inline constexpr std::string_view OOM_MARKER = "cpu_engine_oom_after_frames";

// The settings a checkpoint holds.
struct Checkpoint {
    SolverSettings solver{};
    int erode_px = 20;
    int dilate_px = 20;

    bool operator==(const Checkpoint&) const = default;
};

// The checkpoint of a variant below a models folder: <models>/mematte/<file>.
std::filesystem::path checkpoint_path(const std::filesystem::path& models_root, const std::string& variant);

// Reads a checkpoint of the model named `model` (the matting models that share this
// format: "MEMatte", "Vuro Vared"). std::runtime_error starting "cpu engine: " and naming
// the file for a missing file, one that is no regular file (a folder, a FIFO: refused
// without waiting on it), an unreadable one, a missing entry or a value out of range.
Checkpoint read_checkpoint(const std::filesystem::path& path, std::string_view model = "MEMatte");
// Writes one (whole or not at all).
void write_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint);

class CpuProcessor final : public Processor {
public:
    explicit CpuProcessor(ProcessorOptions options);

    void prebuild() override;
    void configure(const std::optional<Json>& trimap_erode_px, const std::optional<Json>& trimap_dilate_px,
                   const std::optional<Json>& max_internal_size) override;
    void ensure_loaded() override;
    cv::Mat infer_single(const cv::Mat& frame, const cv::Mat& trimap,
                         const std::optional<std::pair<int, int>>& within) override;
    cv::Mat trimap_for(const cv::Mat& mask) override;
    std::vector<cv::Mat> run_object(const std::vector<cv::Mat>& input_frames, const std::vector<cv::Mat>& mask_frames,
                                    const std::string& clip_name,
                                    const std::optional<std::pair<int, int>>& within) override;
    cv::Mat carry(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& alpha, Carried& carried,
                  const cv::Mat& trust = cv::Mat()) const override;
    Solved solve_from_mask(const cv::Mat& frame, const cv::Mat& mask, const std::string& clip_name,
                           const std::optional<std::pair<int, int>>& within) override;
    std::int64_t concurrent_bytes(const cv::Mat& frame, const cv::Mat* trimap) const override;
    void unload() override;

    int max_internal_size() const { return max_internal_size_; }
    bool built() const { return checkpoint_.has_value(); }
    const std::optional<Checkpoint>& checkpoint() const { return checkpoint_; }

private:
    void build();
    // The widths are the defaults: the band is held by the hard mask (run_object).
    bool held_to_mask() const;
    cv::Mat carry_on_plate(const cv::Mat& frame, const cv::Mat& mask, const cv::Mat& alpha, Carried& carried,
                           int plate_short_side, const cv::Mat& trust) const;
    cv::Mat infer(const cv::Mat& frame, const cv::Mat& trimap, const std::optional<std::pair<int, int>>& within,
                  const StartPrior* prior);

    ProcessorOptions options_;
    std::optional<Checkpoint> checkpoint_;
    bool ready_ = false;
    int max_internal_size_ = 0;
    bool widths_given_ = false;
    std::optional<long> oom_after_;
    // Counted from every thread that infers.
    std::atomic<long> inferred_{0};
};

PackageInfo cpu_package_info();

}  // namespace tsy::mematte
