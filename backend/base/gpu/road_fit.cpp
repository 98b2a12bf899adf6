#include "backend/base/gpu/road_fit.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"

namespace tsy::road_fit {

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

// libx264 at -preset veryfast, measured on HD and UHD frames: about 200 MiB whatever the
// size, 70 bytes a pixel for the look-ahead and the reference frames, and 23 bytes a
// pixel for each thread's frames in flight.
constexpr std::int64_t X264_FIXED = 200 * MiB;
constexpr std::int64_t X264_PER_PIXEL = 70;
constexpr std::int64_t X264_PER_PIXEL_THREAD = 23;

// The share of the room an encoder is fitted to, in %: the rest is for the process that
// waits on it and for what the estimate misses.
constexpr int ENCODER_SHARE_PERCENT = 75;

std::int64_t pixels_of(std::int64_t width, std::int64_t height) {
    return std::max<std::int64_t>(width, 1) * std::max<std::int64_t>(height, 1);
}
// What libx264 holds whatever its thread count, and what each thread adds.
std::int64_t x264_base_bytes(std::int64_t width, std::int64_t height) {
    return X264_FIXED + pixels_of(width, height) * X264_PER_PIXEL;
}
std::int64_t x264_thread_bytes(std::int64_t width, std::int64_t height) {
    return pixels_of(width, height) * X264_PER_PIXEL_THREAD;
}

std::optional<std::int64_t> status_kib(const std::string& text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(at + key.size()));
    long long kib = 0;
    if (!(in >> kib)) return std::nullopt;
    return static_cast<std::int64_t>(kib) * 1024;
}

}  // namespace

std::optional<ProcessMemory> process_memory() {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto resident = status_kib(text, "VmRSS:");
    const auto peak = status_kib(text, "VmHWM:");
    if (!resident || !peak) return std::nullopt;
    return ProcessMemory{*resident, *peak};
}

void reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5\n";
}

std::int64_t x264_bytes(std::int64_t width, std::int64_t height, int threads) {
    return x264_base_bytes(width, height) + x264_thread_bytes(width, height) * std::max(threads, 1);
}

int x264_threads(std::int64_t width, std::int64_t height, std::int64_t room, int cores) {
    // Threads are the items, the encoder's fixed part and look-ahead what it takes whatever their count.
    const int fit = memory_budget::count_within(room, x264_thread_bytes(width, height), std::max(cores, 1),
                                                ENCODER_SHARE_PERCENT, x264_base_bytes(width, height));
    return std::max(1, fit);
}

int x264_threads(std::int64_t width, std::int64_t height) {
    return x264_threads(width, height, memory_budget::usable_bytes(),
                        cpu_budget::workers(cpu_budget::Kind::ENGINE_PREPARE));
}

std::vector<std::string> x264_thread_args(std::int64_t width, std::int64_t height) {
    return {"-threads", std::to_string(x264_threads(width, height))};
}

std::string shortage_text(std::string_view who, std::string_view doing, std::string_view step, std::int64_t need,
                          std::int64_t room) {
    std::string text = std::string(who) + " ran out of the host's memory " + std::string(doing);
    if (const auto group = memory_budget::group_limit())
        text += " (the memory limit of " + memory_budget::size_text(group->limit) + ", control group " +
                group->group.string() + ")";
    return text + ": out of memory: " + std::string(step) + " needs about " + memory_budget::size_text(need) +
           " and " + memory_budget::size_text(room) +
           " is left; give the job more memory (a larger memory request on the farm)";
}

StepBudget::StepBudget(std::string who, std::int64_t first_estimate)
    : who_(std::move(who)), need_(std::max<std::int64_t>(first_estimate, 0)) {
    give_back_freed();
    const auto held = process_memory();
    base_ = held ? held->resident : 0;
    reset_peak();
}

std::int64_t StepBudget::room() const {
    const auto held = process_memory();
    // What the run holds now is part of what the next step will hold at its peak.
    const std::int64_t holds = held ? std::max<std::int64_t>(held->resident - base_, 0) : 0;
    return memory_budget::usable_bytes() + holds;
}

void StepBudget::expect(std::int64_t estimate) { need_ = std::max(need_, estimate); }

std::optional<std::int64_t> StepBudget::shortage(const std::function<void()>& make_room) {
    const auto fits = [this](std::int64_t left) { return memory_budget::count_within(left, with_margin(need_), 1, 100) >= 1; };
    std::int64_t left = room();
    if (fits(left)) return std::nullopt;
    // Only a step that is short of room has the freed blocks given back: trimming every step
    // makes the next one fault its large buffers in again.
    give_back_freed();
    // Written pages that wait for the disk count as used until they are written: a run
    // that writes behind without flushing each frame sees its room shrink by its own
    // writes while the disk is slow, and would refuse a frame that fits once they are on disk.
    if (make_room) make_room();
    left = room();
    if (fits(left)) return std::nullopt;
    return left;
}

void StepBudget::check(std::string_view doing, std::string_view step, const std::function<void()>& make_room) {
    // The figure said is the one judged, its margin included: a text saying that a step
    // needs less than is left would read as a refusal without a cause.
    if (const std::optional<std::int64_t> left = shortage(make_room))
        throw RuzevuzidError(shortage_text(who_, doing, step, with_margin(need_), *left));
}

bool StepBudget::fits(const std::function<void()>& make_room) { return !shortage(make_room); }

void StepBudget::restart(std::int64_t estimate) {
    need_ = std::max<std::int64_t>(estimate, 0);
    reset_peak();
}

void StepBudget::learned() {
    const auto held = process_memory();
    // A step that took more than the estimate raises it for the steps after.
    if (held) need_ = std::max(need_, held->peak - base_);
}

std::int64_t with_margin(std::int64_t need) { return need + need * 3 / 20; }

void give_back_freed() {
    frame_blocks::give_back_kept();
    memory_budget::trim_heaps();
}

}  // namespace tsy::road_fit
