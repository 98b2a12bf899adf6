/*
 * Finds the folder that holds a layer's review, reads the report in it, tells from a folder's path
 * which layer and engine it belongs to, and guards a review with a lock file that also carries a
 * change counter. The lookup prefers the clip's own review folder and falls back to layer folders
 * under alpha that contain review entries and are not stamped for another layer. The lookups read
 * a missing folder as no result, while the lock throws when it cannot record a change. None of the
 * lookups takes the lock, so a caller that needs a steady view has to hold a ReviewLock around
 * them.
 */
#include "backend/base/mattes/matte_review_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/names.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace fs = std::filesystem;

namespace tsy::matte_review::paths {
namespace {

// The clip layout's spelling of these folders ("review", "alpha", ".review_fix").
constexpr std::string_view kReview = "review";
constexpr std::string_view kAlpha = "alpha";
constexpr std::string_view kReviewFix = REVIEW_FIX_NAME;
constexpr std::string_view kLocks = ".tessaly/locks";

using fs_util::abs_normal;
using fs_util::exists_no_follow;
using fs_util::is_dir;

// One matching entry is enough; the stage folders come last because finding them means listing the
// folder.
bool holds_review(const fs::path& folder) {
    for (auto name : {kReviewFix, RECOVER_DIR_NAME, SOFT_EXPORT_DIR_NAME, SIDECAR_NAME}) {
        if (exists_no_follow(folder / std::string(name))) return true;
    }
    return !leftover_stage_dirs(folder).empty();
}

// A missing key and a value that is no string both give an empty string, which the callers read as
// "not stamped".
std::string stamped_value(const fs::path& folder, const char* key) {
    const Json stamp = layer_artifacts::read_identity_stamp(folder);
    auto it = stamp.find(key);
    if (it == stamp.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// The file name carries the layer's number, so each layer of a clip has its own lock and its own
// counter.
ReviewLock::ReviewLock(const fs::path& clip_root, std::int64_t object_id) {
    const fs::path dir = clip_guard::make_folder(clip_root, std::string(kLocks), "review lock");
    const fs::path file = dir / ("review_" + names::name("layer", object_id) + ".lock");
    fd_ = held_folder::take_lock_file(file, "cannot take the review lock");
}

// Only the descriptor goes; the file stays, since the counter in it must outlast this object.
ReviewLock::~ReviewLock() { ::close(fd_); }

std::uint64_t ReviewLock::generation() const {
    // The zeroed buffer and the byte held back keep the text terminated for strtoull. A new, still
    // empty file counts as 0.
    char text[32] = {};
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return std::strtoull(text, nullptr, 10);
}

void ReviewLock::changed() {
    // Reading and writing are separate steps, so the count holds only while other writers are kept
    // out. The file is overwritten without truncation, which relies on the number not getting
    // shorter: "9" and its newline are fully covered by "10" and its newline.
    const std::string text = std::to_string(generation() + 1) + "\n";
    if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        throw fs::filesystem_error("cannot record a change of the review", std::error_code(errno, std::generic_category()));
}

std::optional<fs::path> review_layer_dir(const fs::path& clip_root, std::int64_t object_id) {
    fs::path dir = clip_root / std::string(kReview) / names::name("layer", object_id);
    if (!is_dir(dir)) return std::nullopt;
    return dir;
}

std::vector<fs::path> owned_review_dirs(const fs::path& clip_root, std::int64_t object_id,
                                        const std::optional<std::string>& layer_uid) {
    std::vector<fs::path> engines;
    std::error_code ec;
    // With the error code, a missing alpha folder gives an empty loop, and an error midway ends
    // the listing with the engines found so far.
    for (fs::directory_iterator it(clip_root / std::string(kAlpha), ec), end; !ec && it != end; it.increment(ec)) {
        if (is_dir(it->path())) engines.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the front() that review_dir_for_layer takes
    // the same on each call.
    std::sort(engines.begin(), engines.end());
    const std::string own_uid = layer_uid.value_or("");
    const std::string layer_name = names::name("layer", object_id);
    std::vector<fs::path> out;
    for (const auto& engine : engines) {
        fs::path dir = engine / layer_name;
        if (!is_dir(dir) || !holds_review(dir)) continue;
        if (layer_uid) {
            const std::string stamped = stamped_value(dir, "layer_uid");
            // Only a stamp that names another layer excludes a folder. For layer_uid "b2", a
            // folder stamped "a1" is skipped and an unstamped one is kept; without a layer_uid no
            // stamp is read.
            if (!stamped.empty() && stamped != own_uid) continue;
        }
        out.push_back(dir);
    }
    return out;
}

std::optional<fs::path> review_dir_for_layer(const fs::path& clip_root, std::int64_t object_id,
                                             const std::optional<std::string>& layer_uid) {
    // This folder wins by existing; layer_uid matters only for the folders under alpha.
    if (auto own = review_layer_dir(clip_root, object_id)) return own;
    const auto kept = owned_review_dirs(clip_root, object_id, layer_uid);
    if (kept.empty()) return std::nullopt;
    return kept.front();
}

std::optional<Json> load_report(const fs::path& review_dir) {
    const fs::path sidecar = review_dir / std::string(SIDECAR_NAME);
    std::error_code ec;
    if (!fs::is_regular_file(sidecar, ec)) return std::nullopt;
    std::optional<Json> doc;
    try {
        doc = json_state::read(sidecar);
    } catch (const std::exception& e) {
        // A damaged sidecar is logged and then treated like a missing one, so the caller goes on
        // without a report.
        logging::get_logger("backend.matte_review.paths").warning("Review sidecar %s cannot be read: %s", sidecar.string(), e.what());
        return std::nullopt;
    }
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("report");
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::vector<fs::path> leftover_stage_dirs(const fs::path& review_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(review_dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A plain file with the prefix does not count, only a folder.
        if (it->path().filename().string().starts_with(STAGE_PREFIX) && is_dir(it->path()))
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::pair<std::optional<std::int64_t>, std::string> fix_dir_owner(const fs::path& review_dir,
                                                                  const fs::path& clip_root) {
    const fs::path root = abs_normal(clip_root);
    const fs::path dir = abs_normal(review_dir);
    const fs::path rel = dir.lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(part.string());
    // A path outside the clip starts with "..", so it has no owner here.
    if (parts.empty() || parts[0] == "..") return {std::nullopt, ""};
    const auto number = names::parse_tag(parts.back(), "layer");
    // Building the name again from the number lets through only the exact spelling that
    // names::name gives.
    if (!number || names::name("layer", *number) != parts.back()) return {std::nullopt, ""};
    if (parts.size() == 2 && parts[0] == kReview) return {number, std::string(kReview)};
    // For alpha/x/layer_3 the number is 3, and the engine is the one stamped in the folder, or "x"
    // when there is no stamp.
    if (parts.size() == 3 && parts[0] == kAlpha) {
        std::string engine = stamped_value(dir, "engine");
        if (engine.empty()) engine = parts[1];
        return {number, engine};
    }
    return {std::nullopt, ""};
}

}  // namespace tsy::matte_review::paths
