#pragma once
// The matting pipeline library: the frame every part of it shares. Its collaborators
// under the local names its code uses, its base folder, its logger and its constants.
// Loading the library binds these and does nothing else: it reads no setting or file,
// starts no thread and calls no engine.
//
// Positions and disk numbers: a position is the 0-based index of a frame in a run's
// ordered list of input frame names; a disk number is the frame number written in a
// frame file's name. Planning indexes by Position (an unsigned index); files on disk, run
// records and texts shown to the operator use DiskNumber. The two never convert into one
// another implicitly in this library: a name goes to a disk number through
// frame_naming::parse_disk_number, a position to a name by indexing the run's names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/frame_sequence.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/base/jobs/progress.h"
#include "backend/base/jobs/run_mode.h"
#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/mattes/crop_window.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/mask_utils.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "backend/shotdirs/shotdirs.h"
#include "backend/shotmemo/clip_entry.h"

namespace tsy::alphaflow {

namespace fs = std::filesystem;

// --- Collaborators, under the names the matting code uses ------------------------------
namespace el_names = ::tsy::vuro_vared::names;
namespace _cp = ::tsy::shotdirs;
namespace _names = ::tsy::names;
using shotmemo::ClipEntry;
using progress::ProgressContext;
using tsy_text::tr;
using frame_naming::DEFAULT_START_FRAME;
using frame_naming::parse_disk_number;
using frame_naming::to_disk_number;
using frame_sequence::READER_JOIN_TIMEOUT;
using run_mode::normalize_run_mode;
using run_mode::REGENERATE;
inline const std::vector<std::string>& MATTE_MODES = run_mode::RUN_MODES;

// A frame's 0-based index in a run's list of input names.
using Position = std::size_t;
// The frame number a frame file carries in its name.
using DiskNumber = std::int64_t;
// A mask's box: left column, top row, right column, bottom row, the last two inclusive.
using Box = std::array<int, 4>;

// The installation's base folder: the folder of the program in a packaged build, else
// the folder that holds the `backend` folder. Read by other modules only.
const fs::path& BASE_DIR();

// The module logger, "backend.alphaflow".
inline constexpr const char* LOGGER_NAME = "backend.alphaflow";
const logging::Logger& logger();

// The progress context a run reports through: the caller's, given the pipeline's name when
// it has none yet, or without one a context of the run's own, made in `own`, that names the
// clip and the pipeline.
ProgressContext& run_context(ProgressContext* given, std::optional<ProgressContext>& own, const std::string& clip_name,
                             const std::string& pipeline_name);

// --- Module constants ----------------------------------------------------------------
namespace detail {

// The highest disk number a coverage query looks at.
inline constexpr DiskNumber MAX_DISK_NUMBER = 1000000000;
// Mixed into the Vuro Vared parameter digest: a change of inference bumps it.
inline constexpr int VURO_VARED_INFERENCE_REVISION = 5;
// The window policy written into the Vuro Vared markers and compared with the recorded one.
inline constexpr std::string_view VURO_VARED_WINDOW_POLICY = "ceiling_full_tail";
// The parameter keys the Vuro Vared settings digest leaves out, in this order.
inline constexpr std::array<std::string_view, 3> VURO_VARED_RANGE_HASH_KEYS = {"num_frames", "first_input",
                                                                              "last_input"};
// Progress weights of the stages of a per-object MEMatte pass and its tail.
inline constexpr int MEMATTE_FRAME_UNITS = 10;
inline constexpr int MEMATTE_SYNC_UNITS = 1;
inline constexpr int MEMATTE_R_UNITS = 1;
inline constexpr int MEMATTE_SMOOTH_UNITS = 10;
inline constexpr int MEMATTE_REMAKE_R_UNITS = 5;

// Defaults of the matting runs, fixed when the library loads.
inline constexpr std::string_view MEMATTE_DEFAULT_VARIANT = mematte_registry::DEFAULT_VARIANT;
inline constexpr std::int64_t VURO_VARED_DEFAULT_OVERLAP = vuro_vared_sizes::DEFAULT_OVERLAP;
inline constexpr std::int64_t VURO_VARED_DEFAULT_VAE_DECODE_CHUNK = vuro_vared_sizes::DEFAULT_VAE_DECODE_CHUNK;
inline constexpr std::string_view VURO_VARED_LOWER_TO_FIT = vuro_vared_sizes::LOWER_TO_FIT_PARAM;
inline constexpr std::int64_t VURO_VARED_SEED = vuro_vared_sizes::VURO_VARED_SEED;
// The hint a continue run that finds nothing to do gives the operator.
inline constexpr std::string_view REDO_HINT = run_mode::REDO_MATTE_HINT;

}  // namespace detail

using mematte_registry::DEFAULT_DILATE_PX;
using mematte_registry::DEFAULT_ERODE_PX;

}  // namespace tsy::alphaflow
