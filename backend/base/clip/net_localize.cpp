#include "backend/base/clip/net_localize.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/text_digest.h"
#include "launcher/tsy_paths/scratch_dir.h"

namespace tsy::net_localize {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.net_localize");
    return logger;
}

std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}

ClipIOFactory& slot() {
    static ClipIOFactory f;
    return f;
}

void copy_into(const fs::path& from, const fs::path& to) {
    if (fs::is_directory(from)) {
        tsy::durable::make_folders(to);
        for (const auto& entry : fs::directory_iterator(from))
            if (entry.is_regular_file()) atomic_io::copy_file(entry.path(), to / entry.path().filename());
    } else {
        tsy::durable::make_folders(to.parent_path());
        atomic_io::copy_file(from, to);
    }
}

// Copies one file onto `dst` whole, keeping the source's times.
void copy_into_place(const fs::path& src, const fs::path& dst) {
    tsy::durable::make_folders(dst.parent_path());
    atomic_io::copy_file(src, dst, /*keep_times=*/true);
}

// Copies the regular file `src` under `name` into the held folder `into` (shown as `shown`
// in messages): the copy is made and renamed through the folder's descriptor, so that a
// folder of the clip swapped for a link since it was held never receives it.
void copy_into_held(const fs::path& src, const held_folder::HeldFolder& into, const std::string& name,
                    const fs::path& shown, bool keep_times) {
    try {
        atomic_io::copy_file(src, held_folder::descriptor_path(into.fd()) / name, keep_times);
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot copy into the clip", src, shown, e.code());
    }
}

// The folder `rel` below the held folder `base`, each name opened (and with `make` made) in
// turn without following a link.
held_folder::HeldFolder folder_below(const held_folder::HeldFolder& base, const fs::path& rel, bool make) {
    const int fd = ::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw fs::filesystem_error("cannot open the folder", base.path(), std::error_code(errno, std::generic_category()));
    held_folder::HeldFolder at(fd, base.path());
    for (const fs::path& part : rel)
        if (!part.empty() && part != ".") at = at.sub(part.string(), make);
    return at;
}

// Every regular file below `root`, relative to it; links are not followed.
std::set<fs::path> files_below(const fs::path& root) {
    std::set<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) out.insert(it->path().lexically_relative(root));
    return out;
}

}  // namespace

std::vector<fs::path> LocalizedInputs::input_frames(const std::vector<fs::path>& frames) const { return frames; }

LocalizedClipIO::~LocalizedClipIO() = default;

fs::path LocalizedClipIO::under_root(const std::string& relative) const {
    const fs::path rel(relative);
    if (rel.empty() || rel.is_absolute()) throw std::invalid_argument("not a folder inside the clip: " + relative);
    for (const auto& part : rel)
        if (part == "..") throw std::invalid_argument("not a folder inside the clip: " + relative);
    // Every output folder of a run is written through here: a link planted on the way in a
    // received project is refused before anything is written.
    return clip_guard::checked(root_, rel, "clip output");
}

fs::path LocalizedClipIO::input(const fs::path& path) { return path; }

fs::path LocalizedClipIO::output_dir(const std::string& relative, bool) {
    return clip_guard::make_folder(root_, under_root(relative), "clip output");
}

void LocalizedClipIO::sync(const std::string& relative) { (void)under_root(relative); }

CopyingClipIO::CopyingClipIO(fs::path clip_root) : LocalizedClipIO(std::move(clip_root)) {
    std::string pattern = (tsy_paths::scratch_dir() / "tessaly_localize_XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a working copy folder " + pattern);
    work_ = pattern;
}

CopyingClipIO::~CopyingClipIO() {
    std::error_code ec;
    fs::remove_all(work_, ec);
    if (ec) log().warning("could not remove the working copy %s: %s", work_.string(), ec.message());
}

fs::path CopyingClipIO::input(const fs::path& path) {
    const fs::path local = work_ / "in" / std::to_string(inputs_++) / path.filename();
    copy_into(path, local);
    return local;
}

fs::path CopyingClipIO::output_dir(const std::string& relative, bool seed) {
    const fs::path clip_folder = under_root(relative);
    const fs::path out = work_ / "out" / fs::path(relative);
    tsy::durable::make_folders(out);
    // Once per folder, and never over a file the run has written into its copy already.
    if (seed && seeded_.insert(fs::path(relative).lexically_normal()).second)
        for (const fs::path& rel : files_below(clip_folder))
            if (!fs::exists(out / rel)) copy_into_place(clip_folder / rel, out / rel);
    return out;
}

void CopyingClipIO::sync(const std::string& relative) {
    const fs::path target = under_root(relative);
    const fs::path local = work_ / "out" / fs::path(relative);
    if (!fs::is_directory(local)) return;
    // Held from the clip root one name at a time, none followed when it is a link, and
    // written through its descriptor: a folder swapped for a link after it was made receives
    // nothing.
    const held_folder::HeldFolder into = clip_guard::hold(clip_root(), target, "clip output", /*make=*/true);
    for (const auto& entry : fs::directory_iterator(local))
        if (entry.is_regular_file()) {
            const std::string name = entry.path().filename().string();
            copy_into_held(entry.path(), into, name, target / name, /*keep_times=*/false);
        }
}

std::unique_ptr<LocalizedClipIO> localized_clip_io(const fs::path& clip_root) {
    ClipIOFactory factory;
    {
        std::lock_guard lock(slot_mutex());
        factory = slot();
    }
    if (factory) return factory(clip_root);
    return std::make_unique<LocalizedClipIO>(clip_root);
}

std::unique_ptr<LocalizedClipIO> localized_clip_io(const fs::path& clip_root, const std::optional<Publication>& publication) {
    auto io = localized_clip_io(clip_root);
    io->set_publication(publication);
    return io;
}

ClipIOFactoryGuard::ClipIOFactoryGuard(ClipIOFactory factory) {
    std::lock_guard lock(slot_mutex());
    previous_ = std::exchange(slot(), std::move(factory));
}

ClipIOFactoryGuard::~ClipIOFactoryGuard() {
    std::lock_guard lock(slot_mutex());
    slot() = std::move(previous_);
}

bool localization_enabled() { return false; }

namespace detail {

namespace {

fs::path absolute_normal(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

bool same_file_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(b, ec)) return false;
    return fs::file_size(a) == fs::file_size(b, ec) && !ec && fs::last_write_time(a) == fs::last_write_time(b, ec);
}

}  // namespace

IOResolver::IOResolver(bool enabled, std::optional<fs::path> work_root)
    : enabled_(enabled),
      work_root_(work_root ? *work_root
                           : tsy_paths::scratch_dir() / ("tessaly-localized-" + std::to_string(::getpid()))) {}

fs::path IOResolver::output(const fs::path& folder, bool seed) {
    if (!enabled_) return folder;
    const fs::path key = absolute_normal(folder);
    if (auto it = copies_.find(key); it != copies_.end()) return it->second;
    const fs::path copy = work_root_ / (key.filename().string() + "-" + text_digest::hex32(key.string()).substr(0, 12));
    tsy::durable::make_folders(copy);
    if (seed)
        for (const fs::path& rel : files_below(key)) copy_into_place(key / rel, copy / rel);
    copies_.emplace(key, copy);
    return copy;
}

void IOResolver::sync(const fs::path& server_folder, bool delete_extraneous) {
    if (!enabled_) return;
    const fs::path key = absolute_normal(server_folder);
    auto it = copies_.find(key);
    if (it == copies_.end()) return;
    // The server's folder held (through a pin that covers it), and every folder below it
    // reached from there one name at a time, none followed when it is a link.
    const held_folder::HeldFolder base = held_folder::HeldFolder::open(key);
    const std::set<fs::path> theirs = files_below(it->second);
    for (const fs::path& rel : theirs)
        if (!same_file_content(it->second / rel, key / rel))
            copy_into_held(it->second / rel, folder_below(base, rel.parent_path(), /*make=*/true),
                           rel.filename().string(), key / rel, /*keep_times=*/true);
    if (!delete_extraneous) return;
    for (const fs::path& rel : files_below(key))
        if (!theirs.count(rel)) {
            const held_folder::HeldFolder folder = folder_below(base, rel.parent_path(), /*make=*/false);
            if (::unlinkat(folder.fd(), rel.filename().c_str(), 0) != 0 && errno != ENOENT)
                throw fs::filesystem_error("cannot remove", key / rel, std::error_code(errno, std::generic_category()));
        }
}

void IOResolver::cleanup() {
    for (const auto& [folder, copy] : copies_) {
        std::error_code ec;
        fs::remove_all(copy, ec);
    }
    copies_.clear();
}

}  // namespace detail

}  // namespace tsy::net_localize
