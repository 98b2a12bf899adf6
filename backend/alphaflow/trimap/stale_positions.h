#pragma once
// What a continue of the per-object trimap pass computes beyond the frames without an
// alpha: the frames an unfinished run or a run with another recipe leaves to do, and the
// frames whose result is older than the mask or Vuro Vared frame it was made from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow {

// True when both recipes, taken as records, give the same JSON text with every key sorted
// (at any depth): key order never matters, 1, 1.0 and true are three values. TypeError
// when either is not a record.
bool _same_recipe(const Json& recorded, const Json& options);

struct StaleTrimapOptions {
    fs::path result_dir{};
    std::optional<fs::path> mask_dir = std::nullopt;
    std::optional<fs::path> hint_dir = std::nullopt;
    std::vector<std::string> names{};
    std::string engine{};
    // The current recipe; none skips every recipe check.
    std::optional<Json> options = std::nullopt;
    std::string label{};
};

// The positions a continue computes, ascending, each once: `todo`, those of first..last
// (inclusive; empty when first > last) that an unfinished or changed recipe leaves to do,
// and those whose result is older than its mask or hint frame. Nothing is caught: a
// failure of the records or of the age check reaches the caller.
std::vector<Position> _stale_trimap_positions(const std::vector<Position>& todo, std::int64_t first,
                                              std::int64_t last, const StaleTrimapOptions& options);

}  // namespace tsy::alphaflow
