#pragma once
// What a power cut would leave of a folder tree, as POSIX promises it: for each file what it
// held at its last flush, and for each folder the names it held at its last flush. Where a
// FUSE mount cannot be made (cutfs/cut_fs.h cuts a real one), this model follows every flush
// this process makes (durable::detail::set_trace) while it lives, taking
// what the tree holds when it is made for on disk (the test's own fixture), and answers
// what a cut right now would lose of the files and folders a road said were made.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/durable.h"

namespace tsy::testing {

// The content of every file, folder and link below `paths`, lock files left out.
// The content of every file, folder and link at and below `paths`, lock files left out: what
// a road said it made, to hold against what a cut leaves of it.
inline std::map<std::string, std::string> tree_contents(const std::vector<std::filesystem::path>& paths) {
    std::map<std::string, std::string> out;
    const auto one = [&out](const std::filesystem::path& p) {
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::symlink_status(p, ec);
        if (p.extension() == ".lock") return;
        if (std::filesystem::is_symlink(st)) out[p.string()] = "-> " + std::filesystem::read_symlink(p, ec).string();
        else if (std::filesystem::is_directory(st)) out[p.string()] = "(folder)";
        else if (std::filesystem::is_regular_file(st)) {
            std::ifstream in(p, std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            // Short enough to read in a failure: the size and a hash of the bytes.
            out[p.string()] = std::to_string(bytes.size()) + " bytes #" +
                              std::to_string(std::hash<std::string>{}(bytes) % 1000000007ULL);
        } else out[p.string()] = "(missing)";
    };
    for (const std::filesystem::path& path : paths) {
        one(path);
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
            for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != std::filesystem::recursive_directory_iterator();
                 it.increment(ec))
                one(it->path());
    }
    return out;
}

// What differs between two takes of tree_contents, one line per path; empty when none.
inline std::string tree_changes(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [path, was] : before) {
        const auto now = after.find(path);
        if (now == after.end()) out += path + ": " + was + ", gone after the cut\n";
        else if (now->second != was) out += path + ": " + was + ", then " + now->second + "\n";
    }
    for (const auto& [path, now] : after)
        if (!before.count(path)) out += path + ": " + now + ", back after the cut\n";
    return out;
}

// The files of `made` (a take of tree_contents below `root` once the road was over) that a
// cut at one of the renames laid out under `cuts` (CutFs::Options::cuts_at_renames) left
// empty where the road made them with bytes, one line per cut and file: a name that was put
// on disk before its data. Empty when no cut left any.
inline std::string emptied_at_cuts(const std::filesystem::path& cuts, const std::filesystem::path& root,
                                   const std::map<std::string, std::string>& made) {
    std::string out;
    std::error_code ec;
    for (const auto& cut : std::filesystem::directory_iterator(cuts, ec)) {
        for (const auto& [path, content] : made) {
            if (content.starts_with("0 bytes") || !std::isdigit(static_cast<unsigned char>(content[0]))) continue;
            const std::filesystem::path there = cut.path() / std::filesystem::path(path).lexically_relative(root);
            std::error_code size_ec;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(there, size_ec)) &&
                std::filesystem::file_size(there, size_ec) == 0)
                out += "cut at rename " + cut.path().filename().string() + ": " + path + " is empty\n";
        }
    }
    return out;
}

class PowerCut {
public:
    explicit PowerCut(std::filesystem::path root) : root_(std::move(root)) {
        std::error_code ec;
        take_as_flushed(root_);
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            take_as_flushed(it->path());
        durable::detail::set_trace([this](durable::detail::Flush kind, int fd) { flushed(kind, fd); });
    }
    ~PowerCut() { durable::detail::set_trace({}); }
    PowerCut(const PowerCut&) = delete;
    PowerCut& operator=(const PowerCut&) = delete;

    // What a cut now loses of each of `paths` (a file, or a folder with everything below
    // it), one line per loss; empty when everything is whole. The folders from the root
    // down to each path must hold its name too.
    std::vector<std::string> lost(const std::vector<std::filesystem::path>& paths) const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> out;
        for (const std::filesystem::path& path : paths) {
            const std::filesystem::path rel = path.lexically_relative(root_);
            std::filesystem::path at = root_;
            for (const std::filesystem::path& part : rel) {
                if (part == ".") continue;
                check_name(at, part.string(), out);
                at /= part;
            }
            check_whole(path, out);
        }
        return out;
    }

private:
    struct Key {
        unsigned long long dev, ino;
        bool operator<(const Key& o) const { return std::pair(dev, ino) < std::pair(o.dev, o.ino); }
    };
    struct Content {
        long long size;
        long long mtime_ns;
        bool operator==(const Content&) const = default;
    };

    static Key key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    static Content content_of(const struct stat& st) {
        return {static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }

    // The names of the open folder `fd`, each with the file it leads to.
    static std::map<std::string, Key> names_in(int fd) {
        std::map<std::string, Key> names;
        const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return names;
        DIR* dir = ::fdopendir(listing);
        if (!dir) {
            ::close(listing);
            return names;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) names[name] = key_of(st);
        }
        ::closedir(dir);
        return names;
    }

    void take_as_flushed(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        flushed_locked(fd);
        ::close(fd);
    }

    void flushed(durable::detail::Flush, int fd) {
        std::lock_guard<std::mutex> hold(mutex_);
        flushed_locked(fd);
    }

    void flushed_locked(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        if (S_ISDIR(st.st_mode))
            folders_[key_of(st)] = names_in(fd);
        else if (S_ISREG(st.st_mode))
            files_[key_of(st)] = content_of(st);
    }

    void check_name(const std::filesystem::path& folder, const std::string& name, std::vector<std::string>& out) const {
        struct stat dir {}, st {};
        const std::filesystem::path path = folder / name;
        if (::lstat(folder.c_str(), &dir) != 0 || ::lstat(path.c_str(), &st) != 0) {
            out.push_back(path.string() + ": missing now");
            return;
        }
        const auto names = folders_.find(key_of(dir));
        if (names == folders_.end()) {
            out.push_back(path.string() + ": its folder was never flushed");
            return;
        }
        const auto it = names->second.find(name);
        if (it == names->second.end() || it->second.ino != st.st_ino || it->second.dev != st.st_dev)
            out.push_back(path.string() + ": its name was not flushed into its folder");
    }

    void check_whole(const std::filesystem::path& path, std::vector<std::string>& out) const {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;  // told by check_name
        if (S_ISREG(st.st_mode)) {
            const auto it = files_.find(key_of(st));
            if (it == files_.end() || !(it->second == content_of(st)))
                out.push_back(path.string() + ": its content was not flushed");
            return;
        }
        if (!S_ISDIR(st.st_mode)) return;
        // A name gone now but still on disk comes back after a cut.
        if (const auto names = folders_.find(key_of(st)); names != folders_.end())
            for (const auto& [name, key] : names->second) {
                struct stat now {};
                if (::lstat((path / name).c_str(), &now) != 0 && !name.ends_with(".lock"))
                    out.push_back((path / name).string() + ": removed, but comes back after a cut");
            }
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
            // A lock file says nothing is made: one lost in a cut is made again.
            if (entry.path().extension() == ".lock") continue;
            check_name(path, entry.path().filename().string(), out);
            check_whole(entry.path(), out);
        }
    }

    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::map<Key, Content> files_;
    std::map<Key, std::map<std::string, Key>> folders_;
};

}  // namespace tsy::testing
