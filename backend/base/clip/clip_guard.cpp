#include "backend/base/clip/clip_guard.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace fs = std::filesystem;

namespace tsy::clip_guard {
namespace {

fs::path guard_abs_normal(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) a = p;
    fs::path n = a.lexically_normal();
    // "a/b/" and "a/b" are one folder.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

bool guard_escapes(const fs::path& rel) { return rel.empty() || *rel.begin() == ".."; }

[[noreturn]] void guard_refuse(const fs::path& root, const std::string& rel, std::string_view what, const std::string& why) {
    std::string text(what);
    if (!text.empty()) text += ": ";
    text += values::repr(rel) + " leads out of the clip root (";
    if (!why.empty()) text += why + "; ";
    text += "clip root " + root.string() + ")";
    throw LeadsOut(text);
}

struct GuardResolved {
    fs::path root;  // the clip root, absolute and normalised
    fs::path rel;   // the folder below it ("." for the root)
};

// The folder's place below the root. A folder spelled through the root's resolved form
// (a caller that resolved the root's own links) is the same place.
GuardResolved guard_place(const fs::path& clip_root, const fs::path& folder, std::string_view what) {
    const fs::path root = guard_abs_normal(clip_root);
    const fs::path full = guard_abs_normal(folder.is_absolute() ? folder : root / folder);
    fs::path rel = full.lexically_relative(root);
    if (guard_escapes(rel)) {
        std::error_code ec;
        const fs::path real_root = fs::canonical(root, ec);
        if (!ec) rel = full.lexically_relative(real_root);
    }
    if (guard_escapes(rel)) guard_refuse(root, full.generic_string(), what, "it does not lie below it");
    return {root, rel};
}

// Why the link at `at` (`rel` below the root) is refused: where it points, and whether
// it leads nowhere.
std::string guard_link_why(const fs::path& at, const fs::path& rel) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    std::string why = values::repr(rel.generic_string()) + " is a link";
    if (!ec) why += " to " + values::repr(target.string());
    if (!fs::exists(at, ec)) why += " that leads nowhere";
    return why;
}

// Refuses the first link met from the root down to the folder; stops at the first part
// that does not exist.
void guard_walk(const GuardResolved& r, std::string_view what) {
    fs::path cur = r.root;
    fs::path so_far;
    for (const fs::path& part : r.rel) {
        if (part == ".") continue;
        cur /= part;
        so_far /= part;
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode)) guard_refuse(r.root, r.rel.generic_string(), what, guard_link_why(cur, so_far));
        if (!S_ISDIR(st.st_mode)) return;
    }
}

}  // namespace

fs::path checked(const fs::path& clip_root, const fs::path& folder, std::string_view what) {
    const GuardResolved r = guard_place(clip_root, folder, what);
    guard_walk(r, what);
    return r.rel == "." ? r.root : r.root / r.rel;
}

fs::path make_folder(const fs::path& clip_root, const fs::path& folder, std::string_view what) {
    const GuardResolved r = guard_place(clip_root, folder, what);
    guard_walk(r, what);
    durable::make_folders(r.root);
    const fs::path out = r.rel == "." ? r.root : r.root / r.rel;
    // Made one name at a time in the folders as held (the pinned ones under a pin), so that
    // a folder moved aside and its name linked elsewhere meanwhile gets the new folders,
    // and the place its name leads to gets none.
    held_folder::HeldFolder held = held_folder::HeldFolder::open(r.root);
    for (const fs::path& part : r.rel) {
        if (part == ".") continue;
        // mkdirat never follows a link at its own name: a link there makes it fail with
        // EEXIST, and opening it below names it.
        durable::make_folder_at(held.fd(), part.string(), held.path() / part);
        try {
            held = held.sub(part.string(), /*make=*/false);
        } catch (const fs::filesystem_error& e) {
            guard_walk(r, what);
            if (e.code() == std::errc::not_a_directory)
                throw fs::filesystem_error("cannot create directory: the name is taken by a file", out,
                                           std::error_code(ENOTDIR, std::generic_category()));
            throw;
        }
    }
    guard_walk(r, what);
    return out;
}

fs::path checked_file(const fs::path& clip_root, const fs::path& file, std::string_view what) {
    const GuardResolved r = guard_place(clip_root, file, what);
    if (r.rel == ".") guard_refuse(r.root, ".", what, "it is the clip root itself");
    guard_walk({r.root, r.rel.parent_path().empty() ? fs::path(".") : r.rel.parent_path()}, what);
    return r.root / r.rel;
}

held_folder::HeldFolder hold(const fs::path& clip_root, const fs::path& folder, std::string_view what, bool make) {
    const GuardResolved r = guard_place(clip_root, folder, what);
    guard_walk(r, what);
    if (make) durable::make_folders(r.root);
    held_folder::HeldFolder held = held_folder::HeldFolder::open(r.root);
    for (const fs::path& part : r.rel) {
        if (part == ".") continue;
        try {
            held = held.sub(part.string(), make);
        } catch (const fs::filesystem_error& e) {
            // A link put on the way since the walk: named as the walk names one.
            guard_walk(r, what);
            if (e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::not_a_directory)
                guard_refuse(r.root, r.rel.generic_string(), what,
                             values::repr(held.path().lexically_relative(r.root).generic_string() + "/" + part.string()) +
                                 " is not a folder of the clip");
            throw;
        }
    }
    return held;
}

std::vector<held_folder::Pin> pin_folders(const fs::path& clip_root, const std::vector<fs::path>& folders,
                                          std::string_view what, bool make) {
    for (const fs::path& folder : folders) checked(clip_root, folder, what);
    std::vector<held_folder::Pin> pins;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (!make && !fs::is_directory(fs::symlink_status(checked(clip_root, folder, what), ec))) continue;
        pins.emplace_back(hold(clip_root, folder, what, make));
    }
    return pins;
}

namespace {

// Every link directly in the open folder `fd` (`rel` below the root) must resolve inside
// `real_root`. Each is resolved from the descriptor itself, so the folder judged is the one
// held, wherever its path leads meanwhile.
void check_links_in(int fd, const GuardResolved& r, const fs::path& real_root, std::string_view what) {
    // A folder that cannot be listed has nothing to read either; its readers say so.
    const std::optional<std::vector<std::string>> names = held_folder::names_at(fd);
    if (!names) return;
    const fs::path self = held_folder::descriptor_path(fd);
    for (const std::string& name : *names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
        std::error_code lec;
        const fs::path real = fs::canonical(self / name, lec);
        if (!lec && !guard_escapes(real.lexically_relative(real_root))) continue;
        const fs::path rel = (r.rel / name).lexically_normal();
        guard_refuse(r.root, rel.generic_string(), what, guard_link_why(self / name, rel));
    }
}

// The folder as the pin above it holds it, reached one name at a time below the pinned
// folder and following no link; none when no pin covers it. A link or a file on the way
// below the pinned folder is refused as the guard refuses a link.
std::optional<held_folder::HeldFolder> through_pin(const GuardResolved& r, std::string_view what) {
    try {
        return held_folder::pinned_folder(r.root / r.rel);
    } catch (const fs::filesystem_error& e) {
        // No such folder below the pin: nothing in it to read, judged by its path as before.
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        if (e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::not_a_directory)
            guard_refuse(r.root, r.rel.generic_string(), what,
                         "a name on the way below the folder the job holds is not a folder of the clip");
        throw;
    }
}

}  // namespace

void checked_frames(const fs::path& clip_root, const fs::path& folder, std::string_view what) {
    const GuardResolved r = guard_place(clip_root, folder, what);
    // A folder the job holds is judged as it holds it: its path may lead elsewhere for a
    // moment (a colleague swapping it for a link and back), and the job reads only the
    // folder held, never through its path.
    std::optional<held_folder::HeldFolder> held = through_pin(r, what);
    if (!held) {
        guard_walk(r, what);
        const fs::path at = r.root / r.rel;
        const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;  // no folder: nothing in it to read
        held.emplace(fd, at);
    }
    std::error_code ec;
    const fs::path real_root = fs::canonical(r.root, ec);
    if (ec) return;  // no clip root: nothing below it to read
    check_links_in(held->fd(), r, real_root, what);
}

bool stays_inside(const fs::path& clip_root, const fs::path& folder) noexcept {
    try {
        checked(clip_root, folder, "");
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

struct ReadRoot {
    unsigned long id;
    fs::path root;  // absolute and normal
    fs::path real;  // its links resolved
};

std::mutex read_roots_mutex;
std::vector<ReadRoot>& read_roots() {
    static std::vector<ReadRoot> all;
    return all;
}
unsigned long next_read_root = 0;

}  // namespace

ReadScope::ReadScope(const fs::path& clip_root) {
    if (clip_root.empty()) return;
    const fs::path root = guard_abs_normal(clip_root);
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (ec) real = root;
    std::lock_guard<std::mutex> lock(read_roots_mutex);
    id_ = ++next_read_root;
    read_roots().push_back({id_, root, real});
}

ReadScope::~ReadScope() {
    if (id_ == 0) return;
    std::lock_guard<std::mutex> lock(read_roots_mutex);
    std::erase_if(read_roots(), [this](const ReadRoot& r) { return r.id == id_; });
}

void check_read(const fs::path& file, std::string_view what) {
    const fs::path full = guard_abs_normal(file);
    std::optional<ReadRoot> over;
    {
        std::lock_guard<std::mutex> lock(read_roots_mutex);
        for (const ReadRoot& r : read_roots()) {
            for (const fs::path* root : {&r.root, &r.real}) {
                if (guard_escapes(full.lexically_relative(*root))) continue;
                if (!over || r.root.string().size() > over->root.string().size()) over = r;
            }
        }
    }
    if (!over) return;
    // A path with no link on the way is the file itself; only one that passes through a
    // link is resolved, and must stay inside.
    std::error_code ec;
    const fs::path base = guard_escapes(full.lexically_relative(over->root)) ? over->real : over->root;
    const fs::path rel = full.lexically_relative(base);
    fs::path at = base;
    bool linked = false;
    for (const fs::path& part : rel) {
        at /= part;
        if (fs::is_symlink(fs::symlink_status(at, ec))) {
            linked = true;
            break;
        }
    }
    if (!linked) return;
    const fs::path real = fs::canonical(full, ec);
    if (!ec && !guard_escapes(real.lexically_relative(over->real))) return;
    std::string text(what);
    if (!text.empty()) text += " ";
    text += full.string() + " is a link" + (ec ? " that leads nowhere" : " out of the project to " + real.string()) +
            "; a file of the project is never read through a link that leads out of it (project " + over->root.string() +
            ")";
    throw OutsideProject(text);
}

std::vector<held_folder::Pin> pin_reads(const std::vector<fs::path>& folders, std::string_view what) {
    std::vector<held_folder::Pin> pins;
    for (const fs::path& folder : folders) {
        if (folder.empty()) continue;
        const fs::path full = guard_abs_normal(folder);
        std::optional<fs::path> root;
        {
            std::lock_guard<std::mutex> lock(read_roots_mutex);
            for (const ReadRoot& r : read_roots())
                if (!guard_escapes(full.lexically_relative(r.root)) &&
                    (!root || r.root.string().size() > root->string().size()))
                    root = r.root;
        }
        if (!root) continue;
        std::optional<held_folder::HeldFolder> held = through_pin(guard_place(*root, full, what), what);
        if (held) {
            pins.emplace_back(std::move(*held));
            continue;
        }
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(checked(*root, full, what), ec))) continue;
        pins.emplace_back(hold(*root, full, what, /*make=*/false));
    }
    return pins;
}

}  // namespace tsy::clip_guard
