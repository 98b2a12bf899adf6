#pragma once
// The Vuro Vared package's entry points, found by name when the matting host loads the
// package library on first need (so that the host starts without the tensor library).
#include <functional>

#include "engines/vuro_vared/inference.h"

namespace tsy::vuro_vared {

struct PackageEntry {
    // The pipeline computes on the CPU (it needs no CUDA device).
    bool runs_on_cpu = false;
    std::shared_ptr<Pipeline> (*load)(const std::string& device, const StatusCb& status_cb) = nullptr;
    void (*run)(const Pipeline& pipeline, PrefetchFeed& feed, const InferenceOptions& options,
                const std::function<void(Piece)>& on_piece) = nullptr;
};

inline constexpr const char* PACKAGE_ENTRY_SYMBOL = "tsy_vuro_vared_package";
using PackageEntryFn = const PackageEntry* (*)();

}  // namespace tsy::vuro_vared
