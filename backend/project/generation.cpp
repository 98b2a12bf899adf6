/*
 * Keeps what the generation pages remember in two places: a block inside the project file and a
 * separate queue file. Calls that take a tool name reduce it through normalise_tool first, and an
 * unknown name ends the call before a file is touched. The setters for the block go through
 * _update_generation_state, and the queue is read and rewritten through _queue_shape, which fixes
 * the set of keys. The two files are edited separately, so no edit spans both.
 */
#include "backend/project/generation.h"

#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/project/timestamps.h"
#include "backend/project/naming.h"
#include "backend/project/project_file.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace detail {

// These names double as JSON keys in both files. They must be lower case, since normalise_tool
// lowers the text before the lookup, and must differ from the block's own keys "version",
// "last_active_tool" and "updated".
const std::set<std::string> GENERATION_TOOLS = {"ltx", "zimage", "krea2", "flux2"};

// Trims Unicode white space but lowers only A to Z, so " Krea2 " gives "krea2".
std::optional<std::string> normalise_tool(std::string_view tool) {
    std::string name = trim_white(tool);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!GENERATION_TOOLS.count(name)) return std::nullopt;
    return name;
}

void _update_generation_state(const fs::path& project_root, const std::function<void(Json&)>& mutate) {
    const fs::path root = fs::absolute(project_root);
    _edit_project_json(root, [&](Json& doc) {
        const std::string key(GENERATION_STATE_KEY);
        Json block = Json::object();
        // Anything but an object under the key is dropped here and replaced by a fresh block.
        if (auto it = doc.find(key); it != doc.end() && it->is_object()) block = *it;
        mutate(block);
        // Put back only after mutate returns: if mutate throws, doc still holds the old block.
        doc[key] = std::move(block);
    });
}

// A null pointer, a document that is no object and a tool without an array all end as empty lists.
// Keys outside the tool set are not carried over, and the job records themselves are not checked.
std::map<std::string, std::vector<Json>> _queue_shape(const Json* data) {
    std::map<std::string, std::vector<Json>> shape;
    for (const auto& tool : GENERATION_TOOLS) {
        std::vector<Json> jobs;
        if (data != nullptr && data->is_object()) {
            auto it = data->find(tool);
            if (it != data->end() && it->is_array()) jobs.assign(it->begin(), it->end());
        }
        shape.emplace(tool, std::move(jobs));
    }
    return shape;
}

}  // namespace detail

namespace {

fs::path queue_path(const fs::path& project_root) {
    return fs::absolute(project_root) / std::string(detail::GENERATION_QUEUE_FILE);
}

void ensure_version(Json& block) {
    // A version already stored stays as it is, whatever its value.
    if (!block.contains("version")) block["version"] = detail::GENERATION_STATE_VERSION;
}

}  // namespace

Json read_generation_state(const fs::path& project_root) {
    auto doc = read_project_json(fs::absolute(project_root));
    if (!doc) return Json::object();
    auto it = doc->find(std::string(detail::GENERATION_STATE_KEY));
    if (it == doc->end() || !it->is_object()) return Json::object();
    return *it;
}

std::optional<std::string> get_last_active_tool(const fs::path& project_root) {
    Json block = read_generation_state(project_root);
    auto it = block.find("last_active_tool");
    if (it == block.end() || !it->is_string()) return std::nullopt;
    // The stored text is normalised again, so a file holding "LTX" still gives "ltx" and an
    // unknown tool gives none.
    return detail::normalise_tool(it->get<std::string>());
}

void set_last_active_tool(const fs::path& project_root, std::string_view tool) {
    auto name = detail::normalise_tool(tool);
    if (!name) return;
    detail::_update_generation_state(project_root, [&](Json& block) {
        ensure_version(block);
        block["last_active_tool"] = *name;
        block["updated"] = timestamps::local_iso_now();
    });
}

std::optional<Json> get_generation_drawer_state(const fs::path& project_root, std::string_view tool) {
    auto name = detail::normalise_tool(tool);
    if (!name) return std::nullopt;
    Json block = read_generation_state(project_root);
    auto it = block.find(*name);
    if (it == block.end() || !it->is_object()) return std::nullopt;
    auto state = it->find("drawer_state");
    if (state == it->end() || !state->is_object()) return std::nullopt;
    return *state;
}

void set_generation_drawer_state(const fs::path& project_root, std::string_view tool, const Json& drawer_state,
                                 const DrawerStateOptions& options) {
    auto name = detail::normalise_tool(tool);
    if (!name) return;
    // Checked before the edit begins, so a wrong kind writes nothing. An unknown tool has already
    // returned above and does not raise.
    if (!drawer_state.is_object())
        throw TypeError("drawer state must be an object, not " + std::string(drawer_state.type_name()));
    detail::_update_generation_state(project_root, [&](Json& block) {
        ensure_version(block);
        Json entry = Json::object();
        // Starts from the stored entry, so other keys kept beside "drawer_state" survive.
        if (auto it = block.find(*name); it != block.end() && it->is_object()) entry = *it;
        entry["drawer_state"] = drawer_state;
        entry["updated"] = timestamps::local_iso_now();
        block[*name] = std::move(entry);
        // Set in the same edit, so the drawer state and the active tool change together.
        if (options.mark_active) block["last_active_tool"] = *name;
        block["updated"] = timestamps::local_iso_now();
    });
}

std::map<std::string, std::vector<Json>> read_generation_queue(const fs::path& project_root) {
    auto doc = detail::_read_json_or_none(queue_path(project_root), detail::GENERATION_QUEUE_FILE);
    return detail::_queue_shape(doc ? &*doc : nullptr);
}

std::vector<Json> get_generation_queue(const fs::path& project_root, std::string_view tool) {
    auto name = detail::normalise_tool(tool);
    if (!name) return {};
    // A normalised name is one of the map's keys, so the index finds an existing list.
    return read_generation_queue(project_root)[*name];
}

void set_generation_queue(const fs::path& project_root, std::string_view tool, const std::vector<Json>& jobs) {
    auto name = detail::normalise_tool(tool);
    if (!name) return;
    const fs::path root = fs::absolute(project_root);
    // The queue file's lock lies in the service folder beside it; make it the way every
    // other writer of the project does (never making the project folder itself).
    tsy_paths::service_dir(root, /*create=*/true);
    json_state::edit(
        queue_path(root),
        [&](Json& doc) {
            // Reads the lists from the document inside the edit, so the other tools' jobs are the
            // current ones. This must come before doc is emptied below.
            auto shape = detail::_queue_shape(&doc);
            shape[*name] = jobs;
            doc = Json::object();
            for (auto& [key, list] : shape) doc[key] = Json(list);
        },
        {.indent = 1, .ensure_ascii = false});
}

}  // namespace tsy::project
