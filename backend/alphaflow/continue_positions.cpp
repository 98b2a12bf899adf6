/*
 * Narrows a continue run to the frames it still has to compute, by matching disk numbers parsed
 * from the input names against those of the alpha frames in the folder. _uncovered_positions
 * decides, and _filter_uncovered turns its positions back into names and a skipped count. Neither
 * calls the staging sweep, so a caller runs that itself before planning.
 */
#include "backend/alphaflow/continue_positions.h"

#include "backend/base/core/atomic_io.h"
#include "backend/base/mattes/temporal_smoothing.h"

namespace tsy::alphaflow {

std::string normalize_matte_mode(const std::optional<std::string>& matte_mode) {
    return normalize_run_mode(matte_mode);
}

std::optional<std::vector<Position>> _uncovered_positions(const std::vector<std::string>& names,
                                                          const fs::path& alpha_dir, std::string_view matte_mode) {
    if (normalize_matte_mode(std::string(matte_mode)) != run_mode::CONTINUE) return std::nullopt;
    if (names.empty()) return std::nullopt;
    // Start frame 0: the disk numbers exactly as the alpha file names carry them.
    const auto have =
        continue_plan::alpha_coverage(alpha_dir, {.start_frame = 0, .lo = 0, .hi = detail::MAX_DISK_NUMBER});
    if (have.empty()) return std::nullopt;
    std::vector<Position> uncovered;
    for (Position i = 0; i < names.size(); ++i) {
        const auto disk = parse_disk_number(names[i]);
        // Names numbered 1001 to 1004 with alpha frames 1001 and 1003 give positions 1 and 3.
        if (!disk || !have.count(*disk)) uncovered.push_back(i);
    }
    return uncovered;
}

void _sweep_staging_leftovers(const fs::path& alpha_dir) {
    for (const fs::path& folder : {alpha_dir, temporal_smoothing::smoothed_dir(alpha_dir)})
        for (const std::string& name : atomic_io::sweep_staging(folder))
            logger().info("Removed a staging file an interrupted run left behind: %s", (folder / name).string());
}

std::pair<std::vector<std::string>, std::int64_t> _filter_uncovered(const std::vector<std::string>& names,
                                                                    const fs::path& alpha_dir,
                                                                    std::string_view matte_mode) {
    const auto uncovered = _uncovered_positions(names, alpha_dir, matte_mode);
    // Only none keeps all names; an empty list goes on and yields no names, with all of them
    // counted as skipped.
    if (!uncovered) return {names, 0};
    std::vector<std::string> left;
    left.reserve(uncovered->size());
    for (const Position p : *uncovered) left.push_back(names[p]);
    // Positions are a subset of the names, so this unsigned subtraction cannot wrap.
    return {std::move(left), static_cast<std::int64_t>(names.size() - uncovered->size())};
}

}  // namespace tsy::alphaflow
