#include "backend/base/gpu/frame_blocks.h"

#include <malloc.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/gpu/memory_budget.h"

namespace tsy::frame_blocks {

namespace {

// OpenCV's word for a step it is to compute itself.
constexpr std::size_t AUTO_STEP = 0x7fffffff;

// Large blocks are made in sizes of eight steps to each doubling (an eighth at most
// beyond what was asked), so that the pictures of a window that changes its size a little
// from frame to frame still find the blocks the last frames left. Pages of a block that a
// picture never writes are never brought in.
std::size_t block_size(std::size_t size) {
    std::size_t power = 1;
    while (power <= size / 2) power *= 2;
    const std::size_t step = power / 8;
    return (size + step - 1) / step * step;
}

bool large(std::size_t size) { return size >= static_cast<std::size_t>(memory_budget::LARGE_BLOCK_BYTES); }

struct Kept {
    std::mutex mutex;
    int scopes = 0;
    int heap_scopes = 0;  // the scopes that keep the heaps' large blocks
    struct Block {
        void* data;
        std::uint64_t given;    // when it was given back, in gives
        std::size_t written;    // the size of the picture it held last: its pages beyond are not in
    };
    std::map<std::size_t, std::deque<Block>> by_size;
    std::uint64_t gives = 0;
    std::int64_t bytes = 0;   // kept
    std::int64_t live = 0;    // large blocks handed out and not yet given back
    std::int64_t most = 0;    // the most live and kept together since the first scope began
    std::int64_t reused = 0;
    // The room of the process (memory_budget::usable_bytes) as last read, and the live and
    // kept bytes then: what the process holds beyond them since has come out of that room.
    std::int64_t room_read = 0;
    std::int64_t held_at_read = 0;

    // Under the lock: the room now, as far as this allocator can tell between readings.
    std::int64_t room_locked() const { return room_read - (live + bytes - held_at_read); }
    // Under the lock: whether `more` kept bytes beside those kept now would hold more than
    // half of the room left: a process short of room keeps no freed block its next
    // allocation, or another process of its group, could have had.
    bool room_for_locked(std::int64_t more) const { return bytes + more <= room_locked() / 2; }

    // Under the lock: every kept block leaves the keeping, into `going`, for the caller to
    // free once the lock is let go.
    void give_back_locked(std::vector<void*>& going) {
        for (auto& [size, blocks] : by_size)
            for (const Block& block : blocks) going.push_back(block.data);
        by_size.clear();
        bytes = 0;
    }
    // Under the lock: kept blocks go (into `going`, freed by the caller once the lock is
    // let go), those given back longest ago first, until a new block of `size` beside the
    // live and the kept ones stays within the most the process has held, and the kept ones
    // within half the room the new block leaves.
    void make_room_locked(std::int64_t size, std::vector<void*>& going) {
        while (bytes > 0 && (live + size + bytes > most || bytes > (room_locked() - size) / 2)) {
            auto oldest = by_size.end();
            for (auto it = by_size.begin(); it != by_size.end(); ++it)
                if (!it->second.empty() && (oldest == by_size.end() || it->second.front().given < oldest->second.front().given))
                    oldest = it;
            going.push_back(oldest->second.front().data);
            oldest->second.pop_front();
            bytes -= static_cast<std::int64_t>(oldest->first);
        }
        most = std::max(most, live + size + bytes);
    }
};

// Frees blocks that have left the keeping. Every thread that makes or frees a large
// picture takes the keeping's one lock, so the system calls that map, unmap and clear
// blocks are made outside it: under the process's memory lock they can take milliseconds,
// and on a machine shared with other busy work the thread that holds the lock may be
// held back far longer, with every reader, solver and publisher of a run waiting behind it.
void free_all(const std::vector<void*>& going) {
    for (void* data : going) cv::fastFree(data);
}

// The pages of a kept block between what its next picture takes and what its last one
// wrote go back to the system, so that a block taken for a smaller picture holds no more
// than a new one of that size would.
void let_go_beyond(void* data, std::size_t size, std::size_t written) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    // Only whole pages of the block: a block from the C library's heap shares its first
    // and last pages with its neighbours.
    const std::uintptr_t from = (base + size + page - 1) / page * page, to = (base + written) / page * page;
    if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

Kept& kept() {
    static Kept* k = new Kept();  // outlives every picture freed as the process ends
    return *k;
}

// The room is read again at most this often: a reading costs a few hundred microseconds,
// and a run makes and frees frame-sized pictures thousands of times a second. Between
// readings the allocator counts what it hands out itself against the last one.
constexpr auto ROOM_READ_EVERY = std::chrono::milliseconds(20);
std::atomic<std::int64_t> room_read_at{0};
// Whether a run holds a Scope: outside one no block is kept, and the room is not read.
std::atomic<int> scopes_open{0};

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The largest block the C library's heaps serve (half a thread heap's most on a 64-bit
// system); larger ones are mappings of their own whatever the threshold.
constexpr int HEAP_BLOCK_MOST = 32 << 20;

// In a process that gives its large blocks back, every block of a megabyte or more the
// code below makes is otherwise a fresh mapping: the C library's buffers for the files a
// frame reads and writes, OpenEXR's line buffers and compressors, the strings of a file's
// bytes. A run making a few of these a frame spends more time in the kernel clearing
// their pages than in its own work. While a run holds a Scope that keeps the heaps
// (Heaps::kept) they come from the heaps
// instead, where a freed one is found again by the next frame's. The free top of a
// heap still goes back as it grows beyond the C library's own bound: a thread's heap
// keeps no top the trimming below cannot reach, so that after the run the process holds
// what it held before. What the heaps keep
// freed goes back to the system when the last such Scope ends, and at once whenever it takes,
// with the kept pictures, more than half the room the process has left (read_room).
// Changed under the lock of the kept blocks; read outside it by the room's reading.
std::atomic<bool> heaps_kept{false};
// What the process holds resident beside its heaps' blocks (its code, stacks and other
// mappings), as the heaps began to be kept.
std::atomic<std::int64_t> beside_heaps{0};

std::int64_t resident_bytes() {
    static const long page = ::sysconf(_SC_PAGESIZE);
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    long long size = 0, resident = 0;
    if (std::sscanf(text, "%lld %lld", &size, &resident) != 2) return 0;
    return static_cast<std::int64_t>(resident) * page;
}

// The blocks the heaps hand out and the mappings of their own, in bytes.
std::int64_t heap_blocks_held() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

void keep_heaps_locked() {
    if (heaps_kept.load() || !memory_budget::large_blocks_go_back()) return;
    if (::mallopt(M_MMAP_THRESHOLD, HEAP_BLOCK_MOST) == 0) return;
    beside_heaps.store(std::max<std::int64_t>(0, resident_bytes() - heap_blocks_held()));
    heaps_kept.store(true);
}

void give_heaps_back_locked() {
    if (!heaps_kept.load()) return;
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(memory_budget::LARGE_BLOCK_BYTES));
    heaps_kept.store(false);
    ::malloc_trim(0);
}

// Reads the room afresh (outside the lock: the reading opens files) and records it. The
// heaps' freed pages and the kept pictures together take at most half of it: beyond, the
// freed pages go back.
void read_room(Kept& k) {
    const std::int64_t room = memory_budget::usable_bytes();
    const bool heaps = heaps_kept.load();
    // What the heaps keep freed and resident, as far as the process's resident size tells.
    const std::int64_t freed =
        heaps ? std::max<std::int64_t>(0, resident_bytes() - heap_blocks_held() - beside_heaps.load()) : 0;
    bool trim = false;
    {
        std::lock_guard lock(k.mutex);
        k.room_read = room;
        k.held_at_read = k.live + k.bytes;
        trim = heaps && freed + k.bytes > room / 2;
    }
    if (trim) ::malloc_trim(0);
}

// Reads the room when the last reading is older than ROOM_READ_EVERY; only one thread of
// those that find it old reads it.
void read_room_if_old(Kept& k) {
    if (scopes_open.load(std::memory_order_relaxed) == 0) return;
    const std::int64_t now = now_ticks();
    std::int64_t last = room_read_at.load(std::memory_order_relaxed);
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ROOM_READ_EVERY).count();
    if (now - last < every) return;
    if (!room_read_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    read_room(k);
}

void* take(std::size_t size) {
    if (!large(size)) return cv::fastMalloc(size);
    const std::size_t block = block_size(size);
    Kept& k = kept();
    read_room_if_old(k);
    std::optional<Kept::Block> found;
    std::vector<void*> going;
    {
        std::lock_guard lock(k.mutex);
        if (const auto it = k.by_size.find(block); it != k.by_size.end() && !it->second.empty()) {
            found = it->second.back();
            it->second.pop_back();
            k.bytes -= static_cast<std::int64_t>(block);
            ++k.reused;
        } else {
            k.make_room_locked(static_cast<std::int64_t>(block), going);
        }
        // Counted before it is made, so that a block another thread makes meanwhile is
        // judged beside it.
        k.live += static_cast<std::int64_t>(block);
    }
    if (found) {
        if (found->written > size) let_go_beyond(found->data, size, found->written);
        return found->data;
    }
    free_all(going);
    try {
        return cv::fastMalloc(block);
    } catch (...) {
        std::lock_guard lock(k.mutex);
        k.live -= static_cast<std::int64_t>(block);
        throw;
    }
}

void give(void* data, std::size_t size) {
    if (!large(size)) return cv::fastFree(data);
    const std::size_t block = block_size(size);
    Kept& k = kept();
    read_room_if_old(k);
    {
        std::lock_guard lock(k.mutex);
        // Judged while the block is still counted live: kept, it leaves the room as it is.
        const bool keep = k.scopes > 0 && k.room_for_locked(static_cast<std::int64_t>(block));
        k.live -= static_cast<std::int64_t>(block);
        if (keep) {
            k.by_size[block].push_back({data, ++k.gives, size});
            k.bytes += static_cast<std::int64_t>(block);
            return;
        }
    }
    cv::fastFree(data);
}

// OpenCV's own allocator for pictures of host memory, its blocks taken from and given to
// the kept ones.
class ReusingAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != AUTO_STEP) total = step[i];
                else step[i] = total;
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* data = static_cast<uchar*>(data0 ? data0 : take(total));
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) give(u->origdata, u->size);
        u->origdata = nullptr;
        delete u;
    }
};

}  // namespace

void install() {
    // A block handed out again, or made larger than asked, would hide from the sanitizer a
    // picture used after it was freed or beyond its end.
    if constexpr (memory_budget::SANITIZER_ALLOCATOR) return;
    static std::once_flag once;
    std::call_once(once, [] {
        // Never deleted: a picture made through it may be freed after every run ended.
        static ReusingAllocator* allocator = new ReusingAllocator();
        cv::Mat::setDefaultAllocator(allocator);
    });
}

Scope::Scope(Heaps heaps) : heaps_(heaps) {
    if constexpr (memory_budget::SANITIZER_ALLOCATOR) return;
    // A process whose room is its memory group's limit (a farm node's job sized to it)
    // holds no freed pages beyond what it holds: between two readings of the room they
    // could take what the job's next frame needs.
    if (heaps_ == Heaps::kept && memory_budget::group_limit()) heaps_ = Heaps::as_they_are;
    install();
    Kept& k = kept();
    if (scopes_open.fetch_add(1, std::memory_order_relaxed) == 0) {
        read_room(k);
        room_read_at.store(now_ticks(), std::memory_order_relaxed);
    }
    std::lock_guard lock(k.mutex);
    if (k.scopes++ == 0) k.most = k.live;
    if (heaps_ == Heaps::kept && k.heap_scopes++ == 0) keep_heaps_locked();
}

Scope::~Scope() {
    if constexpr (memory_budget::SANITIZER_ALLOCATOR) return;
    Kept& k = kept();
    scopes_open.fetch_sub(1, std::memory_order_relaxed);
    std::vector<void*> going;
    {
        std::lock_guard lock(k.mutex);
        if (--k.scopes == 0) k.give_back_locked(going);
        if (heaps_ == Heaps::kept && --k.heap_scopes == 0) give_heaps_back_locked();
    }
    free_all(going);
}

void give_back_kept() {
    Kept& k = kept();
    std::vector<void*> going;
    {
        std::lock_guard lock(k.mutex);
        k.give_back_locked(going);
    }
    free_all(going);
}

Counts counts() {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    return {k.bytes, k.reused, heaps_kept.load()};
}

}  // namespace tsy::frame_blocks
