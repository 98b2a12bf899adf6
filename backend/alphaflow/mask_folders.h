#pragma once
// Where a matting run reads one layer's hard masks, and which mask file goes with each
// input frame. Only paths are formed here: nothing is moved, copied or created.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/promptbench/layer.h"

namespace tsy::alphaflow {

struct ResolvedMaskDirOptions {
    // The clip's first disk number; none takes the clip record's.
    std::optional<std::int64_t> start_frame = std::nullopt;
};

// The folder of `layer`'s tracked masks for a run that reads them under `masks_root` (the
// clip's own tracked-mask folder, or a copy with the same layout on storage this machine
// reads). First match wins:
//  1. the folder the layer-mask resolver names, taken to the same place under a mask root
//     that differs from the clip's tracked-mask folder, when it lies inside that folder and
//     the copy carries the layer's identity of the segmenter;
//  2. the folder the resolver names, where it lies;
//  3. the layer's folder under the mask root, when it carries the layer's identity;
//  4. "<masks_root>/.unowned_<layer folder>", which nothing creates, so a run finds no
//     masks of another layer there.
// The identity is tested at most once and only under the mask root. Failures of the
// resolver and of the identity test reach the caller.
fs::path _resolved_layer_mask_dir(const ClipEntry& clip, const promptbench::Layer& layer, const fs::path& masks_root,
                                  const ResolvedMaskDirOptions& options = {});

// For every input frame, in input order, the mask entry (exactly as given, folder part
// and extension included) whose name carries the frame's disk number, or none. A mask's
// disk number is read from its name without its last extension; entries without one are
// skipped and a later entry of the same number wins. An input's disk number is read from
// its whole name, or, when it carries none, is to_disk_number(position, start_frame).
// Opens no file.
std::vector<std::optional<std::string>> _align_mask_names_to_input_names(const std::vector<std::string>& input_names,
                                                                        const std::vector<std::string>& mask_files,
                                                                        std::int64_t start_frame);

}  // namespace tsy::alphaflow
