#pragma once
// The operator's trimap marks of one layer's run, as the matting host is given them: per
// frame a marks map (the frame's marks drawn over the picture the mark carry left for it)
// written into a temporary folder, the trimap each frame kept from its present result,
// and the box of each map's marks. The session, which the host never reads, is read here;
// every run renders its maps again, and no map outlives its run.
//
// The smoothing of a layer's results is given the same kind of maps for the frames it
// smooths (_marks_maps_of), without the carried pixels tagged.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/summarise.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/promptbench/layer.h"

namespace tsy::promptbench {
class Promptbench;
}

namespace tsy::alphaflow {

namespace detail {

// What one layer's run tells the host about the trimaps of its frames. A record with a
// folder owns the temporary folder that holds it (the folder's parent, named
// "tessaly_run_...") until discard; the record is a plain value otherwise.
class RunMarks {
public:
    using Boxes = std::vector<std::optional<trimap_marks::MarksBox>>;

    RunMarks(std::optional<fs::path> folder, std::vector<std::optional<std::string>> names,
             std::optional<std::vector<std::optional<fs::path>>> bases = std::nullopt,
             std::optional<Boxes> boxes = std::nullopt);

    // The maps' folder ("trimap_marks" in the temporary folder); none when no frame has a
    // mark and the record only speaks of kept trimaps.
    std::optional<fs::path> folder;
    // Per run frame, the file name of its map within folder, or none.
    std::vector<std::optional<std::string>> names;
    // Per run frame, its kept trimap or none; none as a whole when the run keeps none.
    std::optional<std::vector<std::optional<fs::path>>> bases;
    // Per run frame, the box of its map's marks or none; none in the kept-only record.
    std::optional<Boxes> boxes;

    // Removes the whole temporary folder, ignoring every error; never fails and may run
    // again. Nothing for a record without a folder.
    void discard() noexcept;
};

}  // namespace detail

// A frame's marks map (or none) and whether its carried picture was due but unreadable.
// `own`: draw the operator's marks of the frame. The carried picture is read only when the
// carry reaches the frame and the layer has a result folder.
std::pair<std::optional<cv::Mat>, bool> _frame_marks_map(const promptbench::Promptbench* session,
                                                         const promptbench::Layer& layer, std::int64_t index,
                                                         const std::optional<fs::path>& alpha_dir,
                                                         std::int64_t start, PlateSize size, bool tag_carried,
                                                         bool own = true);

struct TrimapMarksForRunOptions {
    // The layer's result folder: kept trimaps and carried pictures lie beside it.
    std::optional<fs::path> alpha_dir = std::nullopt;
    // The run keeps its trimaps: list each frame's kept trimap.
    bool keep_base = false;
};

// The run's marks record, or none when there is nothing to tell the host (the engine
// reads no marks, the names give no array indices, or no frame is marked and none keeps
// a trimap). The maps are rendered on a "marks-maps" pool; every change of the layer's
// carry record (an unreadable carried picture is invalidated) and every log line happen
// on the calling thread, in run order. A failure while rendering removes the temporary
// folder before it reaches the caller.
std::optional<detail::RunMarks> _trimap_marks_for_run(const promptbench::Promptbench* session,
                                                      promptbench::Layer& layer, const std::string& engine,
                                                      const std::vector<std::string>& names, const ClipEntry& clip,
                                                      PlateSize plate_size,
                                                      const TrimapMarksForRunOptions& options = {});

// The smoothing's marks maps: for every disk number whose frame holds marks or (with a
// result folder) a live carried picture, its map written into `folder` unless it holds
// no mark at all. (disk number, path of its map) in input order, each disk once. Nothing
// is cleaned up: the folder is the caller's.
std::vector<std::pair<DiskNumber, fs::path>> _marks_maps_of(const promptbench::Promptbench* session,
                                              const promptbench::Layer& layer, const ClipEntry& clip,
                                              const std::vector<DiskNumber>& disks, PlateSize size,
                                                            const fs::path& folder,
                                                            const std::optional<fs::path>& alpha_dir = std::nullopt);

}  // namespace tsy::alphaflow
