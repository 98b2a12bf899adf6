/*
 * Supplies the decisions and small services a tracking job leans on: hashing a pass, turning
 * tracker messages into progress, judging whether one more object fits in video memory, clearing
 * leftover frame views, and deciding when frames may be trimmed or seeds may share memory. The
 * functions do not call one another in a set order and share little beyond the logger. The
 * yes-or-no checks lean towards refusal: a missing memory reading, an unreadable seed or a batch
 * without prompts gives false.
 */
#include "backend/masktrack/masktrack.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <functional>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/sam3_batch_planner.h"
#include "backend/shotdirs/tree.h"

namespace tsy::masktrack {

// Built on the first call, so code that logs during static initialisation in another source file
// still finds a ready logger.
const logging::Logger& detail::log() {
    static const logging::Logger logger = logging::get_logger("backend.masktrack");
    return logger;
}

// Formats ids for log lines: 4, 7 and 9 become [4, 7, 9], and an empty list becomes [].
std::string detail::int_list(const std::vector<std::int64_t>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + std::to_string(items[i]);
    return out + "]";
}

std::string detail::none_or(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("None");
}

using detail::log;

namespace {

// Bytes in 2^30, the unit behind the GB figures logged by next_object_fits.
constexpr double GIB = 1073741824.0;

}  // namespace

const std::string RAW_MASK_SUBDIR = std::string(shotdirs::RAW);
const std::set<std::string> TRACK_MODES = {"continue", "retrack"};
// Read once at program start, so changing the environment later has no effect, unlike the switch
// in marks_share_memory, which is read on each call.
const bool TWO_PASS_CROP = payload_bool::env_switch("TESSALY_SAM3_TWO_PASS", false);

namespace detail {

// --- The pass record and the rollover signal ----------------------------------------------

std::size_t TrackRunHash::operator()(const TrackRun& run) const {
    // Folds the fields one after another into a single value. Each step depends on the value so
    // far, so the same parts in another order normally give another hash.
    std::size_t h = std::hash<std::string>()(run.direction);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    // Layers count by address, not by content: two runs hash alike only when they hold the same
    // layer objects.
    for (const auto& layer : run.layers) mix(std::hash<const void*>()(layer.get()));
    mix(std::hash<std::int64_t>()(run.start));
    mix(std::hash<std::int64_t>()(run.end));
    // A missing anchor mixes in a fixed number, which keeps it apart from an anchor at frame 0.
    mix(run.anchor ? std::hash<std::int64_t>()(*run.anchor) : 0x51ed27);
    if (run.obj_ids) {
        // The +1 makes a present but empty list mix in 1, while an absent list mixes in nothing,
        // so the two normally hash apart.
        mix(run.obj_ids->size() + 1);
        for (auto id : *run.obj_ids) mix(std::hash<std::int64_t>()(id));
    }
    return h;
}

// Uses the reason from the stop message when there is a usable one, turning a non-string into
// text, and otherwise falls back to a fixed sentence, so the exception is not left without a
// message.
std::string SAM3RolloverRequested::message_of(const Json& stop) {
    if (stop.is_object()) {
        auto it = stop.find("reason");
        if (it != stop.end() && values::truthy(*it)) return it->is_string() ? it->get<std::string>() : values::str(*it);
    }
    return "SAM3 VRAM rollover requested";
}

// A stop value that is not an object is stored as an empty object, so readers can look up fields
// without checking the type first.
SAM3RolloverRequested::SAM3RolloverRequested(const Json& stop)
    : std::runtime_error(message_of(stop)), stop_(stop.is_object() ? stop : Json::object()) {}

// --- Tracker progress adapters and object fit ----------------------------------------------

ChildWords child_words(progress::ProgressContext& ctx) {
    // Without a status listener both callbacks stay empty, the progress one included, so progress
    // is lost too.
    if (!ctx.on_status) return {};
    ChildWords words;
    // The callbacks keep this pointer, so the context must outlive the returned words.
    progress::ProgressContext* c = &ctx;
    auto say = [c](const std::string& message) { c->on_status(progress_texts::plain(message)); };
    words.on_status = say;
    words.on_progress = [c, say](std::int64_t current, std::int64_t total, const std::string& message) {
        // Only acceleration messages counted out of 1000 move the bar, and they do so as uncounted
        // progress. Step 250 of 1000 with such a message is passed on with its numbers; step 3 of
        // 40 only has its text shown as status.
        if (progress_texts::prepares_acceleration(message) && total == 1000) {
            c->progress(current, total, {.counted = false, .stage = progress_texts::plain(message)});
            return;
        }
        say(message);
    };
    return words;
}

// Asks the budget first and has the tracker free memory only after a refusal, since the second
// answer needs a fresh reading. A tracker that cannot reclaim, or a reply without a reading, means
// the object does not fit.
bool next_object_fits(clients::SAM3Tracker& tracker, const sam3_session_budget::ObjectBudget& budget) {
    if (budget.fits_next()) return true;
    if (!tracker.offers_reclaim_vram()) return false;
    const auto reading = sam3_session_budget::PromptVram::from_response(tracker.reclaim_vram());
    const bool fits = reading ? budget.fits_next(reading->free) : false;
    // The zero for an unknown need only affects the log line; the verdict is already made above.
    const double needed = static_cast<double>(budget.needed_bytes().value_or(0)) / GIB;
    const std::string free_text = reading ? fmt::sprintf("%.2f", static_cast<double>(reading->free) / GIB) : "?";
    log().info("SAM3 object budget: next object needs %.2f GB free; after the child emptied its cache %s GB is free -> %s",
               needed, free_text, fits ? "fits" : "next pass");
    return fits;
}

// --- Video-session keys and trim safety -----------------------------------------------------

std::string kept_frames_key(const fs::path& frames_dir) {
    // Two spellings of one folder must give the same key, so the path is made absolute and links
    // and dots are resolved. The weak form also accepts a path whose tail does not exist yet.
    return fs::weakly_canonical(fs::absolute(frames_dir)).string();
}

fs::path subset_root_for(const fs::path& masks_base_dir) {
    // Sits beside the masks folder, using only the last part of the configured name: masks in
    // clip/masks and a setting of x/views give clip/views.
    return masks_base_dir.parent_path() / fs::path(shotdirs::sam3_subsets_subdir()).filename();
}

// Works in two stages: it first gathers the names of views whose owner is gone, then removes them.
// The result counts only folders really removed; one that fails is logged and stays for a later
// sweep.
std::int64_t sweep_dead_subset_folders(const fs::path& subset_root) {
    // Views are never built through a link, and nothing is removed through one: the folder is
    // opened without following its name (through the job's pin when one holds it), then
    // listed and swept through that descriptor, so a folder swapped for a link after the
    // look never has another clip's views removed.
    held_folder::HeldFolder root;
    try {
        root = held_folder::open_unlinked(subset_root);
    } catch (const fs::filesystem_error&) {
        return 0;
    }
    std::vector<std::string> dead;
    for (const std::string& name : held_folder::names_at(root.fd()).value_or(std::vector<std::string>{})) {
        // A link is looked at as a link and so skipped as not being a folder, as is an entry that
        // vanished after the listing.
        struct stat entry {};
        if (::fstatat(root.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) continue;
        // "frames_<first>_<last>_<session>" with its builder's owner record beside it: the
        // view goes once that process is known ended on this kernel; one of another host's
        // session is left to it.
        if (!name.starts_with("frames_")) continue;
        if (const auto record = process_owner::read_record(process_owner::record_beside(subset_root / name))) {
            // When a record exists it alone decides. The continue keeps such a name from the pid
            // rule below, which would misread the end of its session as a process number.
            if (process_owner::Owner::read(*record).known_ended()) dead.push_back(name);
            continue;
        }
        // "frames_<first>_<last>_<pid>", of an earlier build: judged by its pid.
        const std::size_t cut = name.rfind('_');
        // The prefix check guarantees an underscore at index 6, so a cut below 7 means nothing
        // follows but one part, as in frames_12. In frames_0_99_4321 the cut is 11 and the pid
        // 4321. At most 18 digits are accepted, which keeps stoll within 64 bits.
        const std::string digits = name.substr(cut + 1);
        if (cut < 7 || digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const std::int64_t pid = std::stoll(digits);
        // A live process with the same number keeps the folder, even if the number has since been
        // reused; the cost is only disk space.
        if (pid == static_cast<std::int64_t>(::getpid()) || subprocess::process_exists(pid)) continue;
        dead.push_back(name);
    }
    std::int64_t removed = 0;
    for (const std::string& name : dead) {
        std::error_code gone = held_folder::remove_tree_at(root.fd(), name);
        const std::string record = process_owner::record_beside(subset_root / name).filename().string();
        // The owner record goes only after its folder has gone, so a failed removal can still be
        // judged by its owner next time. A missing record is normal for views named by pid.
        if (!gone && ::unlinkat(root.fd(), record.c_str(), 0) != 0 && errno != ENOENT)
            gone = std::error_code(errno, std::generic_category());
        if (gone) {
            log().warning("frame views %s of a finished track could not be removed: %s", (subset_root / name).string(),
                          gone.message());
            continue;
        }
        ++removed;
    }
    if (removed != 0) log().info("removed %d frame-view folder(s) left by tracks that ended without tidying up", removed);
    return removed;
}

// True only for a forward track whose prompts all sit on the start frame. With start 10 and end
// 50, two layers prompted at 10 pass; prompts at 10 and 30 fail, and so does a single prompt at
// 20. A missing direction counts as not forward.
bool sam3_trim_is_safe_for_batch(const promptbench::Promptbench& session,
                                 const std::vector<promptbench::LayerPtr>& layers, std::int64_t start,
                                 std::int64_t end, const std::optional<std::string>& track_direction) {
    const std::string direction = track_direction ? values::strip_lower(*track_direction) : "none";
    if (direction != "forward") return false;
    // Holds distinct frames, so several layers prompted on one frame count once.
    std::set<std::int64_t> prompted;
    for (const auto& layer : layers) {
        if (!layer) continue;
        // Only the layer's primary object is consulted; layers without one add nothing.
        const auto primary = session.primary_obj_id(layer);
        if (!primary) continue;
        const auto* object = session.objects.get(*primary);
        if (!object || !*object) continue;
        for (const auto& [frame, keyframe] : (*object)->keyframes) {
            // Both ends of the range count as inside, and a keyframe with an empty prompt is no
            // prompt.
            if (frame < start || frame > end || !keyframe || keyframe->prompt.is_empty()) continue;
            prompted.insert(frame);
        }
        if (prompted.size() > 1) return false;
    }
    return prompted.size() == 1 && *prompted.begin() == start;
}

// Decides whether several seed masks can go into one tracker state. That needs the switch on, at
// least two seeds, each readable, and no two overlapping.
bool marks_share_memory(const std::vector<std::pair<std::int64_t, std::string>>& seeds) {
    if (!payload_bool::env_switch(std::string(MARKS_SHARED_MEMORY_ENV), false)) return false;
    if (seeds.size() < 2) return false;
    std::vector<cv::Mat> masks;
    for (const auto& [id, path] : seeds) {
        const cv::Mat m = frame_io::read_cv_image(path, cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
        if (m.empty()) return false;
        // Makes the mask binary before the comparison: 128 and up count as covered, so faint edge
        // pixels do not make neighbours overlap.
        masks.push_back(m > 127);
    }
    // Compares each pair once, so four seeds take at most six comparisons, and the first overlap
    // settles it.
    for (std::size_t i = 0; i < masks.size(); ++i)
        for (std::size_t j = i + 1; j < masks.size(); ++j)
            if (sam3_batch_planner::masks_overlap(masks[i], masks[j])) {
                log().info("carry frame masks: seeds overlap; one tracker state each");
                return false;
            }
    return true;
}

}  // namespace detail

}  // namespace tsy::masktrack
