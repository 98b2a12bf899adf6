#pragma once
// What the project remembers about its one clip, kept under "clip" in the project file:
// its own name, its source, frame numbering, in/out markers, playhead, export folder and
// import recipe; and under "importing" the source folder of a sequence import that has
// begun and not finished.
//
// Loads never fail for a missing or unreadable file or a value of the wrong kind: they
// give none or the default. Saves change one key in one locked edit of the project file;
// they fail, and write nothing, when the project folder is gone or its file cannot be
// read. A save given none removes its key.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/clip/import_recipe.h"
#include "backend/base/core/json.h"
#include "backend/base/clip/in_out_range.h"

namespace tsy::project {

inline constexpr std::string_view CLIP_KEY = "clip";
inline constexpr std::string_view IMPORTING_KEY = "importing";

// The clip block, or none when there is no readable project file or no object under
// "clip". A fresh copy: changing it changes nothing on disk.
std::optional<Json> read_clip_json(const std::filesystem::path& clip_root);

// The block afterwards holds exactly the entries of `data` (an object; TypeError
// otherwise); the file's other keys stay.
void write_clip_json(const std::filesystem::path& clip_root, const Json& data);

// Stores in_out.to_dict() under "in_out_range", or removes it.
void save_in_out_range(const std::filesystem::path& clip_root, const std::optional<in_out_range::InOutRange>& in_out);
std::optional<in_out_range::InOutRange> load_in_out_range(const std::filesystem::path& clip_root);

// The value is converted to an integer first (a number with a fraction is cut toward
// zero, a decimal text is read); a value that cannot be converted raises before anything
// is written. None (or JSON null) removes the key.
void save_start_frame(const std::filesystem::path& clip_root, const std::optional<Json>& start_frame);
// The stored start frame, DEFAULT_START_FRAME when absent or unreadable.
std::int64_t load_start_frame(const std::filesystem::path& clip_root);
// The start frame a run places the clip's frames, masks and mattes by, checked first: a
// stored "start_frame" must be a whole number and, once the master holds numbered
// frames, the number of its first frame (the import named them from it). Anything else
// raises ValueError naming the project file, the member and what it must be, so that no
// run reads its masks under numbers they were never written with. DEFAULT_START_FRAME
// when none is stored, as load_start_frame gives.
std::int64_t checked_start_frame(const std::filesystem::path& clip_root);

// The clip source block's "copied": whether the import kept the clip's own copy of its
// source. False when absent or null; anything but true or false raises ValueError naming
// the project file and the member, so that a road never takes a copy it cannot be sure of.
bool source_copied(const std::filesystem::path& clip_root, const Json& source);

void save_last_frame(const std::filesystem::path& clip_root, const std::optional<Json>& frame_index);
std::optional<std::int64_t> load_last_frame(const std::filesystem::path& clip_root);

// None or an empty path removes "export_dir".
void save_export_dir(const std::filesystem::path& clip_root, const std::optional<std::filesystem::path>& export_dir);
std::optional<std::string> load_export_dir(const std::filesystem::path& clip_root);

void save_import_recipe(const std::filesystem::path& clip_root,
                        const std::optional<import_recipe::ImportRecipe>& recipe);
// The stored recipe, the default recipe when there is none.
import_recipe::ImportRecipe load_import_recipe(const std::filesystem::path& clip_root);

// The clip's own name, after which its delivered files are named: the stored "name"
// when it is a safe file stem, else its stem; the clip root's folder name when neither
// gives one.
std::string clip_name(const std::filesystem::path& clip_root);

// True when the project file holds a clip block (an empty one included).
bool project_has_clip(const std::filesystem::path& project_dir);

// The source folder of a sequence import that has begun and not finished, or none.
std::optional<std::string> unfinished_import(const std::filesystem::path& project_dir);
// Removes the "importing" record.
void forget_unfinished_import(const std::filesystem::path& project_dir);

// True when the two paths, made absolute and normalised on the text alone, are equal.
bool same_source(const std::filesystem::path& a, const std::filesystem::path& b);

namespace detail {

// The one writer of the clip block: one locked edit of the project file in which
// `mutate` changes the block (a new object when "clip" holds none).
void _update_clip_meta(const std::filesystem::path& root, const std::function<void(Json&)>& mutate);
// Stores value under key, or removes key for none.
void _set_clip_meta(const std::filesystem::path& root, std::string_view key, const std::optional<Json>& value);

// ValueError when the project holds its clip, or an unfinished import of another source
// than `source`.
void _refuse_unless_free(const std::filesystem::path& project_dir,
                         const std::optional<std::filesystem::path>& source = std::nullopt);

// The guard and the claim as one locked edit of the project file: refuses as
// _refuse_unless_free does on what the file holds under the lock, then lets `claim`
// change the document (set "importing", write the clip block) before the lock is let go,
// so that of two imports into one free project exactly one gets it. Returns true when
// the document recorded an unfinished import of this same source before the claim.
bool _claim_unless_taken(const std::filesystem::path& project_dir, const std::optional<std::filesystem::path>& source,
                         const std::function<void(Json&)>& claim);

// An exclusive flock on the project's import lock (in its service folder), held by an
// import or a movie extraction for its whole life, so that two of them never write one
// clip's frames together. A lock held by a process that died is free again. With
// `wait` false, a lock held by another import raises ValueError naming the project.
class ImportLock {
public:
    ImportLock(const std::filesystem::path& project_dir, bool wait);
    ~ImportLock();
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace detail

}  // namespace tsy::project
