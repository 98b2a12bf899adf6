#pragma once
// The warped-noise cache: one entry folder per Pass 1 movie and warp setting below the
// cache root, named by a digest of everything that changes the noise, trimmed to its most
// recently used entries after every Pass 2 run.
//
// Several servers (one per farm GPU worker of a node) may share one cache root. A server
// holds a lock on the entry it uses for the length of its run: exclusive while it fills
// the entry, shared while it reads a filled one. Eviction passes over entries whose lock
// is taken, and considers only folders named like an entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/file_identity.h"

namespace tsy::erasehost {

namespace fs = std::filesystem;

// What the warped noise depends on besides the Pass 1 movie and the run's geometry: the
// seed its random draws start from, its channel count and the device that draws them.
struct NoiseDraw {
    std::int64_t seed = 0;
    std::int64_t channels = 0;
    std::string device = "cpu";
};

// The entry folder of one Pass 2 run, or none when TESSALY_VOID_NOISE_CACHE switches the
// cache off or the Pass 1 movie's status cannot be read. The folder is neither created
// nor looked into.
std::optional<fs::path> _warped_noise_cache_dir(const fs::path& pass1_video, std::int64_t num_frames,
                                                std::int64_t height, std::int64_t width, std::int64_t latent_scale,
                                                const NoiseDraw& draw);
// The same for the movie the run opened, `movie` its identity read on the descriptor: the
// entry is that of the file the run reads, whatever stands at its path by now.
std::optional<fs::path> _warped_noise_cache_dir(const fs::path& pass1_video, const file_identity::FileKey& movie,
                                                std::int64_t num_frames, std::int64_t height, std::int64_t width,
                                                std::int64_t latent_scale, const NoiseDraw& draw);

// Removes the least recently used entries beyond NOISE_CACHE_MAX_ENTRIES, never `keep`
// and never an entry another server holds; one "noise cache evicted: <name>" line each.
void _evict_noise_cache(const fs::path& keep);

// The hold on one entry for a run. Creates the entry folder when missing; holds it shared
// when it already has its noises.npy, else exclusive, so the run can fill it. A waiting
// acquisition blocks while another server fills the same entry, and then finds it filled.
class NoiseEntryLock {
public:
    explicit NoiseEntryLock(const fs::path& entry);
    ~NoiseEntryLock();
    NoiseEntryLock(const NoiseEntryLock&) = delete;
    NoiseEntryLock& operator=(const NoiseEntryLock&) = delete;
    bool exclusive() const { return exclusive_; }

private:
    int fd_ = -1;
    bool exclusive_ = false;
};

namespace detail {
// The key text: path, "|", modification time in nanoseconds, "|", size, "|", frames "x"
// height "x" width, "|latent=", scale, "|FRAME=0.5,FLOW=8|repeatable=", True or False,
// then "|seed=", the seed, "|channels=", the channel count, "|device=", the device, and
// "|file=" device ":" inode ":" change time in nanoseconds.
std::string noise_cache_key_text(const std::string& pass1_video, const file_identity::FileKey& movie,
                                 std::int64_t num_frames, std::int64_t height, std::int64_t width,
                                 std::int64_t latent_scale, bool repeatable, const NoiseDraw& draw);
// The first 24 lowercase hexadecimal digits of the SHA-1 digest of `text`.
std::string noise_cache_key(std::string_view text);
// Whether `name` is an entry's name: 24 lowercase hexadecimal digits.
bool is_noise_cache_key(std::string_view name);
}  // namespace detail

}  // namespace tsy::erasehost
