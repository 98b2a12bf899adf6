// tessaly-setup-models [--force] MODELS_FOLDER
// Lays out the model folders of the CPU engines in a models folder, so that the presence
// checks and the loading road of the servers run for real on a machine without the
// published weights. Each engine's library writes its own folder.
//
// A models folder may already hold weights (real ones, or a copy someone made by hand):
// they are never replaced unasked. Each engine's files are written into a hidden staging
// folder first and moved into place only where nothing stands under the name; an engine
// of which any file is already there with other bytes than its own is left out whole,
// named on standard error, and the program ends with status 1; files that hold what this
// program writes (an earlier run's) are left as they are. --force replaces such files.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/json.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/weightdirs/inventory.h"
#include "backend/weightdirs/locations.h"
#include "engines/erase_cpu/setup.h"
#include "engines/mematte/model_folder.h"
#include "engines/segmentation/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE =
    "usage: tessaly-setup-models MODELS_FOLDER\n"
    "       tessaly-setup-models --force MODELS_FOLDER   (replace model files already there)\n";

// The soft-edge engine's base model holds only what the published loader opens; the CPU
// engine opens none of it, so the folder carries its presence marker alone, at the place
// the inventory looks for it, and the download rows do not list the group as still to
// fetch while its jobs run.
fs::path write_soft_edge_base_marker(const fs::path& models_root) {
    namespace wd = tsy::weightdirs;
    const wd::ModelSpec& spec = wd::spec_for(tsy::vuro_vared::names::MODEL_BASE);
    const fs::path folder = models_root / wd::detail::_strip_models_prefix(spec.rel_path);
    tsy::durable::make_folders(folder);
    const tsy::Json marker = {{"_class_name", "StableVideoDiffusionPipeline"}, {"engine", "cpu engine"}};
    tsy::atomic_io::write_text(folder / spec.sentinel.value_or("model_index.json"),
                               tsy::json::dumps(marker, {.indent = 2}) + "\n");
    return folder;
}

struct Writer {
    const char* label;
    // Writes below the folder given and answers what to print (a file or a folder in it).
    std::function<fs::path(const fs::path&)> write;
};

// Anything under the name, a dangling link included.
bool taken(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The files below `folder`, relative to it, in a stable order.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.push_back(e.path().lexically_relative(folder));
    std::sort(out.begin(), out.end());
    return out;
}

// Whether two regular files hold the same bytes (false when either cannot be read, or is
// no regular file: a link or a FIFO under a model's name is never taken for ours).
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(b, ec)) || ec) return false;
    const auto size = fs::file_size(a, ec);
    if (ec || fs::file_size(b, ec) != size || ec) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1 << 16), q(1 << 16);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    }
    return x.eof() && y.eof();
}

// Moves a staged file to its place. Without `force` the name must be free, checked by the
// rename itself (a file that appeared meanwhile is kept); with it a file or link there is
// replaced, never followed.
bool put_in_place(const fs::path& staged, const fs::path& target, bool force) {
    tsy::durable::make_folders(target.parent_path());
    const int rc = force ? ::rename(staged.c_str(), target.c_str())
                         : ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc == 0) return true;
    if (!force && errno == EEXIST) return false;
    throw fs::filesystem_error("cannot put the model file in place", target,
                               std::error_code(errno, std::generic_category()));
}

constexpr std::string_view STAGING_PREFIX = ".tessaly-setup-";

// A staging folder opened and locked (exclusively, without waiting when `wait` is false):
// its descriptor, or -1 when it cannot be opened or another process holds the lock. The
// lock lives as long as the descriptor, and so as long as the run that took it: a run that
// was killed leaves a folder nobody holds.
int lock_staging(const fs::path& folder, bool wait) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the staging folders of earlier runs that ended without removing theirs (killed
// while writing): those no running program holds. A folder that cannot be removed is left
// for the next run.
void sweep_left_staging(const fs::path& models_root) {
    std::error_code ec;
    for (fs::directory_iterator it(models_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(STAGING_PREFIX, 0) != 0 || !it->is_directory(ec) || it->is_symlink(ec)) continue;
        const int fd = lock_staging(it->path(), /*wait=*/false);
        if (fd < 0) continue;  // its run is still writing
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        ::close(fd);
        if (removed)
            std::fprintf(stderr,
                         "tessaly-setup-models: could not remove the staging folder %s left by an earlier run: %s\n",
                         it->path().c_str(), removed.message().c_str());
    }
}

// The staging folder goes whatever the end; it is held locked while this run fills it, so
// that a later run can tell it from one a killed run left.
struct Staging {
    fs::path path;
    int fd = -1;
    explicit Staging(const fs::path& models_root) {
        for (;;) {
            std::string pattern = (models_root / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
            if (!::mkdtemp(pattern.data()))
                throw fs::filesystem_error("cannot make a staging folder in", models_root,
                                           std::error_code(errno, std::generic_category()));
            fd = lock_staging(pattern, /*wait=*/true);
            if (fd < 0)
                throw fs::filesystem_error("cannot lock the staging folder", fs::path(pattern),
                                           std::error_code(errno, std::generic_category()));
            // Another run's sweep may have taken the folder for a left one between its
            // making and its locking: then it is gone, and another is made.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
                path = pattern;
                return;
            }
            ::close(fd);
        }
    }
    ~Staging() {
        std::error_code ec;
        fs::remove_all(path, ec);
        ::close(fd);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool force = false;
    if (!args.empty() && args.front() == "--force") {
        force = true;
        args.erase(args.begin());
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (args.size() != 1 || args[0].empty() || args[0].rfind("-", 0) == 0) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const fs::path models_root = args[0];
    const std::vector<Writer> writers = {
        {"segmentation", [](const fs::path& root) { return tsy::segmentation::write_model_folder(root); }},
        {"object removal",
         [](const fs::path& root) {
             tsy::erase_cpu::write_model_folder(root);
             return root;
         }},
        {"matting", [](const fs::path& root) { return tsy::mematte::write_model_folder(root); }},
        {"soft edge", [](const fs::path& root) { return tsy::vuro_vared::write_model_folder(root); }},
        {"soft edge base", write_soft_edge_base_marker},
    };
    bool kept_any = false;
    try {
        tsy::durable::make_folders(models_root);
        sweep_left_staging(models_root);
        const Staging staging(models_root);
        for (std::size_t i = 0; i < writers.size(); ++i) {
            const Writer& writer = writers[i];
            const fs::path stage = staging.path / std::to_string(i);
            const fs::path shown = writer.write(stage).lexically_relative(stage);
            const std::vector<fs::path> files = files_below(stage);
            // A file already there with the very bytes this program writes (an earlier run's)
            // is no weight of anyone's: it is left as it is, and only the missing ones are added.
            std::vector<std::string> there;
            std::vector<fs::path> to_write;
            for (const fs::path& rel : files) {
                if (!taken(models_root / rel)) {
                    to_write.push_back(rel);
                } else if (force || !same_bytes(stage / rel, models_root / rel)) {
                    there.push_back((models_root / rel).string());
                    to_write.push_back(rel);
                }
            }
            if (!there.empty() && !force) {
                std::string names;
                for (const std::string& name : there) names += "\n  " + name;
                std::fprintf(stderr,
                             "tessaly-setup-models: %s: not written, since model files are already there "
                             "(run with --force to replace them):%s\n",
                             writer.label, names.c_str());
                kept_any = true;
                continue;
            }
            // The staged files reach the disk together before they take their names, and the
            // engine folders' names after, before this program says the models are in place.
            std::vector<fs::path> staged_folders, placed_folders;
            for (const fs::path& rel : to_write) {
                const auto add = [](std::vector<fs::path>& list, const fs::path& folder) {
                    if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(folder);
                };
                add(staged_folders, (stage / rel).parent_path());
                add(placed_folders, (models_root / rel).parent_path());
            }
            tsy::durable::flush_folders(staged_folders);
            std::vector<std::string> raced;
            for (const fs::path& rel : to_write)
                if (!put_in_place(stage / rel, models_root / rel, force)) raced.push_back((models_root / rel).string());
            for (const fs::path& folder : placed_folders) tsy::durable::flush_folder(folder);
            for (const fs::path& folder : staged_folders) tsy::durable::flush_folder(folder);
            for (const std::string& name : raced) {
                std::fprintf(stderr, "tessaly-setup-models: %s: %s appeared meanwhile and was kept\n", writer.label,
                             name.c_str());
                kept_any = true;
            }
            std::printf("%s: %s\n", writer.label, (shown == "." ? models_root : models_root / shown).string().c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaly-setup-models: %s\n", e.what());
        return 1;
    }
    return kept_any ? 1 : 0;
}
