#pragma once
// Building the two segmentation models from the checkpoint: the fast shell build (no
// throwaway weight initialisation, the file's tensors taken over as the parameters) and
// the plain build it falls back to. Includes the tensor library: only the translation
// units that build or move models include it.
//
// The scopes sit over the engine's hook points and undo themselves however they end.
// ShellBuild and SkipThrowawayWeightInit act only on the thread that entered them;
// Stationary holds every tracker model still, on every thread.
#include <optional>
#include <string>
#include <vector>

#include "cli/maskserver/checkpoint.h"
#include "engines/segmentation/sam3_package.h"
#include "engines/segmentation/sam3_video.h"

namespace tsy::maskserver {

namespace seg = tsy::segmentation;

// The most parameters and buffers the image model's shell build may leave unfilled.
inline constexpr std::size_t MAX_UNFILLED_KEYS = 8;

// The initialisers the zero-init scope replaces, in order.
inline const std::vector<std::string> THROWAWAY_INIT_FILLERS = {
    "trunc_normal_", "normal_", "uniform_", "kaiming_uniform_", "kaiming_normal_", "xavier_uniform_",
    "xavier_normal_", "orthogonal_"};

// Parameters registered on this thread are shells; loads on this thread assign.
class ShellBuild {
public:
    ShellBuild() = default;
    ShellBuild(const ShellBuild&) = delete;
    ShellBuild& operator=(const ShellBuild&) = delete;

private:
    seg::ShellBuildMode mode_;
};

// The eight initialisers zero the tensor on this thread.
class SkipThrowawayWeightInit {
public:
    SkipThrowawayWeightInit() = default;
    SkipThrowawayWeightInit(const SkipThrowawayWeightInit&) = delete;
    SkipThrowawayWeightInit& operator=(const SkipThrowawayWeightInit&) = delete;

private:
    seg::ZeroInitMode mode_;
};

// The tracker model class's device move leaves every instance where it is.
class Stationary {
public:
    Stationary() = default;
    Stationary(const Stationary&) = delete;
    Stationary& operator=(const Stationary&) = delete;

private:
    seg::Sam3VideoTrackingMultiplexDemo::HoldStill hold_;
};

// Gives zero-filled host storage to every parameter and buffer still a shell (parameters
// without gradient) and returns their dotted names: parameters first, then buffers, each
// in the model's own order.
std::vector<std::string> _materialise_unfilled(torch::nn::Module& model);

// The names as a bracketed list of quoted names: ['a', 'b'].
std::string name_list(const std::vector<std::string>& names);

// The image model, shell-built on the host (zeroing at most MAX_UNFILLED_KEYS missing
// keys), moved to the GPU when there is one and in evaluation mode; after any failure of
// that, one warning line and the plain build. A missing checkpoint fails first.
std::shared_ptr<seg::CpuImageModel> build_image_model(const std::optional<std::string>& ckpt);

// The video predictor, shell-built (no key may stay unfilled), or after any failure of
// that, one warning line and the plain build. `options.checkpoint_path` is set from
// `ckpt`. The tracker half's builder is replaced for the shell build's call only.
std::shared_ptr<seg::Sam3VideoPredictor> build_video_predictor(const std::optional<std::string>& ckpt,
                                                               seg::PredictorOptions options);

}  // namespace tsy::maskserver
