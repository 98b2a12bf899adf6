#include "backend/base/jobs/continue_plan.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <system_error>
#include <tuple>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::continue_plan {

namespace fs = std::filesystem;

const std::set<std::string> TRACK_DIRECTIONS = {"forward", "backward", "bidirectional"};

std::size_t SegmentHash::operator()(const Segment& segment) const {
    std::size_t h = std::hash<std::string>{}(segment.direction);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::int64_t>{}(segment.start));
    mix(std::hash<std::int64_t>{}(segment.end));
    mix(segment.anchor ? std::hash<std::int64_t>{}(*segment.anchor) : 0x5bd1e995u);
    return h;
}

std::vector<std::pair<std::int64_t, std::int64_t>> uncovered_runs(const std::set<std::int64_t>& covered,
                                                                  std::int64_t lo, std::int64_t hi) {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::int64_t f = lo;
    auto it = covered.lower_bound(lo);
    while (f <= hi) {
        while (it != covered.end() && *it < f) ++it;
        if (it != covered.end() && *it == f) {
            ++f;
            continue;
        }
        // A hole from f up to the next covered frame (or hi).
        const std::int64_t last = (it == covered.end() || *it > hi) ? hi : *it - 1;
        runs.emplace_back(f, last);
        f = last + 1;
    }
    return runs;
}

bool covers_window(const std::set<std::int64_t>& frames, std::int64_t lo, std::int64_t hi) {
    return uncovered_runs(frames, lo, hi).empty();
}

namespace {

using Hole = std::pair<std::int64_t, std::int64_t>;

// A start keyframe is preferred for a stale hole when it is the owner that governs it.
bool is_owner(const KeyframeSegmentsOptions& options, std::int64_t k) {
    return options.owners && options.owners->count(k);
}

// The frames a pass must take in to remake lo..hi as a whole track makes them: the stretch
// widened to the nearest keyframe at or before lo and the nearest at or after hi, the
// keyframes that govern its frames. A pass holds only the prompts inside its window, so a
// stretch between two keyframes walked from one of them alone comes out unlike the frames
// a whole track makes from both.
Hole governed_span(std::int64_t lo, std::int64_t hi, const std::vector<std::int64_t>& keys) {
    auto after_lo = std::upper_bound(keys.begin(), keys.end(), lo);
    if (after_lo != keys.begin()) lo = *std::prev(after_lo);
    auto at_or_after_hi = std::lower_bound(keys.begin(), keys.end(), hi);
    if (at_or_after_hi != keys.end()) hi = *at_or_after_hi;
    return {lo, hi};
}

void anchored(std::string_view direction, std::int64_t lo, std::int64_t hi, std::int64_t anchor,
              const std::vector<std::int64_t>& keys, std::vector<Segment>& out) {
    const auto [first, last] = governed_span(std::min(lo, anchor), std::max(hi, anchor), keys);
    out.push_back({std::string(direction), first, last, anchor});
}

void forward_segments(const Hole& hole, const std::vector<std::int64_t>& keys, std::vector<Segment>& out) {
    const auto [a, b] = hole;
    // The latest keyframe at or before the hole reaches all of it.
    auto after = std::upper_bound(keys.begin(), keys.end(), a);
    if (after != keys.begin()) {
        anchored("forward", a, b, *std::prev(after), keys, out);
        return;
    }
    // Else the first keyframe inside the hole reaches what follows it; nothing reaches the
    // frames before it going forward.
    if (after != keys.end() && *after <= b) {
        out.push_back({"forward", a, *after - 1, std::nullopt});
        anchored("forward", *after, b, *after, keys, out);
        return;
    }
    out.push_back({"forward", a, b, std::nullopt});
}

void backward_segments(const Hole& hole, const std::vector<std::int64_t>& keys, std::vector<Segment>& out) {
    const auto [a, b] = hole;
    auto at_or_after = std::lower_bound(keys.begin(), keys.end(), b);
    if (at_or_after != keys.end()) {
        anchored("backward", a, b, *at_or_after, keys, out);
        return;
    }
    auto after_a = std::lower_bound(keys.begin(), keys.end(), a);
    if (after_a != keys.end()) {
        // The last keyframe inside the hole (every key is below b here).
        const std::int64_t k = keys.back();
        anchored("backward", a, k, k, keys, out);
        out.push_back({"backward", k + 1, b, std::nullopt});
        return;
    }
    out.push_back({"backward", a, b, std::nullopt});
}

void bidirectional_segments(const Hole& hole, bool stale_hole, std::int64_t start, const std::vector<std::int64_t>& keys,
                            const KeyframeSegmentsOptions& options, std::vector<Segment>& out) {
    const auto [a, b] = hole;
    if (keys.empty()) {
        out.push_back({"bidirectional", a, b, std::nullopt});
        return;
    }
    // The pass starts where a whole track over the governed span would: from its earliest
    // keyframe, which the walk forward carries through the later ones; a preferred one
    // first, then for a stale hole an owner. The span always holds a keyframe: the one before the hole, the one
    // after it, or those inside it.
    const auto [first, last] = governed_span(a, b, keys);
    auto rank = [&](std::int64_t k) {
        const int not_preferred = (options.preferred && options.preferred->count(k)) ? 0 : 1;
        const int not_owner = (stale_hole && is_owner(options, k)) ? 0 : 1;
        return std::tuple(not_preferred, not_owner, k);
    };
    std::optional<std::int64_t> best;
    for (auto k = std::lower_bound(keys.begin(), keys.end(), first); k != keys.end() && *k <= last; ++k)
        if (!best || rank(*k) < rank(*best)) best = *k;
    anchored("bidirectional", a, b, *best, keys, out);
    // Once a pass is over the tracker makes each keyframe's mask again from the frame just
    // before it, and keeps the masks it was given for all of them when the first has no
    // such frame. A whole track walks back to the window's start, so only a keyframe there
    // goes without: the pass starts before any other keyframe it would start on.
    std::int64_t& first_frame = out.back().start;
    while (first_frame > start && std::binary_search(keys.begin(), keys.end(), first_frame)) --first_frame;
}

// Segments of one direction and anchor become one, spanning both.
std::vector<Segment> merged(std::vector<Segment> segments) {
    std::vector<Segment> out;
    for (auto& segment : segments) {
        bool joined = false;
        if (segment.anchor) {
            for (auto& kept : out) {
                if (kept.anchor == segment.anchor && kept.direction == segment.direction) {
                    kept.start = std::min(kept.start, segment.start);
                    kept.end = std::max(kept.end, segment.end);
                    joined = true;
                    break;
                }
            }
        }
        if (!joined) out.push_back(std::move(segment));
    }
    std::stable_sort(out.begin(), out.end(), [](const Segment& x, const Segment& y) { return x.start < y.start; });
    return out;
}

}  // namespace

std::vector<Segment> keyframe_segments(const std::set<std::int64_t>& covered, std::int64_t start, std::int64_t end,
                                       std::string_view direction, const KeyframeSegmentsOptions& options) {
    std::set<std::int64_t> have = covered;
    std::set<std::int64_t> stale_here;
    if (options.stale) {
        for (std::int64_t f : *options.stale) {
            if (f < start || f > end) continue;
            have.erase(f);
            stale_here.insert(f);
        }
    }
    std::vector<std::int64_t> keys;
    for (std::int64_t k : options.keyframes)
        if (k >= start && k <= end) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    std::vector<Segment> out;
    for (const Hole& hole : uncovered_runs(have, start, end)) {
        if (direction == "forward") {
            forward_segments(hole, keys, out);
        } else if (direction == "backward") {
            backward_segments(hole, keys, out);
        } else {
            auto first_stale = stale_here.lower_bound(hole.first);
            const bool stale_hole = first_stale != stale_here.end() && *first_stale <= hole.second;
            bidirectional_segments(hole, stale_hole, start, keys, options, out);
        }
    }
    return merged(std::move(out));
}

std::set<std::int64_t> existing_mask_frames(const fs::path& layer_dir, const ExistingMaskOptions& options) {
    std::set<std::int64_t> out;
    std::error_code ec;
    fs::directory_iterator it(layer_dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.extension() != ".png" || dir_scan::is_hidden_or_staging(p.filename().string())) continue;
        std::error_code sec;
        const auto status = fs::symlink_status(p, sec);
        if (sec || !fs::is_regular_file(status)) continue;
        if (fs::file_size(p, sec) == 0 || sec) continue;
        const std::string file = p.filename().string();
        if (options.layer_id && names::parse_tag(file, "layer") != options.layer_id) continue;
        const auto disk = names::parse_trailing(file);
        if (!disk) continue;
        const std::int64_t index = *disk - options.filename_start_frame;
        if (index >= options.lo && index <= options.hi) out.insert(index);
    }
    return out;
}

namespace {

bool is_alpha_frame_name(const std::string& name) {
    if (name.empty() || dir_scan::is_hidden_or_staging(name)) return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".png" || ext == ".exr" || ext == ".jpg" || ext == ".jpeg" || ext == ".tif" || ext == ".tiff";
}

}  // namespace

std::set<std::int64_t> alpha_coverage(const std::filesystem::path& alpha_dir, const AlphaCoverageOptions& options) {
    std::set<std::int64_t> have;
    std::error_code ec;
    if (!fs::is_directory(alpha_dir, ec)) return have;
    for (const auto& entry : fs::directory_iterator(alpha_dir)) {
        const std::string name = entry.path().filename().string();
        if (!is_alpha_frame_name(name)) continue;
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) continue;
        const auto disk = frame_naming::parse_disk_number(name);
        if (!disk) continue;
        const std::int64_t n = *disk - options.start_frame;
        if (n >= options.lo && n <= options.hi) have.insert(n);
    }
    return have;
}

std::vector<ContinueSegment> continue_segments(const std::set<std::int64_t>& covered, std::int64_t first,
                                               std::int64_t last, std::string_view direction) {
    const bool forward = direction == "forward";
    if (!forward && direction != "backward")
        throw ValueError("unsupported continue direction: " + values::repr(std::string(direction)));
    std::vector<ContinueSegment> segments;
    const auto hole = [&](std::int64_t a, std::int64_t b) {
        ContinueSegment s{.start = a, .end = b};
        if (forward && a > first) s.anchor = s.start = a - 1;
        if (!forward && b < last) s.anchor = s.end = b + 1;
        segments.push_back(s);
    };
    // Walks the covered numbers, not the range: a range may span far more frames than it
    // has covered ones.
    std::int64_t next = first;  // the first number not yet accounted for
    for (auto it = covered.lower_bound(first); it != covered.end() && *it <= last && next <= last; ++it) {
        if (*it > next) hole(next, *it - 1);
        next = *it + 1;
    }
    if (next <= last) hole(next, last);
    return segments;
}

}  // namespace tsy::continue_plan
