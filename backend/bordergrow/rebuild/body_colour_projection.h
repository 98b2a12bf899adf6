#pragma once
// The rim's body-colour target of the core rebuild: the solved colour of every soft-band
// pixel and of the core's collar, in linear light, moved onto the hull of the body's
// colour fields near it, with each pixel's signed distance to the core's contour.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/rebuild/core_groups.h"
#include "backend/bordergrow/setup.h"

namespace tsy::bordergrow {

struct BodyColourTarget {
    // N x 3 float32 linear-light target colours: `donor` on the host path, `donor_device`
    // (with `donor` empty) when Edge Fix has a device.
    cv::Mat donor;
    edge_extend_gpu::DeviceArrayPtr donor_device;
    cv::Mat where;            // H x W 0/1: the band (dust included) and the core's collar
    cv::Mat signed_distance;  // N x 1 float32: distance to the core on the band, minus the depth on the collar
    double sigma = 1.0;       // the field radius: the band width, at least 1
};

struct BodyColourProjectionOptions {
    double solid_thr = detail::SOLID_THR;
    std::string transfer = "linear";
    // A grouping kept by the caller: its core and masks are used as they are, and the
    // plate and solid_thr are not read.
    const CoreGroups* groups = nullptr;
    std::function<void()> check_cancel;
};

// The target for `fg` (H x W x C, C >= 3, the plate's encoding), the matte `alpha` (any
// form one_plane takes) and the plate, or none when there is no grouping or no pixel
// with matte above 0 outside the core. Rows follow the row-major order of `where`.
std::optional<BodyColourTarget> body_colour_projection(const cv::Mat& fg, const cv::Mat& alpha,
                                                       const cv::Mat& plate_rgb,
                                                       const BodyColourProjectionOptions& options = {});

namespace detail {

// The host stages of the rim projection, replaceable for a scope: benchmarks and tests put
// the straightforward forms in their place to measure and check the fast ones. An empty
// member stands for the fast stage.
struct RimStages {
    std::function<std::optional<CoreGroups>(const cv::Mat&, const cv::Mat&, const CoreGroupsOptions&)> core_groups;
    // K x N float32 fields of 3 channels, as body_colour_fields computes them on the host.
    std::function<cv::Mat(const cv::Mat&, const std::vector<cv::Mat>&, double, const cv::Mat&,
                          const std::function<void()>&)>
        fields;
    std::function<cv::Mat(const cv::Mat&, const cv::Mat&)> hull;
};

// The stages in use (a copy).
RimStages rim_stages();

// Installs `stages` for the life of a scope, then puts the previous ones back.
class ScopedRimStages {
public:
    explicit ScopedRimStages(RimStages stages);
    ~ScopedRimStages();
    ScopedRimStages(const ScopedRimStages&) = delete;
    ScopedRimStages& operator=(const ScopedRimStages&) = delete;

private:
    RimStages previous_;
};

// core_groups through the installed stage.
std::optional<CoreGroups> staged_core_groups(const cv::Mat& plate_rgb, const cv::Mat& alpha,
                                             const CoreGroupsOptions& options = {});

}  // namespace detail

}  // namespace tsy::bordergrow
