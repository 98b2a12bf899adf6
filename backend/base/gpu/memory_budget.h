#pragma once
// What host memory this process may still take: the one reader every memory budget of
// the system is sized from (frame caches, the plate store, read-ahead, weight copies).
//
// The kernel's MemAvailable sees the whole host. A process inside a memory control group
// (a farm job's memory request, a container, a systemd slice) is killed at its group's
// limit long before the host runs short, so the room is the least of MemAvailable and,
// for the process's group and each group above it, its limit less what it uses. What a
// group uses counts its page cache too; the kernel gives back before the group is out of
// memory the inactive file pages, and the active ones that no process maps and that wait
// for no write (a model file read once, the frames a job wrote), so these are not counted
// as used. Both hierarchies are read: cgroup v2 (memory.max, memory.current, memory.stat
// "inactive_file", "active_file", "file_mapped", "file_dirty", "file_writeback") and
// cgroup v1 (memory.limit_in_bytes, memory.usage_in_bytes, memory.stat's "total_" lines of
// the same). A machine without control groups, or whose groups set no limit, gets
// MemAvailable as before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsy::memory_budget {

// The tightest memory limit of the process's control group hierarchy.
struct GroupLimit {
    std::int64_t limit = 0;  // bytes the group may use
    std::int64_t used = 0;   // bytes it uses now, inactive file pages left out
    std::filesystem::path group;  // the folder of the group that sets the limit
    int version = 2;              // 1 or 2: which hierarchy it lies in

    std::int64_t room() const { return limit > used ? limit - used : 0; }
};

// The group (the process's own or one above it) with the least room, or none where no
// group limits memory or none can be read.
std::optional<GroupLimit> group_limit();

// The host's MemAvailable in bytes; when it cannot be read, the free pages that sysconf
// gives; none when both fail.
std::optional<std::int64_t> host_available();

// Bytes this process may still take now: the least of host_available() and the room of
// group_limit(); 1 GiB when neither can be read. Read afresh at every call.
std::int64_t usable_bytes();

// `percent` % of usable_bytes() now: the share of the room a cache or a read-ahead may take.
std::int64_t share(int percent);

// How many items of `bytes_each` bytes fit in `percent` % of usable_bytes() now, from 1 to
// `most`: the count a pool, a queue or a read-ahead of such items is sized to, so that the
// room of the process's control group, not the host's memory, bounds what it holds.
int fitting(std::int64_t bytes_each, int most, int percent);
// The reckoning behind fitting(), over a given room: how many items of `bytes_each` fit
// in `percent` % of `room` beside `fixed` bytes the work takes whatever its count, from 0
// (not even one) to `most`; `most` when the items take nothing. A work's count of
// threads and a run's check that its next step fits are sized by it too.
int count_within(std::int64_t room, std::int64_t bytes_each, int most, int percent, std::int64_t fixed = 0);

// Whether this build's allocator is AddressSanitizer's instead of the C library's. The C
// library's allocator settings and trimming then have nothing to act on, and as its heap
// was never set up, the first calls from several threads at once race in setting it up.
inline constexpr bool SANITIZER_ALLOCATOR =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Hands back to the system the pages that freed memory leaves in the C library's heaps
// (nothing under AddressSanitizer's allocator, which keeps its own).
void trim_heaps();

// Blocks of this size and more go back to the system when freed (give_large_blocks_back).
inline constexpr std::int64_t LARGE_BLOCK_BYTES = std::int64_t{1} << 20;

// Makes the allocator give every block of LARGE_BLOCK_BYTES or more back to the system as
// soon as it is freed (a fixed mmap threshold). Left alone, glibc raises that threshold
// each time such a block is freed, and later frame-sized blocks come from its heaps, where
// a freed one stays with the process: a process that hands pictures from thread to thread
// then grows by frames it no longer holds, and the room every budget reads shrinks with
// it until the kernel ends the process at its group's limit. For a process that holds
// frames by the budget; call it once, as the process starts.
void give_large_blocks_back();
// Whether give_large_blocks_back() is in force in this process.
bool large_blocks_go_back();

// Out-of-memory kills counted by the process's control group and the groups above it
// (cgroup v2 memory.events "oom_kill", cgroup v1 memory.oom_control "oom_kill"), summed;
// none where no group counts them. A child's kill by the kernel at the group's limit
// shows as a rise of this count between the child's start and its death.
std::optional<std::int64_t> oom_kills();

// "2.0 GiB": how a limit reads in a message.
std::string size_text(std::int64_t bytes);

// What a child's death says of memory: memory_words::kill_text naming `who` and `group`'s
// limit when the child ended by SIGKILL (`code` -9) and the kill count rose from
// `kills_before` (oom_kills() at the child's start) to `kills_now`; empty otherwise.
std::string kill_words(std::string_view who, std::optional<int> code, std::optional<std::int64_t> kills_before,
                       std::optional<std::int64_t> kills_now, const std::optional<GroupLimit>& group);
// The same, with the count and the group read now.
std::string kill_words(std::string_view who, std::optional<int> code, std::optional<std::int64_t> kills_before);

namespace detail {
// Where the readers look: the process's cgroup file, its mount table and meminfo. Tests
// point them at a tree of their own; empty paths restore the system's.
struct Sources {
    std::filesystem::path cgroup = "/proc/self/cgroup";
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path meminfo = "/proc/meminfo";
};
void set_sources(const Sources& sources);
Sources sources();
// The process's own group folder in the hierarchy that controls its memory (cgroup v2
// where its group has memory files, else v1) and that hierarchy's version; none where
// neither can be found.
std::optional<std::pair<std::filesystem::path, int>> own_group();
// The process's group folders in the hierarchies of `controller` ("cpu", "pids"), each
// with its hierarchy's version: the cgroup v2 chain, then the v1 one, each innermost
// first up to the mount. Empty where neither can be found; a folder may lack the
// controller's files (a v2 group that does not enable it).
std::vector<std::pair<std::filesystem::path, int>> controller_groups(const std::string& controller);
}  // namespace detail

}  // namespace tsy::memory_budget
