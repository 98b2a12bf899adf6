#pragma once
// Trimaps made from a frame's hard mask for the MEMatte engine: the fixed band (the mask
// eroded into certain foreground and dilated into certain background), and the adaptive
// band, which widens where the tracker's support sidecar says the edge is uncertain and
// where the hint picture marks soft detail (motion blur, hair).
//
// Threads: options are plain values; a SupportReader is shared by every frame of a run
// and may be called from several threads at once.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/base/mattes/crop_window.h"
#include "backend/base/mattes/vuro_vared_names.h"

namespace tsy::adaptive_trimap {

struct Options {
    bool on = false;
    // How much wider the band grows inside the hint picture's marked area.
    double hint_scale = 2.0;
    // The widest band half-width in pixels the adaptive trimap ever makes.
    int max_px = 64;

    Json to_dict() const;
};

// An engine's options from a load's `adaptive_trimap` setting: none or null (off), a
// truth value (on with the defaults, or off), or an object {"on", "hint_scale",
// "max_px"} whose absent keys keep the defaults. TypeError for any other value, ValueError
// for a scale or width that is not a positive number. The engine name is accepted for
// engines that one day differ; every engine reads the same options today.
Options options_for_engine(std::string_view engine, const std::optional<Json>& setting);

// The engine whose per-layer result an adaptive trimap reads as its hint picture: the
// soft-edge engine's frames mark where the edge is soft (motion blur, hair).
inline constexpr std::string_view HINT_ENGINE = vuro_vared::names::ENGINE;

// Whether `engine` widens its trimap band from a hint picture: MEMatte does.
bool takes_hint(std::string_view engine);

// A load's `adaptive_trimap` setting as a record: {"on", "hint", "hint_scale", "max_px"},
// read as options_for_engine reads it, with "hint" true when the band is on and the
// setting does not switch the hint off with a false "hint" of its own. Fails as
// options_for_engine does.
Json normalize_options(const std::optional<Json>& setting);

// Where a layer's alpha folder keeps the scale its soft matte was made at (the factor
// from the plate to the model input), which a later adaptive band over that alpha reads.
std::filesystem::path hint_scale_file(const std::filesystem::path& alpha_dir);
// Records `scale` for the alpha in `alpha_dir` as {"scale": scale}, replacing the file
// whole. Failures of the write reach the caller.
void record_hint_scale(const std::filesystem::path& alpha_dir, double scale);

// Reads the support sidecars beside track masks: for a mask file <folder>/<name>.png the
// sidecar <folder>/.support/<stem>.json, whose "edge_px" is the tracker's estimate of how
// far the true edge may lie from the mask's. Each sidecar is read once per reader.
class SupportReader {
public:
    // The sidecar's edge width in pixels; none when there is no sidecar or it holds no
    // positive finite "edge_px". Never throws.
    std::optional<double> edge_px(const std::filesystem::path& mask_path);

    static std::filesystem::path sidecar_path(const std::filesystem::path& mask_path);

private:
    std::mutex lock_;
    std::map<std::filesystem::path, std::optional<double>> seen_;
};

// The fixed trimap of a mask (pixels above 127 are the object): FOREGROUND inside the mask
// eroded by `erode_px`, BACKGROUND outside it dilated by `dilate_px`, UNKNOWN between (discs
// of that radius; 0 leaves that side's band out). A part of the object that the erosion
// would swallow whole is eroded by half its own thickness instead, so it keeps a core; a
// speck under 4 px across stays UNKNOWN. The adaptive trimap erodes the same way.
cv::Mat fixed_trimap(const cv::Mat& mask, int erode_px, int dilate_px);

struct TrimapRequest {
    std::optional<std::filesystem::path> mask_path = std::nullopt;
    std::optional<std::filesystem::path> hint_path = std::nullopt;
    int erode_px = 0;
    int dilate_px = 0;
    Options options{};
    SupportReader* reader = nullptr;
    std::optional<crop_window::Window> window = std::nullopt;
    // Make the fixed trimap when the adaptive one cannot be made.
    bool build_fallback = false;
};

// A frame's trimap on the plate and a status text that says how it was made. When the
// adaptive trimap is off or the mask holds no object the status begins "Fixed fallback:"
// and the trimap is the fixed one with build_fallback, else none.
std::pair<std::optional<cv::Mat>, std::string> trimap_for_mask(const cv::Mat& mask, const TrimapRequest& request);

// Half-width of the grey band a seed lays on the mask's edge when no support sidecar tells
// how uncertain the edge is.
inline constexpr int SEED_BAND_PX = 6;

// The soft-edge engine's seed of a hard mask: an 8-bit mask that is 255 where the object
// is certain, 0 where the background is, and grey (128) in a band on the edge that the
// engine solves; the band's half-width is the support sidecar's edge width (at most the
// options' max_px) or SEED_BAND_PX. The status text begins "Seeded:" for a seeded mask and
// "Unseeded:" when the options are off or the mask holds no object; the mask then comes
// back as it was given.
std::pair<cv::Mat, std::string> grey_band_seed_for_mask(const cv::Mat& mask,
                                                        const std::optional<std::filesystem::path>& mask_path,
                                                        const Options& options, SupportReader* reader);

}  // namespace tsy::adaptive_trimap
