#pragma once
// Read-only questions about project folders for the project list: which projects were
// made from a source, a clip's frame range, when work last happened in a project, and
// how many generated assets its galleries show. Nothing here writes anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tsy::project {

// The entries of project_dirs (unchanged, in order, repeats kept) that are folders whose
// clip was imported from source_path.
std::vector<std::filesystem::path> projects_with_source(const std::vector<std::filesystem::path>& project_dirs,
                                                        const std::filesystem::path& source_path);

// The project's display name when its clip was imported from source_path (the same path,
// made absolute and normalised), else none.
std::optional<std::string> find_clip_by_source(const std::filesystem::path& project_dir,
                                               const std::filesystem::path& source_path);

// (first, last) VFX frame numbers, both inclusive, from the count of frames in the master
// folder (else the mirror) and the start frame; none without a clip or frames.
std::optional<std::pair<std::int64_t, std::int64_t>> project_frame_range(const std::filesystem::path& project_dir);

// The newest modification time among the project folder, its project file, its runs
// folders and their direct entries, and for a shot project the project folder's direct
// entries; 0.0 for an empty path or a folder that cannot be read.
double project_activity_time(const std::filesystem::path& project_dir);

// Generated assets in the generation runs folders: movie and picture files (not
// thumbnails, not names starting with "_"), an "_exr" folder counting as one; trash
// names are skipped.
std::int64_t project_asset_count(const std::filesystem::path& project_dir);

namespace detail {
extern const std::set<std::string> ASSET_EXTS;
}  // namespace detail

}  // namespace tsy::project
