// What a track keeps when it stops short (the partial save) and what an earlier run that
// never finished left in the in-flight folder (the salvage); the lock that tells a live
// run's folder from a dead one's.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backend/base/clip/names.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/publish_fence.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/track_record.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack {

using detail::log;

namespace {

// Reads errno, so it has to be called before any other call that may overwrite it.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Counts by file name alone, without opening a mask. The iterator throws on a folder that does not
// exist, so the caller checks for the folder first.
std::int64_t count_layer_masks(const fs::path& folder) {
    const std::string pattern = names::seq_glob(folder, "png");
    std::int64_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) ++n;
    }
    return n;
}

// Stamps what a salvage or a partial save published with the keys of the run that made
// it; a run that noted none leaves its frames unstamped, so they count as stale and are
// made again.
void stamp_salvaged(const fs::path& masks_base_dir, const std::vector<promptbench::LayerPtr>& layers,
                    const std::map<std::int64_t, std::set<std::int64_t>>& promoted,
                    const std::map<std::int64_t, Json>& keys, std::int64_t start_frame, const track_record::OwedFrames& owed_of) {
    // Promoted frames are listed by object but recorded by layer, so each layer gathers those of
    // its own members that also have a key. With members 3 and 5, frames {10, 11} for 3 and {10}
    // for 5, and a key for 3 alone, the layer records only 3 with {10, 11}.
    for (const auto& layer : layers) {
        track_record::ObjectFrames published;
        for (std::int64_t oid : layer->member_obj_ids) {
            auto frames = promoted.find(oid);
            if (frames != promoted.end() && keys.count(oid)) published[oid] = frames->second;
        }
        if (published.empty()) continue;
        try {
            // keys.at cannot throw for an object in published, since only objects found in keys
            // were put there.
            track_record::record_walked(masks_base_dir / names::name("layer", layer->object_id), published,
                                        {.keys_for = [&keys](std::int64_t oid) { return keys.at(oid); },
                                         .start_frame = start_frame,
                                         .owed = owed_of ? owed_of(layer->object_id, published, {})
                                                         : track_record::ObjectFrames{}});
        } catch (const std::system_error& e) {
            // The masks are already in place at this point, so a record that cannot be written
            // costs a repeated walk and not the salvage; the loop goes on with the next layer.
            log().warning("track record for layer %d not stamped after the salvage; its frames will be walked "
                          "again: %s",
                          layer->object_id, e.what());
        }
    }
}

}  // namespace

namespace detail {

// Merges with what the file already holds, so a later call for other objects does not lose the
// earlier keys. The old entries go in first and the new ones overwrite them: a file with 1:a and
// 2:b, given 2:c, ends as 1:a and 2:c. If the old file does not read, only the new keys are
// written.
void note_inflight_keys(const fs::path& inflight_dir, const std::map<std::int64_t, Json>& keys) {
    if (keys.empty()) return;
    Json objects = Json::object();
    for (const auto& [oid, k] : inflight_keys(inflight_dir)) objects[std::to_string(oid)] = k;
    for (const auto& [oid, k] : keys) objects[std::to_string(oid)] = k;
    (void)held_folder::HeldFolder::make(inflight_dir);
    atomic_io::write_text(inflight_dir / INFLIGHT_KEYS_FILE, json::dumps(Json{{"version", 1}, {"objects", objects}}));
}

// An absent file gives an empty map without a warning, since a run may have noted no keys.
// symlink_status does not follow links, so a link under this name is not a regular file and counts
// as absent.
std::map<std::int64_t, Json> inflight_keys(const fs::path& inflight_dir) {
    std::map<std::int64_t, Json> out;
    const fs::path file = inflight_dir / INFLIGHT_KEYS_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return out;
    try {
        const Json doc = json::loads(atomic_io::read_bytes(file));
        // A document of another shape yields no keys and no warning, unlike text that fails to
        // parse or an id that is not an integer; those throw and are logged below.
        if (!doc.is_object() || !doc.contains("objects") || !doc.at("objects").is_object()) return out;
        for (const auto& [text, k] : doc.at("objects").items()) {
            const std::optional<std::int64_t> oid = values::try_int_of_text(text);
            if (!oid) throw ValueError("\"objects\" names " + values::repr(text) + ", not an instance id");
            // An entry that is not an array is skipped by itself; the other objects keep their
            // keys.
            if (k.is_array()) out[*oid] = k;
        }
    } catch (const std::exception& e) {
        log().warning("the record keys in %s do not read; the masks salvaged from there count as stale: %s",
                      file.string(), e.what());
        // Entries read before the bad one are dropped as well, so a damaged file never gives a
        // partial set of keys.
        out.clear();
    }
    return out;
}

}  // namespace detail

// --- The owner lock of an in-flight folder ----------------------------------------------------

InflightOwner::InflightOwner(const fs::path& inflight_dir) {
    (void)held_folder::HeldFolder::make(inflight_dir);
    const fs::path file = inflight_dir / INFLIGHT_OWNER_FILE;
    // The descriptor must stay open for as long as the run streams, because the lock lives exactly
    // as long as its open file description.
    fd_ = held_folder::open_lock_file(file);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Taken before close, which may change errno and hide why the lock was refused.
        const std::error_code ec = last_error();
        ::close(fd_);
        // The destructor does not run when a constructor throws, so the descriptor is closed here
        // by hand.
        fd_ = -1;
        throw fs::filesystem_error("the in-flight folder is held by another job", file, ec);
    }
}

// The lock file stays on disk; whether a run is alive is told by the lock and not by the file's
// presence. The system also lets the lock go when a process dies, which is how a crashed run's
// folder becomes open to salvage.
InflightOwner::~InflightOwner() {
    if (fd_ >= 0) ::close(fd_);  // closing the description lets the lock go
}

// Finds out by trying to take the lock: success means nobody held it, and the close below gives it
// up again at once. flock locks belong to the open file description, so a folder held by an
// InflightOwner in this same process also reads as alive.
bool inflight_owner_alive(const fs::path& inflight_dir) {
    // Reached through the folder as the job holds it; a FIFO or a device planted at the
    // lock's name is refused at once, naming it, rather than waited on.
    const int fd = held_folder::open_lock_file_if_there(inflight_dir / INFLIGHT_OWNER_FILE);
    if (fd < 0) return false;  // no owner file: a folder of a run that never took the lock
    bool held = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Only a refusal because another description holds the lock counts as alive; a different
        // flock error ends the loop with held still false.
        held = errno == EWOULDBLOCK;
        break;
    }
    ::close(fd);
    return held;
}

// --- Partial save and salvage -------------------------------------------------------------------

std::int64_t SegmentationMixin::_save_partial_track_masks(const fs::path& masks_base_dir,
                                                          const std::vector<promptbench::LayerPtr>& visible_layers,
                                                          promptbench::Promptbench& session,
                                                          const SavePartialOptions& options) {
    // Picks only the wording of the status and of the closing warning; a memory stop and a
    // cancellation are saved by the same steps.
    const bool stopped_short = session._partial_track_stop && values::truthy(*session._partial_track_stop);
    progress::ProgressContext* ctx = options.ctx;
    // A run whose hold on the project another host took over while it stood still (its
    // host frozen past the lease) keeps nothing: what stands in the layer folders now is
    // the new holder's work, and this run's in-flight masks are older than it.
    // The layers are judged where they are published: the project's folder, of which
    // masks_base_dir may be a local working copy.
    const fs::path& published = options.server_masks.empty() ? masks_base_dir : options.server_masks;
    if (const std::optional<std::string> why = publish_fence::lost(published)) {
        log().warning("Cancelled track: %s -- nothing of it is kept; %s stays as the run that took it over left it",
                      *why, published.string());
        return 0;
    }
    if (ctx)
        ctx->status(std::string(stopped_short ? progress_texts::CATCHING_BREATH : progress_texts::KEEPING_TRACKED));
    // Filled by the organise step with the frames it promoted for each object, then read by the
    // stamping below, so the stamps must come after it.
    std::map<std::int64_t, std::set<std::int64_t>> promoted;
    const auto [organised, composites] = _organize_and_union_masks(masks_base_dir, visible_layers,
                                                                   {.start_frame = options.start_frame,
                                                                    .ctx = ctx,
                                                                    .report_progress = false,
                                                                    .flat_dir = options.flat_dir,
                                                                    .verify_decodable = true,
                                                                    .promoted = &promoted});
    // Asks for keys only for objects that had frames promoted. Without a callback nothing is
    // stamped, and the kept frames count as stale for a later run.
    if (options.stamp_keys_for) {
        std::map<std::int64_t, Json> keys;
        for (const auto& [oid, frames] : promoted) keys[oid] = options.stamp_keys_for(oid);
        stamp_salvaged(masks_base_dir, visible_layers, promoted, keys, options.start_frame, options.owed_of);
    }
    // An empty run id is passed on as a null value instead of an empty string. The manifests are
    // marked incomplete because the track ended before its range did.
    _write_support_manifests(masks_base_dir, visible_layers,
                             promptbench::normalize_run_id(session.run_id.empty() ? Json() : Json(session.run_id)),
                             /*complete=*/false);
    // Counts everything that stands in the visible layers' folders, masks of earlier runs
    // included. A folder that held 40 masks and gained 5 under new names counts 45, and that is
    // the number shown to the user and returned.
    std::int64_t kept = 0;
    for (const auto& layer : visible_layers) {
        const fs::path folder = masks_base_dir / names::name("layer", layer->object_id);
        std::error_code ec;
        if (fs::is_directory(folder, ec)) kept += count_layer_masks(folder);
    }
    const std::int64_t staged = _stage_resume_checkpoints({.session = &session,
                                                           .visible_layers = visible_layers,
                                                           .streamed_frames_by_layer = options.streamed_frames_by_layer,
                                                           .track_direction = options.track_direction,
                                                           .local_masks = masks_base_dir,
                                                           .filename_start_frame = options.start_frame,
                                                           .local_prompts_root = options.local_prompts_root,
                                                           .server_prompts_root = options.server_prompts_root});
    // Adds up frames per layer, so a frame streamed for two layers counts twice: 10 in one and 7
    // in the other make 17. The sum only feeds the maximum below; an earlier count of 20 would
    // stay if no other figure exceeds it.
    std::int64_t streamed = 0;
    for (const auto& [layer_id, frames] : options.streamed_frames_by_layer) streamed += static_cast<std::int64_t>(frames.size());
    // Several saves in one session keep the largest count.
    session._partial_track_masks_saved =
        std::max({session._partial_track_masks_saved, streamed, kept, organised, composites});
    if (options.resolver) options.resolver->sync(options.server_masks);
    log().info("Cancelled track: kept %d layer mask(s) (organised %d obj-files, %d composite(s)); staged %d resume "
               "checkpoint(s); layers left untracked so the range can be finished",
               kept, organised, composites, staged);
    // The names must match the placeholders in both texts. Here "keys" is the number of staged
    // resume checkpoints, unrelated to the record keys used for stamping.
    const Json fields = {{"frames", kept}, {"keys", staged}};
    const std::string text =
        stopped_short
            ? tsy_text::tr("Paused before GPU OOM \u2014 kept {frames} tracked frame(s), created {keys} resume key(s).",
                           "OOM: out of memory. A resume key is a keyframe a later Track continues from.", fields)
            : tsy_text::tr("Cancelled \u2014 kept {frames} tracked frame(s), created {keys} resume key(s).",
                           "A resume key is a keyframe a later Track continues from.", fields);
    if (ctx) ctx->warn(text);
    return kept;
}

// Treats each subfolder of the in-flight folder as one run, and publishes and stamps it before
// turning to the next. Returns 0 when there is no in-flight folder.
std::int64_t SegmentationMixin::_salvage_inflight_masks(const fs::path& masks_base_dir,
                                                        const std::vector<promptbench::LayerPtr>& layers,
                                                        std::int64_t start_frame,
                                                        const track_record::OwedFrames& owed_of) {
    const fs::path inflight = masks_base_dir / INFLIGHT_SUBDIR;
    std::error_code ec;
    if (!fs::is_directory(inflight, ec)) return 0;
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(inflight))
        if (entry.is_directory()) runs.push_back(entry.path());
    // Directory iteration has no fixed order, so sorting makes every salvage go through the runs
    // in the same one. It is text order: run_10 comes before run_9.
    std::sort(runs.begin(), runs.end());
    std::int64_t total = 0;
    for (const fs::path& run : runs) {
        // A job that holds its folder's lock is streaming into it right now.
        if (inflight_owner_alive(run)) {
            log().info("SAM3 salvage: %s belongs to a running job; left alone", run.filename().string());
            continue;
        }
        // Fresh for each run, because the keys read below belong to that run alone; a map shared
        // by all runs would stamp one run's frames with another's keys.
        std::map<std::int64_t, std::set<std::int64_t>> promoted;
        const auto [organised, composites] = _organize_and_union_masks(masks_base_dir, layers,
                                                                       {.start_frame = start_frame,
                                                                        .report_progress = false,
                                                                        .flat_dir = run,
                                                                        .verify_decodable = true,
                                                                        .promoted = &promoted});
        stamp_salvaged(masks_base_dir, layers, promoted, detail::inflight_keys(run), start_frame, owed_of);
        if (organised != 0 || composites != 0)
            log().info("SAM3 salvage: %s left %d mask(s) from a run that never finished; published %d layer "
                       "composite(s)",
                       run.filename().string(), organised, composites);
        // Only composites count towards the result: a run that left member masks but no composite
        // is logged and adds 0.
        total += composites;
    }
    return total;
}

}  // namespace tsy::masktrack
