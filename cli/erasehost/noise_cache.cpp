#include "cli/erasehost/noise_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "backend/base/core/durable.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/seeding.h"
#include "cli/erasehost/server.h"

namespace tsy::erasehost {
namespace {

constexpr std::size_t KEY_DIGITS = 24;

// The shortest decimal text that reads back as the same value: what the key shows of a
// setting.
std::string shortest(double value) { return values::str(Json(value)); }

int open_folder(const fs::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// Whether `fd` is still the folder at `path` (eviction may have removed it and another
// server made a new one since it was opened).
bool still_there(int fd, const fs::path& path) {
    struct stat held {}, now {};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
    return held.st_dev == now.st_dev && held.st_ino == now.st_ino && held.st_nlink > 0;
}

int lock(int fd, int operation) {
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

namespace detail {

std::string noise_cache_key_text(const std::string& pass1_video, const file_identity::FileKey& movie,
                                 std::int64_t num_frames, std::int64_t height, std::int64_t width,
                                 std::int64_t latent_scale, bool repeatable, const NoiseDraw& draw) {
    return fmt::format("{}|{}|{}|{}x{}x{}|latent={}|FRAME={},FLOW={}|repeatable={}|seed={}|channels={}|device={}"
                       "|file={}:{}:{}",
                       pass1_video, movie.mtime_ns, movie.size, num_frames, height, width, latent_scale,
                       shortest(WARP_FRAME), WARP_FLOW, repeatable ? "True" : "False", draw.seed, draw.channels,
                       draw.device, movie.device, movie.inode, movie.ctime_ns);
}

std::string noise_cache_key(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length && hex.size() < KEY_DIGITS; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xf];
    }
    return hex;
}

bool is_noise_cache_key(std::string_view name) {
    return name.size() == KEY_DIGITS && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace detail

std::optional<fs::path> _warped_noise_cache_dir(const fs::path& pass1_video, std::int64_t num_frames,
                                                std::int64_t height, std::int64_t width, std::int64_t latent_scale,
                                                const NoiseDraw& draw) {
    if (!payload_bool::env_switch(NOISE_CACHE_ENV, true)) return std::nullopt;
    file_identity::FileKey movie;
    try {
        movie = file_identity::file_key(pass1_video);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    return _warped_noise_cache_dir(pass1_video, movie, num_frames, height, width, latent_scale, draw);
}

std::optional<fs::path> _warped_noise_cache_dir(const fs::path& pass1_video, const file_identity::FileKey& movie,
                                                std::int64_t num_frames, std::int64_t height, std::int64_t width,
                                                std::int64_t latent_scale, const NoiseDraw& draw) {
    if (!payload_bool::env_switch(NOISE_CACHE_ENV, true)) return std::nullopt;
    const std::string text = detail::noise_cache_key_text(pass1_video.string(), movie, num_frames, height, width,
                                                          latent_scale, _repeatable_noise_wanted(), draw);
    return module_state().NOISE_CACHE_ROOT / detail::noise_cache_key(text);
}

void _evict_noise_cache(const fs::path& keep) {
    const fs::path root = module_state().NOISE_CACHE_ROOT;
    struct Entry {
        fs::path path;
        double mtime;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path p = it->path();
        if (!detail::is_noise_cache_key(p.filename().string())) continue;
        std::error_code type_ec;
        if (!fs::is_directory(p, type_ec)) continue;  // links to folders count
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            throw fs::filesystem_error("cannot read the time of", p, std::error_code(errno, std::generic_category()));
        entries.push_back({p, double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9});
    }
    if (entries.size() <= static_cast<std::size_t>(NOISE_CACHE_MAX_ENTRIES)) return;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
    std::int64_t excess = static_cast<std::int64_t>(entries.size()) - NOISE_CACHE_MAX_ENTRIES;
    const fs::path kept = fs::weakly_canonical(fs::absolute(keep));
    for (const Entry& e : entries) {
        if (excess <= 0) break;
        if (fs::weakly_canonical(fs::absolute(e.path)) == kept) continue;
        const int fd = open_folder(e.path);
        if (fd >= 0) {
            // An entry another server fills or reads stays; the next oldest goes instead.
            if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                debug("noise cache entry in use, kept: " + e.path.filename().string());
                continue;
            }
            std::error_code rm;
            fs::remove_all(e.path, rm);
            ::close(fd);
        }
        // A link, or a folder that cannot be opened, is left in place; it counts as evicted
        // all the same, so a stuck entry never makes the run remove younger ones.
        --excess;
        debug("noise cache evicted: " + e.path.filename().string());
    }
}

NoiseEntryLock::NoiseEntryLock(const fs::path& entry) {
    // Eviction by another server may remove the folder between its creation and the lock:
    // then the lock is on a folder that is gone, and the acquisition starts over.
    for (int attempt = 0;; ++attempt) {
        tsy::durable::make_folders(entry);
        const int fd = open_folder(entry);
        if (fd < 0) {
            if (errno == ENOENT && attempt < 100) continue;
            throw fs::filesystem_error("cannot open the noise cache entry", entry,
                                       std::error_code(errno, std::generic_category()));
        }
        if (lock(fd, LOCK_SH) != 0) {
            const int err = errno;
            ::close(fd);
            throw fs::filesystem_error("cannot lock the noise cache entry", entry, std::error_code(err, std::generic_category()));
        }
        if (!still_there(fd, entry)) {
            ::close(fd);
            continue;
        }
        std::error_code ec;
        if (fs::is_regular_file(entry / "noises.npy", ec)) {
            fd_ = fd;
            exclusive_ = false;
            return;
        }
        // Not filled: take it whole. The change of lock is not atomic, so the folder is
        // checked again once it is held.
        if (lock(fd, LOCK_EX) != 0) {
            const int err = errno;
            ::close(fd);
            throw fs::filesystem_error("cannot lock the noise cache entry", entry, std::error_code(err, std::generic_category()));
        }
        if (!still_there(fd, entry)) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        exclusive_ = true;
        return;
    }
}

NoiseEntryLock::~NoiseEntryLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tsy::erasehost
