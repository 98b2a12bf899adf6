#include "backend/weightdirs/presence.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "backend/weightdirs/locations.h"
#include "backend/weightdirs/probe.h"

namespace tsy::weightdirs {
namespace {

using detail::Entry;
using detail::entry_at;

bool is_pattern(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= pattern.size()) {
        std::size_t j = pattern.find('/', i);
        if (j == std::string_view::npos) j = pattern.size();
        std::string part(pattern.substr(i, j - i));
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        i = j + 1;
    }
    return parts;
}

bool match_from(const fs::path& folder, const std::vector<std::string>& parts, std::size_t at) {
    if (at == parts.size()) return true;
    const std::string& part = parts[at];
    if (part == "**") {
        // Zero folders, or one more folder and "**" again.
        if (match_from(folder, parts, at + 1)) return true;
        for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
            if (e.is_directory() && !e.is_symlink() && match_from(e.path(), parts, at)) return true;
        }
        return false;
    }
    const bool last = at + 1 == parts.size();
    if (!is_pattern(part)) {
        const fs::path next = folder / part;
        const Entry entry = entry_at(next);
        if (entry == Entry::none) return false;
        if (last) return true;
        return entry == Entry::dir && match_from(next, parts, at + 1);
    }
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (::fnmatch(part.c_str(), name.c_str(), 0) != 0) continue;
        if (last) return true;
        if (entry_at(e.path()) == Entry::dir && match_from(e.path(), parts, at + 1)) return true;
    }
    return false;
}

bool marked_incomplete(const fs::path& p) {
    return entry_at(p / std::string(DOWNLOAD_INCOMPLETE_MARKER)) == Entry::file;
}

bool has_entry_besides_gitkeep(const fs::path& folder) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        if (e.path().filename() != ".gitkeep") return true;
    return false;
}

// An empty regular file at `p` (links followed). What an interrupted copy or download
// leaves behind; no weights file, checkpoint or configuration of a model is ever empty.
bool empty_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// The walk below a model folder looks at this many entries at most, so that a folder that
// is not a model (a whole disk named by mistake) cannot hold the listing up.
constexpr int EMPTY_FILE_SCAN_LIMIT = 20000;

// True when some file of the model folder is empty. Hidden names (the download marker,
// editors' and copiers' own files) and ".gitkeep" are passed over, and links to folders
// are not followed.
bool holds_empty_file(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return false;
    int seen = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || ++seen > EMPTY_FILE_SCAN_LIMIT) return false;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') {
            it.disable_recursion_pending();
            continue;
        }
        if (empty_file(it->path())) return true;
    }
    return false;
}

const std::string& sentinel_or_empty(const ModelSpec& spec) {
    static const std::string none;
    return spec.sentinel ? *spec.sentinel : none;
}

}  // namespace

namespace detail {

bool glob_any(const fs::path& folder, std::string_view pattern) {
    const std::vector<std::string> parts = split_pattern(pattern);
    if (parts.empty()) return false;
    return match_from(folder, parts, 0);
}

std::vector<fs::path> _locations(const ModelSpec& spec, const std::optional<fs::path>& project_root) {
    if (spec.rel_path.rfind(MODELS_REL_PREFIX, 0) != 0) return {};
    const std::string rest = _strip_models_prefix(spec.rel_path);
    std::vector<fs::path> out;
    for (const fs::path& folder : models_dirs(project_root)) out.push_back(folder / rest);
    return out;
}

std::vector<fs::path> _candidate_paths(const ModelSpec& spec,
                                       const std::optional<fs::path>& project_root) {
    return _locations(spec, project_root);
}

bool _stands_at(const fs::path& p, const ModelSpec& spec) {
    if (spec.kind != Kind::file && marked_incomplete(p)) return false;
    const std::string& sentinel = sentinel_or_empty(spec);
    switch (spec.kind) {
        case Kind::file:
            return entry_at(p) == Entry::file;
        case Kind::ckpt_glob:
            return entry_at(p) == Entry::dir && glob_any(p, sentinel.empty() ? "*.pth" : sentinel);
        case Kind::diffusers:
            if (!sentinel.empty()) return entry_at(p / sentinel) == Entry::file;
            return entry_at(p) == Entry::dir;
        case Kind::dir:
            if (entry_at(p) != Entry::dir) return false;
            if (sentinel.empty()) return has_entry_besides_gitkeep(p);
            if (is_pattern(sentinel)) return glob_any(p, sentinel);
            return entry_at(p / sentinel) != Entry::none;
    }
    return false;  // a kind this version does not know is never present
}

bool _broken_at(const fs::path& p, const ModelSpec& spec) {
    if (!_stands_at(p, spec)) return false;
    if (spec.kind == Kind::file) return empty_file(p);
    return entry_at(p) == Entry::dir && holds_empty_file(p);
}

bool _present_at(const fs::path& p, const ModelSpec& spec) {
    return _stands_at(p, spec) && !_broken_at(p, spec);
}

}  // namespace detail

fs::path model_path(std::string_view key) { return resolve_root() / spec_for(key).rel_path; }

bool is_present(const ModelSpec& spec) { return model_state(spec) == ModelState::present; }

ModelState model_state(const ModelSpec& spec, const std::optional<fs::path>& root) {
    bool broken = false;
    for (const fs::path& p : detail::_locations(spec, root)) {
        if (detail::_present_at(p, spec)) return ModelState::present;
        if (!broken) broken = detail::_broken_at(p, spec);
    }
    return broken ? ModelState::broken : ModelState::missing;
}

std::string_view to_string(ModelState state) {
    switch (state) {
        case ModelState::present: return "present";
        case ModelState::broken: return "broken";
        case ModelState::missing: return "missing";
    }
    return "?";
}

fs::path resolve_model_path(std::string_view key, const std::optional<fs::path>& root) {
    const ModelSpec& spec = spec_for(key);
    const std::vector<fs::path> candidates = detail::_locations(spec, root);
    for (const fs::path& p : candidates)
        if (detail::_present_at(p, spec)) return p;
    // A damaged copy is answered before an empty place, so that the load site names the
    // file that is damaged rather than calling the model missing.
    for (const fs::path& p : candidates)
        if (detail::_broken_at(p, spec)) return p;
    // Something that stands where the model should (a folder, a FIFO, a broken link) is
    // what the load site must name when it refuses it, not an empty place elsewhere.
    for (const fs::path& p : candidates) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec))) return p;
    }
    if (!candidates.empty()) return candidates.front();
    // No inventory entry lies outside "models/"; such an entry is answered at its place
    // below the root, where a load site reports it missing.
    return (root ? *root : resolve_root()) / spec.rel_path;
}

std::vector<ModelSpec> missing(const MissingOptions& options) {
    std::vector<ModelSpec> out;
    for (const ModelSpec& spec : MODELS()) {
        if (std::find(options.levels.begin(), options.levels.end(), spec.requirement) ==
            options.levels.end())
            continue;
        if (!is_present(spec)) out.push_back(spec);
    }
    return out;
}

ValidationReport validate(const std::vector<Req>& strict_levels) {
    return ValidationReport{.missing = missing({.levels = strict_levels})};
}

}  // namespace tsy::weightdirs
