#pragma once
// Frame-sized picture blocks used again within a run instead of being mapped afresh.
//
// The processes that hold frames by a budget give every large block back to the system
// as soon as it is freed (memory_budget::give_large_blocks_back), so that what they hold
// is what their budgets count. The price is that each new frame-sized picture is a new
// mapping whose every page the kernel faults in and clears: a run that makes a few dozen
// frame-sized pictures a frame spent a fifth to a third of its CPU time there.
//
// While a run holds a Scope, the large blocks of OpenCV pictures freed in the process are
// kept and handed out again to a picture of the same size. A picture of a size none is
// kept for gives kept blocks back before it is made, so the kept and the live blocks
// together never exceed the most the run held live at once. And a run that holds less
// than it once did to fit the room of its host or memory group (a frame window that
// shrinks, frames given up to another session) must leave that room to what comes next,
// not to blocks it may never ask for again: the kept blocks never take more than half of
// the room the process has left (memory_budget::usable_bytes, read again every few
// milliseconds). The last Scope to end gives every kept block back.
#include <cstdint>

namespace tsy::frame_blocks {

// Makes OpenCV's pictures of host memory take their blocks through the kept ones; outside
// a Scope they come from and go back to the system as before. Called as the process
// starts, before its threads make pictures (a Scope calls it too).
void install();

// Whether, beside the pictures' blocks, the other large blocks the process makes (a file's
// buffers, a codec's lines, the strings of a frame's bytes) come from the C library's heaps
// while the Scope lasts, found again by the next frame instead of mapped afresh (kept), or
// go back to the system as they are freed (as_they_are). The heaps keep freed pages at
// most to half the room the process has left, and give them all back as the last Scope
// that kept them ends; in a process whose memory group sets a limit they are left as
// they are. For a run in a process of its own whose frames make such blocks
// by the dozen, or a thread that reads frames ahead of one; a server that holds what it
// reads for a clip's whole length leaves them.
enum class Heaps { as_they_are, kept };

class Scope {
public:
    explicit Scope(Heaps heaps = Heaps::as_they_are);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Heaps heaps_;
};

// Gives every kept block back to the system now (a step short of room asks for it).
void give_back_kept();

// What is kept now, how many pictures were handed a kept block since the process began,
// and whether the heaps keep their freed blocks now, for the tests.
struct Counts {
    std::int64_t kept_bytes = 0;
    std::int64_t reused = 0;
    bool heaps_kept = false;
};
Counts counts();

}  // namespace tsy::frame_blocks
