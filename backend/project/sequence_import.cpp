#include "backend/project/sequence_import.h"

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/core/errors.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/natural_sort.h"
#include "backend/base/core/values.h"
#include "backend/project/clip_meta.h"
#include "backend/project/file_copy.h"
#include "backend/project/naming.h"
#include "backend/project/plate_record.h"
#include "backend/project/project_file.h"
#include "backend/project/project_log.h"
#include "backend/project/video_import.h"
#include "backend/shotdirs/tree.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace detail {

ProgressFn TwoPhaseProgress::phase(int index) const {
    if (!cb_) return {};
    return [cb = cb_, index, phases = phases_](std::int64_t current, std::int64_t total) {
        cb(index * total + current, total * phases);
    };
}

bool is_bare_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace detail

namespace {

bool is_set(const std::atomic<bool>* event) { return event != nullptr && event->load(); }

// Regular files (links followed) of a folder that pass the still test, in listing order.
// Hidden names (a writer's staging files, a file system's own "._" companions) are no stills.
std::vector<std::string> still_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") || !is_image_file(name)) continue;
        std::error_code ec;
        if (entry.is_regular_file(ec) && !ec) names.push_back(name);
    }
    return names;
}

// The folder's own name, also when the path was given with a trailing separator
// ("plates/seq/" names "seq", as a dragged folder often arrives).
std::string folder_name(const fs::path& folder) {
    return folder.has_filename() ? folder.filename().string() : folder.parent_path().filename().string();
}

std::string own_clip_name(const std::optional<std::string>& display_name, const fs::path& source_folder) {
    if (display_name) {
        std::string trimmed = detail::trim_white(*display_name);
        if (!trimmed.empty()) return name_stem(trimmed);
    }
    return sanitize_stem(folder_name(source_folder));
}

// Names for a message, the first few of them.
std::string listed(const std::vector<std::string>& names, std::size_t limit = 10) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < limit; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > limit) out += fmt::format(", ... ({} more)", names.size() - limit);
    return out;
}

// The kind of still a file name says, one name for each kind's spellings.
std::string kind_of_name(const std::string& name) {
    const std::string ext = dir_scan::lower_extension_of(name);
    if (ext == ".tif") return ".tiff";
    if (ext == ".jpeg") return ".jpg";
    return ext;
}

// One plate is one kind of still: frames of another kind among them (a TIFF in an EXR
// sequence) hold their values in another encoding, and would come in at another level
// without a word. ValueError naming the odd frames and the kind of the others.
void refuse_mixed_kinds(const fs::path& source_folder, const std::vector<std::string>& files) {
    std::map<std::string, std::vector<std::string>> by_kind;
    for (const auto& name : files) by_kind[kind_of_name(name)].push_back(name);
    if (by_kind.size() < 2) return;
    auto most = by_kind.begin();
    for (auto it = by_kind.begin(); it != by_kind.end(); ++it)
        if (it->second.size() > most->second.size()) most = it;
    std::vector<std::string> odd;
    for (const auto& [kind, names] : by_kind)
        if (kind != most->first) odd.insert(odd.end(), names.begin(), names.end());
    throw ValueError("folder " + source_folder.string() + " mixes kinds of still in one sequence: " + listed(odd) +
                     (odd.size() == 1 ? " is" : " are") + " not " + most->first + " as " + most->second.front() +
                     " and the other frames are; import one kind");
}

// The plate among the named files, else among the folder's stills; ValueError when there
// is none, when two patterns could each be the plate, or when one number comes twice.
plate_stills::SequenceChoice choose_plate(const fs::path& source_folder,
                                          const std::optional<std::vector<std::string>>& specific_files) {
    const bool named = specific_files && !specific_files->empty();
    plate_stills::SequenceChoice choice =
        plate_stills::choose_sequence(named ? *specific_files : plate_stills::still_names(source_folder));
    if (choice.patterns.size() > 1) {
        std::string which;
        for (const auto& seq : choice.patterns)
            which += (which.empty() ? "" : ", ") + seq.example + " (" + std::to_string(seq.numbers.size()) + " frames)";
        throw ValueError("folder " + source_folder.string() + " holds " + std::to_string(choice.patterns.size()) +
                         " sequences: " + which + "; import one of them");
    }
    if (choice.same_number)
        throw ValueError("folder " + source_folder.string() + " holds two frames of one number: " +
                         choice.same_number->first + " and " + choice.same_number->second + "; import one of them");
    if (choice.files.empty()) {
        const std::vector<std::string> found =
            fs_util::is_dir(source_folder) ? natural_sort::natsorted(plate_stills::other_names(source_folder))
                                           : std::vector<std::string>{};
        throw ValueError("no image frames in " + source_folder.string() + " (found " +
                         (found.empty() ? std::string("no files") : listed(found)) +
                         "; the kinds taken: " + plate_stills::kinds_taken() + ")");
    }
    refuse_mixed_kinds(source_folder, choice.files);
    return choice;
}

fs::path import_claimed(const fs::path& project_dir, const fs::path& source_folder,
                        const AddSequenceClipOptions& options, const std::vector<std::string>& files,
                        const std::string& own_name, const std::string& source_path,
                        const std::optional<std::int64_t>& effective, std::int64_t frame_start,
                        const std::vector<std::string>& warnings);

}  // namespace

fs::path add_sequence_clip(const fs::path& project_dir, const fs::path& source_folder,
                           const AddSequenceClipOptions& options) {
    // A file name that could leave the source folder (or, copied, the clip) is refused
    // before anything is written.
    if (options.specific_files)
        for (const auto& name : *options.specific_files)
            if (!detail::is_bare_file_name(name))
                throw ValueError("not a file name inside " + source_folder.string() + ": '" + name + "'");

    // Refusals that need no claim come before the claim, so a refused import writes nothing.
    detail::_refuse_unless_free(project_dir, source_folder);
    const std::string own_name = own_clip_name(options.display_name, source_folder);
    const std::string source_path = detail::abs_norm(source_folder).string();

    // The plate is the stills of one numbered pattern, in number order; stray stills are
    // left out, and a folder that holds two plates, or one number twice, is refused.
    const plate_stills::SequenceChoice choice = choose_plate(source_folder, options.specific_files);
    const std::vector<std::string>& files = choice.files;
    std::vector<std::string> warnings;
    std::optional<std::int64_t> detected;
    if (!choice.numbers.empty()) {
        if (choice.numbers.front() >= 0) {
            detected = choice.numbers.front();
        } else if (!options.start_frame) {
            warnings.push_back(fmt::format("sequence {} begins at frame {}, which frame names cannot carry; the clip "
                                           "numbers its frames from 0",
                                           source_folder.string(), choice.numbers.front()));
            // Recorded too, so that the clip's numbers are those of the frames on disk.
            detected = 0;
        }
    }
    const std::optional<std::int64_t> effective = options.start_frame ? options.start_frame : detected;
    const std::int64_t frame_start = effective.value_or(0);
    const auto still_count = static_cast<std::int64_t>(files.size());
    if (!frame_naming::frame_numbers_fit(frame_start, still_count))
        throw ValueError(fmt::format("start_frame {} of {}: the {} frames must be numbered within {} to {}",
                                     frame_start, source_folder.string(), still_count,
                                     frame_naming::MIN_FRAME_NUMBER, frame_naming::MAX_FRAME_NUMBER));

    if (!choice.left_out.empty())
        warnings.push_back(fmt::format("sequence {}: {} still(s) that are no frames of {} left out: {}",
                                       source_folder.string(), choice.left_out.size(), choice.patterns.front().example,
                                       listed(choice.left_out)));
    // A sequence with holes is numbered on in order, which the compositor must know to lay
    // the outputs over it.
    if (!choice.numbers.empty()) {
        const plate_stills::Pattern& seq = choice.patterns.front();
        const std::int64_t span = seq.numbers.back() - seq.numbers.front() + 1;
        const std::int64_t holes = span - static_cast<std::int64_t>(seq.numbers.size());
        if (holes > 0) {
            std::string listed_missing;
            const auto missing =
                dir_scan::missing_numbers(dir_scan::NumberedSequence{"", seq.example, seq.numbers});
            for (auto n : missing) listed_missing += (listed_missing.empty() ? "" : ", ") + std::to_string(n);
            if (holes > static_cast<std::int64_t>(missing.size())) listed_missing += ", ...";
            warnings.push_back(fmt::format(
                "sequence {} lacks {} frame number(s) ({}); the clip numbers its {} frames on without gaps, {} to {}, "
                "so its frame numbers differ from the plates' after the first gap",
                source_folder.string(), holes, listed_missing, still_count, frame_start,
                frame_start + still_count - 1));
        }
    }

    // What the plate's header says of its pixels that the master does not take is said.
    for (std::string& said :
         plate_stills::fields_not_taken(source_folder / files.front(), options.recipe.value_or(import_recipe::ImportRecipe{})))
        warnings.push_back(std::move(said));

    // Held for the import's life: a second import into this project, of this or another
    // source, is refused while this one runs.
    detail::ImportLock running(project_dir, /*wait=*/false);
    const fs::path master_dir = project_dir / shotdirs::frames_subdir();
    const fs::path proxy_dir = project_dir / shotdirs::proxy_subdir();
    const fs::path orig_dir = project_dir / shotdirs::original_subdir();
    // The folders the import may make, outermost first, and whether each was there.
    std::vector<std::pair<fs::path, bool>> made;
    for (const fs::path& dir : {project_dir / std::string(shotdirs::SOURCE), master_dir.parent_path(), master_dir,
                                proxy_dir, orig_dir})
        made.emplace_back(clip_guard::checked(project_dir, dir, "import"), fs_util::is_dir(dir));
    const bool takes_up = detail::_claim_unless_taken(
        project_dir, source_folder, [&](Json& doc) { doc[std::string(IMPORTING_KEY)] = source_path; });

    try {
        for (const auto& warning : warnings) detail::log().warning("%s", warning);
        return import_claimed(project_dir, source_folder, options, files, own_name, source_path, effective,
                              frame_start, warnings);
    } catch (...) {
        // An import that fails leaves the project as it found it: a free project free, an
        // earlier unfinished import of this source as it was.
        if (!takes_up) {
            for (const auto& [dir, had] : made) {
                std::error_code ec;
                if (!had && clip_guard::stays_inside(project_dir, dir)) ec = held_folder::remove_tree(dir);
                if (ec) detail::log().warning("could not remove %s: %s", dir.string(), ec.message());
            }
            try {
                detail::_edit_project_json(project_dir, [&](Json& doc) {
                    auto it = doc.find(std::string(IMPORTING_KEY));
                    if (it != doc.end() && values::truthy(*it) && same_source(values::str(*it), source_folder))
                        doc.erase(std::string(IMPORTING_KEY));
                });
            } catch (const std::exception& e) {
                detail::log().warning("import record of %s not removed: %s", source_path, std::string(e.what()));
            }
        }
        throw;
    }
}

namespace {

fs::path import_claimed(const fs::path& project_dir, const fs::path& source_folder,
                        const AddSequenceClipOptions& options, const std::vector<std::string>& files,
                        const std::string& own_name, const std::string& source_path,
                        const std::optional<std::int64_t>& effective, std::int64_t frame_start,
                        const std::vector<std::string>& warnings) {
    const detail::TwoPhaseProgress progress(options.on_progress, 2);
    const fs::path master_dir = project_dir / shotdirs::frames_subdir();
    const fs::path proxy_dir = project_dir / shotdirs::proxy_subdir();

    // Measured before the stills are read, so that one changed while the master is made
    // from it counts as changed; its depth is the first still's as the master's recode
    // decodes it, so that the first still is not decoded twice before the others.
    Json plate = make_plate_record(source_folder, files, CV_8U);
    std::optional<int> first_depth;

    jpeg_proxy::ensure_png_master({.clip_root = project_dir,
                                   .source = source_folder,
                                   .files = files,
                                   .frame_number_start = frame_start,
                                   .on_progress = progress.phase(0),
                                   .cancel_event = options.cancel_event,
                                   .master_dir = master_dir,
                                   .proxy_dir = proxy_dir,
                                   .recipe = options.recipe,
                                   .one_sample_kind = true,
                                   .on_first_depth = [&](int depth) { first_depth = depth; }});
    if (is_set(options.cancel_event)) {
        detail::log().info("Import cancelled during master recode: %s", own_name);
        return project_dir;
    }

    jpeg_proxy::ensure_jpeg_proxy({.clip_root = project_dir,
                                   .source = master_dir,
                                   .proxy_dir = proxy_dir,
                                   .frame_number_start = frame_start,
                                   .on_progress = progress.phase(1),
                                   .cancel_event = options.cancel_event});
    if (is_set(options.cancel_event)) {
        detail::log().info("Import cancelled during proxy build: %s", own_name);
        return project_dir;
    }

    if (options.copy_source) {
        const fs::path orig_dir = clip_guard::make_folder(project_dir, shotdirs::original_subdir(), "import");
        const std::vector<std::string>& names = files;
        for (const auto& name : names) {
            const fs::path src = source_folder / name;
            const fs::path dst = orig_dir / name;
            std::error_code se, de;
            if (fs::is_regular_file(src, se) && !fs::is_regular_file(dst, de)) detail::copy_with_times(src, dst);
        }
        detail::log().info("%s", "Copied " + std::to_string(names.size()) + " original(s) from " +
                                     source_folder.string() + " -> " + orig_dir.string());
    }

    // A first master frame kept from an earlier run was not decoded again: its still is.
    if (!files.empty())
        set_record_depth(plate, first_depth ? *first_depth : plate_stills::read_plate_still(source_folder / files.front()).depth());

    Json source = Json::object();
    source["type"] = "sequence";
    source["original_path"] = source_path;
    source["copied"] = options.copy_source;
    source[std::string(PLATE_RECORD_KEY)] = plate;
    Json block = Json::object();
    block["name"] = own_name;
    block["source"] = source;
    if (!warnings.empty()) block["import_warnings"] = Json(warnings);
    // The block and the end of the import record in one edit: no moment holds both.
    detail::_edit_project_json(project_dir, [&](Json& doc) {
        doc[std::string(CLIP_KEY)] = block;
        doc.erase(std::string(IMPORTING_KEY));
    });

    if (effective) {
        try {
            save_start_frame(project_dir, Json(*effective));
        } catch (const std::exception& e) {
            detail::log().debug("start_frame save failed for %s: %s", own_name, std::string(e.what()));
        }
    }
    if (options.recipe) {
        try {
            save_import_recipe(project_dir, options.recipe);
        } catch (const std::exception& e) {
            detail::log().warning("import recipe not saved for %s: %s", own_name, std::string(e.what()));
        }
    }
    return project_dir;
}

}  // namespace

fs::path create_project_from_sequence(const fs::path& source_folder, const CreateProjectFromSequenceOptions& options) {
    const fs::path project_dir =
        detail::_start_project(options.dest_root, options.display_name, folder_name(source_folder));
    try {
        add_sequence_clip(project_dir, source_folder,
                          {.copy_source = options.copy_source,
                           .specific_files = options.specific_files,
                           .display_name = options.clip_display_name,
                           .start_frame = options.start_frame,
                           .on_progress = options.on_progress,
                           .cancel_event = options.cancel_event,
                           .recipe = options.recipe});
    } catch (...) {
        // The folder was made by this call alone: a failed create leaves nothing behind.
        detail::_discard_new_project(project_dir);
        throw;
    }
    return project_dir;
}

std::optional<std::int64_t> detect_sequence_start_frame(const fs::path& source_folder,
                                                        const std::optional<std::vector<std::string>>& specific_files) {
    try {
        // The number the import would start from: the first of the plate's sequence.
        const plate_stills::SequenceChoice choice = plate_stills::choose_sequence(
            specific_files && !specific_files->empty() ? *specific_files : plate_stills::still_names(source_folder));
        if (choice.numbers.empty() || choice.numbers.front() < 0) return std::nullopt;
        return choice.numbers.front();
    } catch (const std::exception& e) {
        detail::log().debug("detect_sequence_start_frame failed for %s: %s", source_folder.string(),
                            std::string(e.what()));
        return std::nullopt;
    }
}

std::vector<std::string> validate_sequence_stems(const fs::path& folder_path) {
    if (!fs_util::is_dir(folder_path)) return {};
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const auto& name : still_files(folder_path)) {
        std::string stem = name.substr(0, name.size() - dir_scan::extension_of(name).size());
        if (counts[stem]++ == 0) order.push_back(stem);
    }
    std::vector<std::string> clashes;
    for (const auto& stem : order)
        if (counts[stem] >= 2) clashes.push_back(stem);
    return clashes;
}

bool folder_has_image_sequence(const fs::path& folder_path) {
    if (!fs_util::is_dir(folder_path)) return false;
    for (const auto& entry : fs::directory_iterator(folder_path)) {
        std::error_code ec;
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".") && is_image_file(name) && entry.is_regular_file(ec) && !ec) return true;
    }
    return false;
}

std::int64_t count_sequence_frames(const fs::path& folder_path) {
    if (!fs_util::is_dir(folder_path)) return 0;
    return static_cast<std::int64_t>(still_files(folder_path).size());
}

}  // namespace tsy::project
