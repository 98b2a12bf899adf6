/*
 * Carries the identity of writable folders from the sender of a request to its receiver in one
 * JSON parameter. add() records path, device and inode of each existing folder; pin() checks the
 * list's form, opens each folder against its recorded identity and returns the pins. The caller
 * has to keep the returned vector alive while it writes, because the pins last no longer than
 * that.
 */
#include "backend/base/core/write_folders.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"

namespace fs = std::filesystem;

namespace tsy::write_folders {

void add(Json& params, const std::vector<fs::path>& folders) {
    Json list = Json::array();
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (folder.empty()) continue;
        if (!fs::is_directory(folder, ec)) {
            // A folder whose storage cannot be reached now is no folder yet to be made.
            if (ec && fs_util::unreachable(ec.value())) throw held_folder::unreachable_folder(folder, ec.value());
            continue;
        }
        const held_folder::FolderIdentity id = held_folder::identity_of(folder);
        Json entry = Json::object();
        entry["path"] = folder.string();
        entry["dev"] = id.dev;
        entry["ino"] = id.ino;
        list.push_back(std::move(entry));
    }
    // With nothing to list the key stays absent, which pin() reads as no folders to hold.
    if (!list.empty()) params[KEY] = std::move(list);
}

std::vector<held_folder::Pin> pin(const Json& params) {
    std::vector<held_folder::Pin> pins;
    if (!params.is_object() || !params.contains(KEY)) return pins;
    const Json& list = params[KEY];
    if (!list.is_array()) throw ValueError(std::string(KEY) + " must be a list of folders, not " + list.dump());
    for (const Json& entry : list) {
        // Negative numbers are refused here because the conversion to unsigned below would wrap
        // them: -1 would become the largest 64-bit value. It is called only after is_object() has
        // passed.
        const auto whole = [&entry](const char* key) {
            return entry.contains(key) && entry[key].is_number_integer() && entry[key] >= 0;
        };
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() || !whole("dev") || !whole("ino"))
            throw ValueError(std::string(KEY) + ": each folder needs its \"path\" (text), \"dev\" and \"ino\" (numbers), not " +
                             entry.dump());
        const fs::path path = entry["path"].get<std::string>();
        held_folder::HeldFolder held = held_folder::open_identified(
            path, {entry["dev"].get<unsigned long long>(), entry["ino"].get<unsigned long long>()});
        // A server that resolves the path's links before it writes still reaches this folder.
        std::error_code ec;
        // When the links cannot be resolved, the folder is still pinned under its own path.
        const fs::path real = fs::canonical(held.path(), ec);
        if (!ec && real != held.path()) {
            // The second pin gets a descriptor of its own, as `held` is moved into the first
            // path's pin below; the duplicate is closed on exec.
            const int alias = ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
            if (alias < 0)
                throw fs::filesystem_error("cannot open the folder", held.path(),
                                           std::error_code(errno, std::generic_category()));
            pins.emplace_back(held_folder::HeldFolder(alias, real));
        }
        pins.emplace_back(std::move(held));
    }
    return pins;
}

}  // namespace tsy::write_folders
