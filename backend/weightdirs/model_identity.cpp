#include "backend/weightdirs/model_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "backend/base/core/errors.h"
#include "backend/base/core/text_digest.h"
#include "backend/weightdirs/locations.h"
#include "backend/weightdirs/presence.h"

namespace tsy::weightdirs {
namespace {

bool is_pattern(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The sentinel file a "dir" entry names plainly (no pattern), the one file it loads.
std::optional<std::string> plain_sentinel(const ModelSpec& spec) {
    if (spec.kind != Kind::dir || !spec.sentinel || spec.sentinel->empty() || is_pattern(*spec.sentinel))
        return std::nullopt;
    return spec.sentinel;
}

// The digest of the first `size` bytes of the open file `fd` (what its status gave when
// it was opened); "unreadable" when a read fails.
std::string digest_of(int fd, std::uintmax_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "unreadable";
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return text_digest::hex32(bytes);
}

// A regular file's identity (links followed); none for anything else. One open, without
// waiting, judged on what it opened and read from that descriptor: a FIFO or a device put
// at the name, even between a look and the open, is passed over at once instead of
// holding the lookup in its open (the engine that loads the entry then names it).
std::optional<FileIdentity> file_identity(const fs::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    FileIdentity id{.path = path,
                    .size = static_cast<std::uintmax_t>(st.st_size),
                    .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (id.size <= DIGESTED_FILE_LIMIT) id.digest = digest_of(fd, id.size);
    ::close(fd);
    return id;
}

// Every regular file below `folder`, sorted; hidden names (the download marker, copiers'
// own files) are passed over, and links to folders are not followed.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code one;
        if (it->is_regular_file(one)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

ModelIdentity identity_of(const ModelUse& use, const std::optional<fs::path>& root) {
    const ModelSpec& spec = spec_for(use.key);
    ModelIdentity id{.key = use.key};
    if (model_state(spec, root) == ModelState::missing) {
        if (use.required) refuse_missing_model(spec, root);
        return id;
    }
    id.present = true;
    const fs::path at = resolve_model_path(use.key, root);
    std::vector<fs::path> files;
    if (spec.kind == Kind::file)
        files = {at};
    else if (const auto sentinel = plain_sentinel(spec))
        files = {at / *sentinel};
    else
        files = files_below(at);
    for (const fs::path& f : files)
        if (auto one = file_identity(f)) id.files.push_back(std::move(*one));
    return id;
}

}  // namespace

std::vector<ModelIdentity> model_identity(const std::vector<ModelUse>& uses, const std::optional<fs::path>& root) {
    std::vector<ModelIdentity> out;
    out.reserve(uses.size());
    for (const ModelUse& use : uses) out.push_back(identity_of(use, root));
    return out;
}

std::string describe_change(const std::vector<ModelIdentity>& before, const std::vector<ModelIdentity>& now) {
    std::map<fs::path, const FileIdentity*> was, is;
    for (const ModelIdentity& m : before)
        for (const FileIdentity& f : m.files) was[f.path] = &f;
    for (const ModelIdentity& m : now)
        for (const FileIdentity& f : m.files) is[f.path] = &f;
    std::string text;
    const auto add = [&](const fs::path& path, const char* what) {
        text += (text.empty() ? "" : ", ") + path.string() + " " + what;
    };
    for (const auto& [path, f] : was) {
        auto it = is.find(path);
        if (it == is.end())
            add(path, "is gone");
        else if (!(*it->second == *f))
            add(path, "changed");
    }
    for (const auto& [path, f] : is)
        if (!was.count(path)) add(path, "appeared");
    return text;
}

void refuse_missing_model(const ModelSpec& spec, const std::optional<fs::path>& root) {
    std::string wanted = spec.rel_path;
    if (const auto sentinel = plain_sentinel(spec)) wanted += "/" + *sentinel;
    std::string text = spec.title + " is not in the models folders (checkpoints not found: " + wanted + ")";
    std::string searched, unfinished;
    for (const fs::path& place : detail::_locations(spec, root)) {
        std::error_code ec;
        if (unfinished.empty() && fs::exists(place / std::string(DOWNLOAD_INCOMPLETE_MARKER), ec))
            unfinished = place.string();
    }
    for (const fs::path& folder : models_dirs(root)) searched += (searched.empty() ? "" : ", ") + folder.string();
    if (!unfinished.empty()) text += "; " + unfinished + " is a download that has not finished";
    text += "; the models folders searched: " + searched +
            ". Write a models folder with \"tessaly-setup-models FOLDER\" and set TESSALY_MODELS_PATH to that FOLDER";
    throw ModelNotFoundError(text);
}

}  // namespace tsy::weightdirs
