#pragma once
// The run mode of a matting pass, and, in the continue mode, the frames of a run that
// have no alpha frame yet. A name and an alpha frame belong together when their disk
// numbers are equal; positions only index the names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/alphaflow/alphaflow.h"

namespace tsy::alphaflow {

// run_mode::normalize_run_mode, unchanged: "continue" for none.
std::string normalize_matte_mode(const std::optional<std::string>& matte_mode);

// The positions, ascending, whose names' disk numbers have no alpha frame in `alpha_dir`
// (a name without a disk number is never covered). None, meaning every name stays in the
// run, when the mode is not "continue", there are no names, or the folder holds no alpha
// frame; the folder is not looked at in the first two cases. Every name covered gives an
// empty list, not none.
std::optional<std::vector<Position>> _uncovered_positions(const std::vector<std::string>& names,
                                                          const fs::path& alpha_dir, std::string_view matte_mode);

// Removes what killed writers left in a layer's alpha folder and in its smoothed copies
// folder (atomic_io::sweep_staging), so that a run plans over finished frames alone and no
// staging file outlives the run that replaces it. Each removal is logged.
void _sweep_staging_leftovers(const fs::path& alpha_dir);

// The names still to compute, in order, and how many were skipped because their alpha
// frame exists.
std::pair<std::vector<std::string>, std::int64_t> _filter_uncovered(const std::vector<std::string>& names,
                                                                    const fs::path& alpha_dir,
                                                                    std::string_view matte_mode);

}  // namespace tsy::alphaflow
