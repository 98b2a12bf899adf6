#pragma once
// Pass 2's warped noise on the server side: the flow-model class read from the local
// weights file, the progress relay that turns the warp's loops into protocol events, the
// warp itself (VoidServer::_generate_warped_noise) and the fit of a stored noise to a
// run's latent grid.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "backend/base/core/json.h"
#include "engines/erase_cpu/noise_warp.h"

namespace tsy::erasehost {

namespace fs = std::filesystem;
namespace nw = erase_cpu::noise_warp;

// The class that replaces `base` for one warp: its constructor builds RAFT-large without
// weights and loads `weights` (weights only, every entry matching); nothing of `base`'s
// own constructor runs. One class per (base, weights) pair for the life of the process, so
// the package's one model per class is built once. RuntimeError "RAFT-large weights not
// found at <path>" when `weights` is none or names no regular file (nothing is
// remembered then).
nw::FlowModelClassPtr _raft_from(const nw::FlowModelClassPtr& base, const std::optional<fs::path>& weights);

namespace detail {
// The package's progress bar for one warp: every loop gets its own relay, bound to the
// warp's request, which sends one progress event per item it hands out ("Noise warp: RAFT
// flow i/n") and none at the end; update and close do nothing.
class ProgressRelay : public nw::ProgressBar {
public:
    ProgressRelay(Json req_id, const std::vector<std::int64_t>& iterable);
    std::optional<std::int64_t> next() override;
    void update(std::int64_t n = 1) override;
    void close() override;

    std::int64_t _i = 0;      // items handed out
    std::int64_t _total = 0;  // the sequence's length

private:
    Json req_id_;
    std::vector<std::int64_t> items_;
    std::size_t _iter = 0;
};
// The relay class for one warp's request.
nw::ProgressBarClass progress_relay_class(const Json& req_id);

// An instance of the class _raft_from makes.
class RaftFromModels : public nw::RaftOpticalFlow {};
}  // namespace detail

// The stored noise fitted to the latent grid (frames, height, width, channels): read (float16
// widened), axes taken as frames x channels x height x width when axis 1 has latent_C
// elements, else frames x height x width x channels; frames picked evenly ending exactly at
// the last; each channel plane resized bilinearly. Answers [1, latent_T, C, latent_H,
// latent_W] on `device` as `dtype`.
torch::Tensor _load_and_resize_warped_noise(const fs::path& noise_path, const std::vector<std::int64_t>& target_shape,
                                            torch::Device device, torch::Dtype dtype);

namespace detail {
// The frames the fit keeps of `n` stored frames for `t` latent frames.
std::vector<std::int64_t> frame_pick(std::int64_t n, std::int64_t t);
// The element type's name as the run's diagnostics write it ("torch.bfloat16").
std::string dtype_text(torch::Dtype dtype);
// A shape as a parenthesised list ("(1, 13, 16, 4, 6)").
std::string shape_tuple(c10::IntArrayRef sizes);
// The element type named by a configuration's weight_dtype ("bfloat16", "float16", ...).
torch::Dtype dtype_named(const std::string& name);
}  // namespace detail

}  // namespace tsy::erasehost
