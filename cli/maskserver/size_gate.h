#pragma once
// What the server asks of the size gate that a video model may carry: it forgets what it
// held for earlier sessions, and takes a crop session's frame scale (plate pixels per
// model-input pixel, by session frame index).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::segmentation {
struct TrackerState;
}

namespace tsy::maskserver {

struct SizeGate {
    using FrameScale = std::function<double(std::int64_t frame)>;

    virtual ~SizeGate() = default;
    virtual void forget() = 0;
    virtual void set_frame_scale(FrameScale scale) = 0;

    // What a propagation tells it: a new command, a new pass over these object states, a
    // frame the model gave. After the passes: whether it held any object back as absent,
    // and which frames, by object id (clip frame numbers with `frame_offset`).
    virtual void clear() {}
    virtual void start_direction(const std::vector<std::shared_ptr<segmentation::TrackerState>>&) {}
    virtual void passed(std::int64_t) {}
    virtual bool fired() const { return false; }
    virtual std::map<std::int64_t, Json> lost_frames(std::int64_t) const { return {}; }
};

}  // namespace tsy::maskserver
