#pragma once
// A clip made from a folder of stills. Whatever the stills are, they are recoded into
// the clip's PNG master and its JPEG mirror; untouched copies are kept on request. The
// clip block is written last, so an import that stops half-way never looks finished:
// until then the project records the import as unfinished, and only an import of the
// same folder may go on from what it left.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/clip/import_recipe.h"

namespace tsy::project {

// (current, total).
using ProgressFn = std::function<void(std::int64_t, std::int64_t)>;

struct AddSequenceClipOptions {
    bool copy_source = false;
    // Bare file names inside the source folder; none or empty: the folder's plate, the
    // stills of its one numbered pattern (others are left out with a warning).
    std::optional<std::vector<std::string>> specific_files;
    // The clip's own name (cleaned into a stem); none: the source folder's name.
    std::optional<std::string> display_name;
    // The VFX number of the first frame; none: read from the first still's name.
    std::optional<std::int64_t> start_frame;
    ProgressFn on_progress;
    const std::atomic<bool>* cancel_event = nullptr;
    std::optional<import_recipe::ImportRecipe> recipe;
};

// Returns project_dir, also after a cancel (the project then holds no clip). Raises
// ValueError for a specific_files entry that is not a bare file name, before anything
// is written, and for a project that may not take this import.
std::filesystem::path add_sequence_clip(const std::filesystem::path& project_dir,
                                        const std::filesystem::path& source_folder,
                                        const AddSequenceClipOptions& options = {});

struct CreateProjectFromSequenceOptions {
    bool copy_source = false;
    std::optional<std::string> display_name;       // the project's name
    std::optional<std::string> clip_display_name;  // the clip's own name
    std::optional<std::filesystem::path> dest_root;
    std::optional<std::vector<std::string>> specific_files;
    std::optional<std::int64_t> start_frame;
    ProgressFn on_progress;
    const std::atomic<bool>* cancel_event = nullptr;
    std::optional<import_recipe::ImportRecipe> recipe;
};

std::filesystem::path create_project_from_sequence(const std::filesystem::path& source_folder,
                                                   const CreateProjectFromSequenceOptions& options = {});

// The frame number the plate's first frame carries (plate_stills::choose_sequence), or
// none: unnumbered stills, a number below 0, no stills. Never throws.
std::optional<std::int64_t> detect_sequence_start_frame(
    const std::filesystem::path& source_folder,
    const std::optional<std::vector<std::string>>& specific_files = std::nullopt);

// Stems (names without their last extension) that two or more stills share, in the order
// first met; empty when none clash or folder_path is not a folder.
std::vector<std::string> validate_sequence_stems(const std::filesystem::path& folder_path);

bool folder_has_image_sequence(const std::filesystem::path& folder_path);
std::int64_t count_sequence_frames(const std::filesystem::path& folder_path);

namespace detail {

// Maps the progress of several equal phases onto one bar from 0 to phases x total.
class TwoPhaseProgress {
public:
    explicit TwoPhaseProgress(ProgressFn on_progress, int phases = 2)
        : cb_(std::move(on_progress)), phases_(phases) {}
    // An empty callback when no callback is held.
    ProgressFn phase(int index) const;

private:
    ProgressFn cb_;
    int phases_;
};

// True for a name that stays inside its folder: not empty, not "." or "..", no
// separator, no NUL.
bool is_bare_file_name(const std::string& name);

}  // namespace detail

}  // namespace tsy::project
