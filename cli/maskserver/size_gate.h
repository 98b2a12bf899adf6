#pragma once
// What the server asks of the size gate that a video model may carry: it forgets what it
// held for earlier sessions, and takes a crop session's frame scale (plate pixels per
// model-input pixel, by session frame index).
#include <cstdint>
#include <functional>

namespace tsy::maskserver {

struct SizeGate {
    using FrameScale = std::function<double(std::int64_t frame)>;

    virtual ~SizeGate() = default;
    virtual void forget() = 0;
    virtual void set_frame_scale(FrameScale scale) = 0;
};

}  // namespace tsy::maskserver
