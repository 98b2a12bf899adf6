#pragma once
// The names under which the soft-edge engine is known across the system: its engine id
// (alpha registry, matting host, job records), its job kind, its display label and the
// keys of its two model folders in the model inventory.
#include <string_view>

namespace tsy::vuro_vared::names {

// Engine id: lower case, distinct from every other alpha engine id.
inline constexpr std::string_view ENGINE = "vuro_vared";
// Text value of the job kind VURO_VARED_ALPHA.
inline constexpr std::string_view JOB = "vuro_vared_alpha";
// Display label of the engine in log lines and failure texts.
inline constexpr std::string_view LABEL = "Vuro Vared";
// Model inventory keys: the base model and the tuned model.
inline constexpr std::string_view MODEL_BASE = "vuro_vared_base";
inline constexpr std::string_view MODEL = "vuro_vared";

}  // namespace tsy::vuro_vared::names
