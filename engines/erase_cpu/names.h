#pragma once
// Names the cpu removal engine and its model folder share with the setup step: where each
// file lies below a models folder (the inventory's places without its "models/" prefix),
// the transformer's weight names, and the fault-injection marker.
#include <string_view>

namespace tsy::erase_cpu {

// Below a models folder.
inline constexpr std::string_view BACKBONE_REL = "CogVideoX-Fun-V1.5-5b-InP";
inline constexpr std::string_view PASS1_REL = "void/void_pass1.safetensors";
inline constexpr std::string_view PASS2_REL = "void/void_pass2.safetensors";
// The flow network's weights (its DIS settings) for Pass 2's noise warp.
inline constexpr std::string_view RAFT_REL = "void/raft_large_C_T_SKHT_V2-ff5fadd5.pth";
// The stand-in of the model repository, the folder the server is given as its root.
inline constexpr std::string_view REPOSITORY_REL = "void/void-model";

// Sub-folders of the base model.
inline constexpr std::string_view TRANSFORMER_SUBFOLDER = "transformer";
inline constexpr std::string_view TEXT_ENCODER_SUBFOLDER = "text_encoder";
inline constexpr std::string_view VAE_SUBFOLDER = "vae";

// The two standard weight-file names of a model folder.
inline constexpr std::string_view WEIGHTS_NAME = "diffusion_pytorch_model.bin";
inline constexpr std::string_view SAFETENSORS_WEIGHTS_NAME = "diffusion_pytorch_model.safetensors";
// The text encoder's embedding table inside its folder.
inline constexpr std::string_view TEXT_ENCODER_WEIGHTS = "model.safetensors";

// The transformer's weights: what the engine's fill is tuned by.
inline constexpr std::string_view PARAM_NEIGHBOUR_WEIGHTS = "fill.neighbour_weights";
inline constexpr std::string_view PARAM_STABILISE_TAPS = "stabilise.taps";
inline constexpr std::string_view PARAM_REFINE_GAIN = "refine.gain";

// A file of this name in the base model folder, holding a step number N, makes every pass
// fail at its denoising step N the way a card out of memory does, so the callers' recovery
// roads can be run without a card.
inline constexpr std::string_view OOM_MARKER = "cpu_engine_oom_at_step";

}  // namespace tsy::erase_cpu
