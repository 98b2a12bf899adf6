/*
 * Maps input ids to folders below a clip's source folder and back, and keeps the chosen id in a
 * JSON record. Ids are checked in both directions, but failure differs: an id passed in by a
 * caller throws, while a bad one found in the record or in a path gives none. Nothing is cached,
 * so each models_input call reads the record again.
 */
#include "backend/base/clip/clip_inputs.h"

#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/values.h"

namespace fs = std::filesystem;

namespace tsy::clip_inputs {
namespace {

// Leaf folders of an input; the clip layout spells the same ("source/<id>/frames").
constexpr std::string_view kSourceDir = "source";
constexpr std::string_view kFramesLeaf = "frames";
constexpr std::string_view kProxyLeaf = "proxy";

void check_id(std::string_view input_id) {
    if (!is_valid_input_id(input_id))
        throw ValueError("invalid input id " + values::repr(std::string(input_id)) +
                         ": it must be one plain folder name");
}

fs::path input_dir(const fs::path& clip_root, std::string_view input_id) {
    check_id(input_id);
    return clip_root / std::string(kSourceDir) / std::string(input_id);
}

}  // namespace

bool is_valid_input_id(std::string_view input_id) {
    // The dot names hold no separator, so the loop below would accept them, yet "source/.." is the
    // clip root itself.
    if (input_id.empty() || input_id == "." || input_id == "..") return false;
    for (char c : input_id) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

std::optional<std::string> models_input(const fs::path& clip_root) {
    std::optional<Json> doc;
    try {
        doc = json_state::read(clip_root / std::string(CHOICE_FILE));
    } catch (const UnreadableJSON&) {
        return std::nullopt;
    }
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(std::string(CHOICE_KEY));
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    // This refers into doc; the return below copies the string out before doc is destroyed.
    const std::string& id = it->get_ref<const std::string&>();
    if (!is_valid_input_id(id) || id == OWN_PLATE) return std::nullopt;
    return id;
}

void set_models_input(const fs::path& clip_root, const std::optional<std::string>& input_id) {
    // Checked before the record is touched, so a bad id leaves the earlier choice in place.
    if (input_id) check_id(*input_id);
    const fs::path record = clip_root / std::string(CHOICE_FILE);
    if (!input_id || *input_id == OWN_PLATE) {
        if (const std::error_code ec = held_folder::remove_file_at(record)) throw fs::filesystem_error("cannot remove the input choice", record, ec);
        return;
    }
    (void)tsy::held_folder::HeldFolder::make(record.parent_path());
    Json doc = Json::object();
    doc[std::string(CHOICE_KEY)] = *input_id;
    json_state::write(record, doc);
}

fs::path frames_dir(const fs::path& clip_root, std::string_view input_id) {
    return input_dir(clip_root, input_id) / std::string(kFramesLeaf);
}

fs::path proxy_dir(const fs::path& clip_root, std::string_view input_id) {
    return input_dir(clip_root, input_id) / std::string(kProxyLeaf);
}

std::optional<std::string> input_of_master(const fs::path& clip_root, const fs::path& plate_dir) {
    const fs::path plate = fs_util::abs_normal(plate_dir);
    if (plate.filename() != kFramesLeaf) return std::nullopt;
    const fs::path input = plate.parent_path();
    // Comparing the grandparent ties the folder to this clip. With root /c,
    // /c/source/plate_2/frames gives "plate_2", while /c/old/plate_2/frames gives none. Unlike
    // models_input, the own plate's id is returned here too.
    if (fs_util::abs_normal(input.parent_path()) != fs_util::abs_normal(clip_root / std::string(kSourceDir)))
        return std::nullopt;
    const std::string id = input.filename().string();
    if (!is_valid_input_id(id)) return std::nullopt;
    return id;
}

}  // namespace tsy::clip_inputs
