#pragma once
// Temporal smoothing of a layer's MEMatte frames, as the matting runs ask for it: which
// radius a layer's reviewed result was made with, the window it is smoothed in, and how
// the frames the host reports smoothed are handed on (to R) as the counts arrive. The
// plan, the smoothing itself and the flow computed ahead are methods of the mixin.
#include <cstdint>
#include <functional>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/summarise.h"
#include "backend/base/core/json.h"
#include "backend/base/mattes/temporal_smoothing.h"
#include "backend/promptbench/layer.h"

namespace tsy::alphaflow {

// The radius the layer's review report records its result was smoothed with; 0 when the
// layer has no review, no report or no report target.
std::int64_t published_smoothing(const ClipEntry& clip, const promptbench::Layer& layer);

// The layer's crop windows by disk frame, [x0, y0, x1, y1] on the plate, that its frames
// are smoothed in; none when it has no crop boxes (the whole plate). `size` is (height, width).
temporal_smoothing::Windows _smoothing_windows(const ClipEntry& clip, const promptbench::Layer& layer, PlateSize size);

namespace detail {

// The smoothing's progress callback: passes each (done, total) on to `progress` and
// hands `frames_done` the targets newly counted done, each once, however the counts
// arrive (a count that does not grow hands nothing; one past the end hands up to the
// last target). The host reports one request's events one after another, so it has no lock.
class SmoothProgress {
public:
    SmoothProgress(std::vector<DiskNumber> written, std::function<void(std::int64_t, std::int64_t)> progress,
                   std::function<void(const std::vector<DiskNumber>&)> frames_done);
    void operator()(std::int64_t done, std::int64_t total);

private:
    std::vector<DiskNumber> written_;
    std::size_t handed_ = 0;
    std::function<void(std::int64_t, std::int64_t)> progress_;
    std::function<void(const std::vector<DiskNumber>&)> frames_done_;
};

}  // namespace detail

}  // namespace tsy::alphaflow
