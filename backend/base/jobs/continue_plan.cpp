#include "backend/base/jobs/continue_plan.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::continue_plan {

namespace {

bool is_alpha_frame_name(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".png" || ext == ".exr" || ext == ".jpg" || ext == ".jpeg" || ext == ".tif" || ext == ".tiff";
}

}  // namespace

std::set<std::int64_t> alpha_coverage(const std::filesystem::path& alpha_dir, const AlphaCoverageOptions& options) {
    namespace fs = std::filesystem;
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
