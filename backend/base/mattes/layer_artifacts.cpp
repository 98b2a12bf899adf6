/*
 * Ties an output folder to the layer and engine that filled it, through a small JSON stamp in the
 * folder's service directory. prepare_layer_artifact_dir makes the folder, asks
 * artifact_identity_matches whether the stamp already fits, and writes a new one if not. Reading
 * is forgiving: a stamp that is absent or unusable becomes an empty object and so matches nobody,
 * while failures in writing reach the caller. The uid helpers supply the values that are stamped
 * and compared.
 */
#include "backend/base/mattes/layer_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/random.h"
#include "backend/base/core/small_file.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::layer_artifacts {
namespace {

constexpr std::size_t kMaxUidLength = 64;
constexpr std::string_view kIdentityFile = "artifact_identity.json";

// The range from tab to carriage return covers the codes 9 to 13, so line feed, vertical tab and
// form feed count too, whatever the locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Neither ":" nor a path separator passes, so a uid accepted here cannot blur the "engine:uid"
// form that model_artifact_uid builds.
bool looks_like_uid(std::string_view s) {
    if (s.empty() || s.size() > kMaxUidLength) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string new_layer_uid() { return random::uuid4_hex(); }

// A replaced value gives a different uid on each call, so the caller has to store what is returned
// to keep the identity stable. For example " ab-1 " gives "ab-1" and the integer -5 gives "-5",
// whereas 1.5, true and a text of 65 letters each give a fresh uid.
std::string normalize_layer_uid(const Json& value) {
    std::string text;
    if (value.is_string()) {
        text = std::string(trimmed(value.get_ref<const std::string&>()));
    } else if (value.is_number_integer()) {
        text = value.dump();
    } else {
        return new_layer_uid();
    }
    if (!looks_like_uid(text)) return new_layer_uid();
    return text;
}

std::string model_artifact_uid(std::string_view artifact_uid, std::string_view engine) {
    return fmt::format("{}:{}", engine, artifact_uid);
}

std::filesystem::path identity_file(const std::filesystem::path& folder) {
    return folder / std::string(tsy_paths::SERVICE_DIRNAME) / std::string(kIdentityFile);
}

Json read_identity_stamp(const std::filesystem::path& folder) {
    const std::filesystem::path path = identity_file(folder);
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one goes on to the reader instead of
    // passing for absent. A status that cannot be obtained counts as not existing, and this path
    // logs nothing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return Json::object();
    try {
        const std::string text = small_file::read_small_file(path, small_file::RECORD_MAX_BYTES, true, "identity stamp");
        // A text that starts with a UTF-8 byte order mark is treated as no stamp, without a
        // warning.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) return Json::object();
        Json value = json::loads(text);
        return value.is_object() ? value : Json::object();
    } catch (const std::exception& e) {
        // The error ends here as a warning; artifact_identity_matches then sees no fields and
        // reports no match, which makes prepare_layer_artifact_dir write a new stamp.
        logging::get_logger("backend.layer_artifacts").warning("identity stamp %s unreadable: %s", path.string(), e.what());
        return Json::object();
    }
}

void stamp_artifact_identity(const std::filesystem::path& folder, const ArtifactOwner& owner,
                             std::string_view engine) {
    // Below a folder a job holds, the service folder is made in the folder held (no link
    // at its name followed), never where the folder's path leads to now.
    if (const auto held = tsy::held_folder::pinned_folder(folder)) {
        const std::string name(tsy_paths::SERVICE_DIRNAME);
        struct stat st {};
        // The lookup goes through the held descriptor and does not follow the last name, so it
        // sees the link itself. A missing entry makes fstatat fail, which skips the throw and lets
        // the folder be made below.
        if (::fstatat(held->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw std::filesystem::filesystem_error("the service folder is a link, which leads out of the clip root",
                                                    folder / name, std::error_code(ELOOP, std::generic_category()));
        (void)held->sub(name, /*make=*/true);
    } else {
        tsy_paths::service_dir(folder, /*create=*/true);
    }
    Json stamp = Json::object();
    stamp["layer_uid"] = owner.artifact_uid;
    // The object id is recorded but not compared by artifact_identity_matches, which looks at
    // layer_uid and engine alone; a layer whose integer id changed still owns its folder.
    stamp["object_id"] = owner.object_id;
    stamp["engine"] = std::string(engine);
    stamp["model_artifact_uid"] = model_artifact_uid(owner.artifact_uid, engine);
    json_state::write(identity_file(folder), stamp);
}

std::filesystem::path prepare_layer_artifact_dir(const std::filesystem::path& folder, const ArtifactOwner& owner,
                                                 std::string_view engine) {
    // The folder made is the one stamped: held from its making on, its stamp is read and
    // written there even when its name is linked elsewhere right after it was made.
    const tsy::held_folder::Pin made(tsy::held_folder::HeldFolder::make(folder));
    // A matching stamp is left untouched, so preparing the same folder again does not rewrite the
    // file.
    if (!artifact_identity_matches(folder, owner, engine)) stamp_artifact_identity(folder, owner, engine);
    return folder;
}

bool artifact_identity_matches(const std::filesystem::path& folder, const ArtifactOwner& owner,
                               std::string_view engine) {
    // A layer without a uid owns nothing; without this test it would match a stamp whose layer_uid
    // is empty too.
    if (owner.artifact_uid.empty()) return false;
    Json stamp = read_identity_stamp(folder);
    auto uid = stamp.find("layer_uid");
    auto eng = stamp.find("engine");
    if (uid == stamp.end() || eng == stamp.end()) return false;
    // get_ref throws when the stored type differs, so both types are checked first to keep a
    // malformed stamp a plain false.
    if (!uid->is_string() || !eng->is_string()) return false;
    return uid->get_ref<const std::string&>() == owner.artifact_uid &&
           eng->get_ref<const std::string&>() == engine;
}

}  // namespace tsy::layer_artifacts
