#pragma once
// How a job's own work is fitted to the memory its process may take (memory_budget's
// room: the control group's limit less what the group uses, read afresh), for the work
// that runs in the application or the job server itself rather than in an engine child:
// the threads of the FFmpeg that packs a movie, and a check between the steps of a long
// run that the next step still fits. A job that cannot fit fails saying it ran out of
// the host's memory at the group's limit, before the kernel ends the process that runs it
// (the application, or a job server serving other requests).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::road_fit {

// The resident memory of this process now and the most it has held since the last
// reset_peak() (VmRSS, VmHWM), in bytes; none where /proc cannot be read.
struct ProcessMemory {
    std::int64_t resident = 0;
    std::int64_t peak = 0;
};
std::optional<ProcessMemory> process_memory();
// Starts the process's peak afresh from what it holds now (/proc/self/clear_refs).
void reset_peak();

// What libx264 holds to encode frames of `width` x `height` with `threads` threads, in
// bytes: a fixed part, the look-ahead's frames and each thread's frames in flight.
std::int64_t x264_bytes(std::int64_t width, std::int64_t height, int threads);
// The most threads (1 .. `cores`) whose x264_bytes fit in `room`; one where none fits.
int x264_threads(std::int64_t width, std::int64_t height, std::int64_t room, int cores);
// The same for this process now: its memory room and the cores it may use.
int x264_threads(std::int64_t width, std::int64_t height);
// FFmpeg's output options that hold the encoder to x264_threads(width, height).
std::vector<std::string> x264_thread_args(std::int64_t width, std::int64_t height);

// The words of a step that does not fit: "<who> ran out of the host's memory <doing>
// (the memory limit of <limit>): out of memory: <step> needs about <need> and <room> is
// left; give the job more memory (a larger memory request on the farm)". The limit part
// is left out where no control group limits the process.
std::string shortage_text(std::string_view who, std::string_view doing, std::string_view step,
                          std::int64_t need, std::int64_t room);

// A need with the margin a step is let run with: 15 % more (what a frame takes varies
// with its content by less than that).
std::int64_t with_margin(std::int64_t need);

// A long run's check between its steps. The need is what the run takes at its peak
// beyond what the process held when the run began (freed blocks given back first); it
// starts as an estimate, and each step that took more raises it. A step is let run when
// what the process may still take, with what the run holds already, covers the need
// with_margin; the freed blocks are given back before a step is refused, not before each.
class StepBudget {
public:
    // Starts the run's count from what the process holds now: made before the run reads
    // anything, so that what its first step reads is counted once, in its need.
    StepBudget(std::string who, std::int64_t first_estimate);
    // What the process may take for the run now, with what the run holds already.
    std::int64_t room() const;
    // Raises the need to `estimate` (a run that sizes its steps once its first input is read).
    void expect(std::int64_t estimate);
    // Raises RuzevuzidError (shortage_text) when the next step does not fit. A step short
    // of room first has the freed blocks given back and `make_room` run (the run's own
    // memory it can have back by waiting: its writes in flight finished and what they
    // wrote flushed, so that the page cache waiting to be written is given back), then is
    // judged again.
    void check(std::string_view doing, std::string_view step, const std::function<void()>& make_room = {});
    // Whether the next step fits, judged as check judges it (room made first where it is
    // short), without raising.
    bool fits(const std::function<void()>& make_room = {});
    // A run that goes on with less in flight counts its need anew from `estimate`: what it
    // learned was the peak of the heavier way, which it no longer takes.
    void restart(std::int64_t estimate);
    // After a step: learns the run's peak so far.
    void learned();
    std::int64_t need() const { return need_; }

private:
    // The room left when the next step does not fit even with room made, else none.
    std::optional<std::int64_t> shortage(const std::function<void()>& make_room);

    std::string who_;
    std::int64_t need_;
    std::int64_t base_ = 0;  // resident when the run began
};

// Hands the memory that freed blocks leave in the allocator's pools back to the system,
// so that the room the next step is checked against is really there.
void give_back_freed();

}  // namespace tsy::road_fit
