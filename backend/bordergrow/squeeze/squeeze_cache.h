#pragma once
// The squeeze step's memo in the frame's work mapping: one field cache per subject window
// and array module, and one edge-blur reading per window, transfer, fill key and module.
// The keys hold no frame content: the work cache drops both entries with the frame.
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "backend/base/core/json.h"
#include "backend/bordergrow/edge_extend_gpu.h"
#include "backend/bordergrow/despill_cache.h"
#include "backend/bordergrow/matte_measures.h"

namespace tsy::bordergrow {

// The array module a computation runs on: a device, or null for the host.
using ArrayModule = std::shared_ptr<edge_extend_gpu::EdgeDevice>;

// HOST_MODULE_NAME for the host, else the device's name.
std::string module_name(const ArrayModule& xp);

// The window as a key member: [y0, y1, x0, x1].
Json window_key(const Window& window);

// The stored pairs of the two entries ("squeeze_geometry", "squeeze_blur").
struct GeometryEntry {
    Json key;
    despill_cache::FieldCachePtr cache;
};
struct BlurEntry {
    Json key;
    cv::Mat reading;
};

// The field cache of `window` on `xp`: the stored one while the key [window, module name]
// holds, else a new one that replaces it.
despill_cache::FieldCachePtr _squeeze_geometry(despill_cache::WorkMap& extra, const Window& window,
                                               const ArrayModule& xp);

struct SqueezeBlurOptions {
    Window window;
    std::string transfer;
    Json fill_key;  // null: the plate as read
    ArrayModule xp;
};

// The edge-blur reading of the plate window (float32 rows x columns x 3 in `transfer`) and
// its matte, kept under the key [window, transfer, fill key, module name]. A miss appends
// " blur" to the "built" text of the "profile" entry (a Json object) when there is one,
// brings the plate into linear light (the very plate for "linear"), takes the window's
// field cache and asks edge_soft_slice::edge_blur.
cv::Mat _squeeze_blur(despill_cache::WorkMap& extra, const cv::Mat& plate, const cv::Mat& alpha,
                      const SqueezeBlurOptions& options);

}  // namespace tsy::bordergrow
