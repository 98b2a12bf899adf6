/*
 * Stores a clip's settings in one object block of the project file and reads them back, without
 * caching them between calls. Readers go through read_clip_json; setters go through
 * _update_clip_meta, which edits the block in place so that other keys survive. Saving no value
 * removes the key, and a missing or null key reads as not set. load_in_out_range, load_start_frame
 * and load_last_frame tolerate a malformed value, while checked_start_frame and source_copied
 * throw ValueError. Imports use a separate key beside the block to mark work under way, and
 * ImportLock keeps two of them from running in one project.
 */
#include "backend/base/core/held_folder.h"
#include "backend/project/clip_meta.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "backend/base/core/errors.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/values.h"
#include "backend/project/naming.h"
#include "backend/project/project_file.h"
#include "backend/project/video_import.h"
#include "backend/shotdirs/tree.h"
#include "backend/base/core/tsy_text.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace {

// A missing block, a missing key and a stored null all give none, so callers need just one test
// for "not set".
std::optional<Json> clip_value(const fs::path& clip_root, std::string_view key) {
    auto block = read_clip_json(clip_root);
    if (!block) return std::nullopt;
    auto it = block->find(std::string(key));
    if (it == block->end() || it->is_null()) return std::nullopt;
    return *it;
}

// The lowest number the master's visible stills carry in their names, none when it holds
// no numbered still (an import still under way, stills named without numbers).
std::optional<std::pair<std::int64_t, std::string>> first_master_number(const fs::path& clip_root) {
    std::optional<std::pair<std::int64_t, std::string>> first;
    std::error_code ec;
    fs::directory_iterator it(clip_root / shotdirs::frames_subdir(), ec), end;
    if (ec) return first;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") || !is_image_file(name)) continue;
        // Directory order is unspecified, so the whole folder is compared instead of taking the
        // first still: 1003, 1001, 1002 gives 1001. On equal numbers the name met first is kept.
        const auto n = frame_naming::parse_disk_number(name);
        if (n && (!first || *n < first->first)) first = std::make_pair(*n, name);
    }
    return first;
}

// A stored start frame as the whole number it must be: an integer, a float without a
// fraction, or a decimal text; none for anything else.
std::optional<std::int64_t> whole_start_frame(const Json& value) {
    // JSON booleans are not numbers here, so a stored true falls through to none instead of
    // becoming 1.
    if (value.is_number_integer()) return values::try_int(value);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 1001.0 passes and 1001.5 does not. The finite test is needed because truncating infinity
        // gives infinity again, which would look whole.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        return values::try_int(value);
    }
    if (value.is_string()) return values::try_int(value);
    return std::nullopt;
}

// None and null both come back as none, which _set_clip_meta turns into removal of the key. The
// setters convert before they start the edit, so a conversion that throws leaves the project file
// alone.
std::optional<Json> int_or_none(const std::optional<Json>& value) {
    if (!value || value->is_null()) return std::nullopt;
    return Json(values::to_int(*value));
}

}  // namespace

// Gives none unless the document holds the block as an object. An empty object still counts, so
// project_has_clip is true for a project whose block is {}.
std::optional<Json> read_clip_json(const fs::path& clip_root) {
    auto doc = read_project_json(clip_root);
    if (!doc || doc->empty()) return std::nullopt;
    auto it = doc->find(std::string(CLIP_KEY));
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    return *it;
}

namespace detail {

// Guarantees that mutate receives an object: a missing block is created and one of another type is
// replaced. Even removing a key from a project without the block therefore leaves an empty one in
// the document, which project_has_clip counts as a clip.
void _update_clip_meta(const fs::path& root, const std::function<void(Json&)>& mutate) {
    _edit_project_json(root, [&](Json& doc) {
        Json& block = doc[std::string(CLIP_KEY)];
        if (!block.is_object()) block = Json::object();
        mutate(block);
    });
}

void _set_clip_meta(const fs::path& root, std::string_view key, const std::optional<Json>& value) {
    _update_clip_meta(root, [&](Json& block) {
        if (!value || value->is_null()) {
            block.erase(std::string(key));
        } else {
            block[std::string(key)] = *value;
        }
    });
}

// Only reads and reserves nothing, so its answer can be out of date by the time an import starts;
// _claim_unless_taken repeats the tests within the edit that makes the claim. An unfinished import
// is let through only when source names the same one, and without a source it is refused.
void _refuse_unless_free(const fs::path& project_dir, const std::optional<fs::path>& source) {
    if (project_has_clip(project_dir))
        throw ValueError("project already holds its clip: " + project_dir.string());
    auto left = unfinished_import(project_dir);
    if (!left) return;
    if (source && same_source(*left, *source)) return;
    throw ValueError("project holds an unfinished import of " + *left + ": " + project_dir.string());
}

// Returns true when the project already carried an unfinished import of this same source, and
// false when the claim is a new one.
bool _claim_unless_taken(const fs::path& project_dir, const std::optional<fs::path>& source,
                         const std::function<void(Json&)>& claim) {
    bool same = false;
    // The tests and the claim work on the same document within one edit, so the claim is based on
    // exactly the state that was tested. A refusal throws before claim has changed anything.
    _edit_project_json(project_dir, [&](Json& doc) {
        auto clip = doc.find(std::string(CLIP_KEY));
        if (clip != doc.end() && clip->is_object())
            throw ValueError("project already holds its clip: " + project_dir.string());
        auto left = doc.find(std::string(IMPORTING_KEY));
        if (left != doc.end() && values::truthy(*left)) {
            const std::string text = values::str(*left);
            if (!source || !same_source(text, *source))
                throw ValueError("project holds an unfinished import of " + text + ": " + project_dir.string());
            same = true;
        }
        claim(doc);
    });
    return same;
}

ImportLock::ImportLock(const fs::path& project_dir, bool wait) {
    const fs::path lock_path = fs::path(tsy_paths::service_dir(project_dir, /*create=*/true)) / "import.lock";
    fd_ = held_folder::open_lock_file(lock_path);
    // With wait the call blocks until the holder lets go; otherwise LOCK_NB makes a held lock fail
    // with EWOULDBLOCK, reported as another import running. A signal can interrupt the call, so
    // EINTR tries again.
    while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // errno is saved first because close may overwrite it. The descriptor must be closed here,
        // since the destructor does not run for an object whose constructor throws.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw ValueError("another import into " + project_dir.string() + " is running");
        throw fs::filesystem_error("cannot lock", lock_path, std::error_code(err, std::generic_category()));
    }
}

// Closing the descriptor releases the flock, and the lock file stays on disk. The lock belongs to
// the open file, so a child process that inherited the descriptor would keep it held.
ImportLock::~ImportLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace detail

// Replaces the whole block: keys absent from data are lost, unlike with the single-key setters
// below. The type is checked before the edit begins.
void write_clip_json(const fs::path& clip_root, const Json& data) {
    if (!data.is_object()) throw TypeError("clip metadata must be an object, not " + std::string(data.type_name()));
    detail::_update_clip_meta(clip_root, [&](Json& block) {
        block = Json::object();
        for (auto it = data.begin(); it != data.end(); ++it) block[it.key()] = it.value();
    });
}

void save_in_out_range(const fs::path& clip_root, const std::optional<in_out_range::InOutRange>& in_out) {
    std::optional<Json> value;
    if (in_out) {
        in_out->check_order();
        value = in_out->to_dict();
    }
    detail::_set_clip_meta(clip_root, "in_out_range", value);
}

// A stored range that cannot be parsed reads as no range. The project file is read outside the
// try, so an error raised there still reaches the caller.
std::optional<in_out_range::InOutRange> load_in_out_range(const fs::path& clip_root) {
    auto value = clip_value(clip_root, "in_out_range");
    if (!value) return std::nullopt;
    try {
        return in_out_range::InOutRange::from_dict(*value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void save_start_frame(const fs::path& clip_root, const std::optional<Json>& start_frame) {
    detail::_set_clip_meta(clip_root, "start_frame", int_or_none(start_frame));
}

// The lenient reader: a value that is no integer gives the default, and neither the allowed range
// nor the frames on disk are checked. checked_start_frame does both.
std::int64_t load_start_frame(const fs::path& clip_root) {
    auto value = clip_value(clip_root, "start_frame");
    if (!value) return frame_naming::DEFAULT_START_FRAME;
    return values::try_int(*value).value_or(frame_naming::DEFAULT_START_FRAME);
}

// Accepts the stored number in steps: it must be whole, lie in the allowed range and equal the
// lowest number among the master's stills. A missing or null key returns the default at once,
// without looking at the stills.
std::int64_t checked_start_frame(const fs::path& clip_root) {
    auto value = clip_value(clip_root, "start_frame");
    if (!value) return frame_naming::DEFAULT_START_FRAME;
    const std::string file = project_file(clip_root).value_or(clip_root).string();
    const auto start = whole_start_frame(*value);
    // Both bounds are themselves allowed. The message quotes at most 80 bytes of the stored value,
    // so a huge entry cannot flood it.
    if (!start || *start < frame_naming::MIN_FRAME_NUMBER || *start > frame_naming::MAX_FRAME_NUMBER)
        throw ValueError(tsy_text::tr(
            "Project file {file}: the clip's \"start_frame\" is {value}; it must be the whole frame number of the "
            "clip's first frame.",
            "start_frame is the project file's key; {value} is the stored value as written.",
            Json{{"file", file}, {"value", json::dumps(*value).substr(0, 80)}}));
    // Without numbered stills there is nothing to compare and the stored number stands. With 1001
    // stored and 1003 as the lowest still, the call throws and names 1003 and its file.
    if (const auto first = first_master_number(clip_root); first && first->first != *start)
        throw ValueError(tsy_text::tr(
            "Project file {file}: the clip's \"start_frame\" is {value}, but its frames are numbered from {first} "
            "({name}); it must be {first}.",
            "start_frame is the project file's key; {name} is the clip's first frame file.",
            Json{{"file", file}, {"value", *start}, {"first", first->first}, {"name", first->second}}));
    return *start;
}

// A source that is no object, or has a missing or null "copied", means not copied. Other
// non-boolean values, such as 1 or "true", throw instead of being interpreted; clip_root serves
// only to name the file in that message.
bool source_copied(const fs::path& clip_root, const Json& source) {
    const Json copied = source.is_object() ? source.value("copied", Json()) : Json();
    if (copied.is_null()) return false;
    if (copied.is_boolean()) return copied.get<bool>();
    throw ValueError(tsy_text::tr(
        "Project file {file}: the clip's \"source.copied\" is {value}; it must be true or false.",
        "source.copied is the project file's key; {value} is the stored value as written.",
        Json{{"file", project_file(clip_root).value_or(clip_root).string()}, {"value", json::dumps(copied).substr(0, 80)}}));
}

void save_last_frame(const fs::path& clip_root, const std::optional<Json>& frame_index) {
    detail::_set_clip_meta(clip_root, "last_frame_index", int_or_none(frame_index));
}

// Has no default, unlike the start frame: both an unset and an unusable value give none.
std::optional<std::int64_t> load_last_frame(const fs::path& clip_root) {
    auto value = clip_value(clip_root, "last_frame_index");
    if (!value) return std::nullopt;
    return values::try_int(*value);
}

// An empty path is treated like none and removes the key.
void save_export_dir(const fs::path& clip_root, const std::optional<fs::path>& export_dir) {
    std::optional<Json> value;
    if (export_dir && !export_dir->empty()) value = Json(export_dir->string());
    detail::_set_clip_meta(clip_root, "export_dir", value);
}

std::optional<std::string> load_export_dir(const fs::path& clip_root) {
    auto value = clip_value(clip_root, "export_dir");
    if (!value || !values::truthy(*value)) return std::nullopt;
    return values::str(*value);
}

void save_import_recipe(const fs::path& clip_root, const std::optional<import_recipe::ImportRecipe>& recipe) {
    std::optional<Json> value;
    if (recipe) value = recipe->to_json();
    detail::_set_clip_meta(clip_root, import_recipe::CLIP_JSON_KEY, value);
}

// Two cases differ: a missing or empty block gives a default-built recipe, while a block that
// merely lacks the key passes a null through from_json.
import_recipe::ImportRecipe load_import_recipe(const fs::path& clip_root) {
    auto block = read_clip_json(clip_root);
    if (!block || block->empty()) return import_recipe::ImportRecipe{};
    auto it = block->find(std::string(import_recipe::CLIP_JSON_KEY));
    if (it == block->end()) return import_recipe::ImportRecipe::from_json(nullptr);
    return import_recipe::ImportRecipe::from_json(*it);
}

// Prefers the stored name, cleaned if it is not a plain stem, then the folder's name as given, and
// last the name from its absolute path. A stored name that cleaning leaves empty falls through to
// the folder.
std::string clip_name(const fs::path& clip_root) {
    if (auto block = read_clip_json(clip_root)) {
        auto it = block->find("name");
        if (it != block->end() && values::truthy(*it)) {
            std::string text = values::str(*it);
            // The name names delivered files: a stored name that is not a plain stem (a
            // hand-edited file, "../x") is cleaned the way the imports clean names.
            if (!detail::is_stem_text(text)) text = name_stem(text);
            if (!text.empty()) return text;
        }
    }
    fs::path p = clip_root.lexically_normal();
    // A trailing slash leaves the last component empty: "/clips/Shot_010/" has no filename until
    // parent_path drops the slash and yields "Shot_010". The second test leaves a bare root as it
    // is.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    std::string base = p.filename().string();
    // "." or ".." would name files outside the clip's own: take the folder's real name.
    if (base.empty() || base == "." || base == "..") base = detail::abs_norm(clip_root).filename().string();
    return base;
}

bool project_has_clip(const fs::path& project_dir) { return read_clip_json(project_dir).has_value(); }

// Returns the source text as stored when the project was claimed; a missing or falsy entry means
// no import is pending.
std::optional<std::string> unfinished_import(const fs::path& project_dir) {
    auto doc = read_project_json(project_dir);
    if (!doc) return std::nullopt;
    auto it = doc->find(std::string(IMPORTING_KEY));
    if (it == doc->end() || !values::truthy(*it)) return std::nullopt;
    return values::str(*it);
}

// Drops just the marker and leaves the clip block alone; without a marker the erase changes
// nothing.
void forget_unfinished_import(const fs::path& project_dir) {
    detail::_edit_project_json(project_dir, [](Json& doc) { doc.erase(std::string(IMPORTING_KEY)); });
}

// Both import guards rely on this to tell a resumed import from one of a different source, so
// loosening it would let one import continue over another's leftovers.
bool same_source(const fs::path& a, const fs::path& b) {
    return detail::abs_norm(a).string() == detail::abs_norm(b).string();
}

}  // namespace tsy::project
