// The removals of the layer output inventory: one engine output, one cleanup run, a layer's
// review output. Each decides what goes, checks it, and hands one plan to the deletion module.
#include <algorithm>
#include <filesystem>

#include "backend/base/clip/cleanup_takes.h"
#include "backend/base/clip/export_versioning.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/matte_review_paths.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/values.h"
#include "backend/passwrite/passwrite.h"
#include "backend/shotdirs/shotdirs.h"

namespace fs = std::filesystem;

namespace tsy::passwrite {
namespace {

namespace review_paths = matte_review::paths;

// Built on the first call and shared from then on. The tests capture messages under this same
// logger name, so changing it would leave their captures empty.
logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.passwrite");
    return logger;
}

using fs_util::exists_no_follow;
using fs_util::is_dir;

// Absolute form for comparing paths as text. It folds "." and ".." by spelling alone and does not
// resolve links. A trailing slash leaves an empty filename after normalising, so "/clip/layer_3/"
// is cut back to "/clip/layer_3". The has_relative_path test keeps a bare root such as "/" as it
// is.
fs::path abs_normal(const fs::path& p) {
    fs::path n = fs::absolute(p).lexically_normal();
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    return n;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

// A record passed by the caller wins outright and the uid argument is then ignored. Without one,
// the layer is known by its number, plus a uid if the caller found one.
deletion::LayerFootprint footprint_for(const deletion::LayerFootprint* layer, std::int64_t object_id,
                                       std::string uid = {}) {
    if (layer) return *layer;
    return deletion::LayerFootprint{.object_id = object_id, .artifact_uid = std::move(uid)};
}

// An unset trash_root and an empty one mean the same: use the trash that belongs to the clip.
fs::path trash_for(const RemovalOptions& options, const fs::path& clip_root) {
    if (options.trash_root && !options.trash_root->empty()) return *options.trash_root;
    return deletion::trash_root_for("layer", clip_root);
}

// The one way from this code into the deletion module, so the three removals share the same trash
// choice, job list and outright setting.
deletion::DeletionReport apply_plan(const deletion::DeletionPlan& plan, deletion::Jobs jobs,
                                    const RemovalOptions& options, const fs::path& clip_root) {
    return deletion::apply(plan, jobs, {.clip_name = options.clip_name, .trash_root = trash_for(options, clip_root),
                                        .outright = options.outright});
}

}  // namespace

// The empty test looks at the raw string, before trimming, so a uid of blanks alone is entered as
// "". For example {"  ABC123 ", "abc123", "", "   "} becomes {"", "abc123"}.
std::set<std::string> live_uid_set(const std::vector<std::string>& live_uids) {
    std::set<std::string> out;
    for (const auto& uid : live_uids) {
        if (uid.empty()) continue;
        out.insert(values::strip_lower(uid));
    }
    return out;
}

std::pair<bool, std::string> _output_target_allowed(const fs::path& clip_root, const fs::path& target,
                                                    const deletion::LayerFootprint& footprint,
                                                    const std::set<std::string>& live_uids) {
    // Both sides are normalised first so that the relative path does not depend on how the caller
    // spelled them. Backslashes become slashes because the container names are written with
    // slashes, as in "alpha/Soft".
    std::string rel = abs_normal(target).lexically_relative(abs_normal(clip_root)).string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const auto container = shotdirs::classify(rel);
    // The optional has to outlive this call, since owns receives a pointer into it. A path in no
    // declared container passes a null pointer, which owns answers with a refusal and its reason.
    auto answer = deletion::owns(target, {.clip_root = clip_root,
                                          .target = footprint,
                                          .live_uids = live_uids,
                                          .live_obj_ids = {},
                                          .container = container ? &*container : nullptr});
    return {answer.first, answer.second};
}

bool delete_layer_output(const fs::path& clip_root, std::int64_t object_id, std::string_view dir_name,
                         const std::vector<std::string>& live_uids, deletion::Jobs jobs,
                         const RemovalOptions& options) {
    // The review row must branch off before the name check below: ".review_fix" is not among the
    // deletable output folders, so it would be refused as unknown. What it stands for is a set of
    // artefacts, not one engine folder.
    if (dir_name == REVIEW_FIX_SOURCE) return delete_review_output(clip_root, object_id, live_uids, jobs, options);
    // The name has to match an entry exactly, and this happens before a path is built from it.
    // "../alpha/Soft" and "alpha/Soft/.." therefore stop here, although the second would lead to a
    // real folder.
    if (!detail::DELETABLE_OUTPUT_DIRS().count(std::string(dir_name))) {
        log().warning("delete_layer_output: refusing unknown dir_name %s", values::repr(std::string(dir_name)));
        return false;
    }
    const fs::path target = clip_root / std::string(dir_name) / names::name("layer", object_id);
    // An output that is not there is an ordinary answer, so it returns false without a warning.
    if (!is_dir(target)) return false;

    const auto footprint = footprint_for(options.layer, object_id);
    const auto live = live_uid_set(live_uids);
    auto [allowed, reason] = _output_target_allowed(clip_root, target, footprint, live);
    if (!allowed) {
        log().warning("delete_layer_output: refusing %s -- %s", target.string(), reason);
        return false;
    }
    // One item for the whole layer folder. Its container, class and owner number travel with it
    // and must describe the same path that was checked above.
    deletion::DeletionPlan plan{.scope = "layer",
                                .policy = std::string(deletion::POLICY_OUTPUT),
                                .root = clip_root,
                                .layers = {footprint},
                                .paths = {deletion::DeletionItem{.path = target,
                                                                 .container = std::string(dir_name),
                                                                 .cls = std::string(shotdirs::LAYER_KEYED),
                                                                 .owner_id = object_id,
                                                                 .proof = "resolved by delete_layer_output"}}};
    const auto report = apply_plan(plan, jobs, options, clip_root);
    if (!report.blocked_by_job.empty()) {
        log().warning("delete_layer_output: refused, %s is running", joined(report.blocked_by_job));
        return false;
    }
    if (report.deferred)
        log().info("delete_layer_output: %s was in use and is being removed in the background", target.string());
    // The report alone is not enough: the folder must also be gone from its place. A deferred
    // removal counts as done once that is so, and a report of removed with the folder still there
    // gives false.
    return (report.removed || report.deferred) && !exists_no_follow(target);
}

// Accepts just the shape cleanup/<name>/<layer tag>/<version tag> under the clip. The checks go
// from the resolved path to its shape, the disk, the container and links, and the first that fails
// decides which warning is logged, if any.
bool delete_cleanup_run(const fs::path& clip_root, const fs::path& run_dir, deletion::Jobs jobs,
                        const RemovalOptions& options) {
    fs::path rel;
    try {
        // Both sides are resolved on disk, so a clip root reached through a link still compares as
        // the parent of its runs. The weak form accepts a tail that does not exist yet, which
        // leaves a missing run to the quiet is_dir test below.
        const fs::path root = fs::weakly_canonical(fs::absolute(clip_root));
        const fs::path run = fs::weakly_canonical(fs::absolute(run_dir));
        rel = run.lexically_relative(root);
    } catch (const fs::filesystem_error&) {
        // A path that cannot be resolved is treated like one outside the clip.
        rel.clear();
    }
    // The empty test has to come first, because begin() of an empty path must not be read. "." is
    // the clip root itself, and a leading ".." means the resolved run lies elsewhere, for instance
    // behind a link.
    if (rel.empty() || rel == "." || *rel.begin() == "..") {
        log().warning("delete_cleanup_run: %s is not under %s", run_dir.string(), clip_root.string());
        return false;
    }
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        if (!part.empty()) parts.push_back(part.string());
    }
    // The count is tested before the parts are indexed. cleanup/Cleanup/layer_3/v001 gives four
    // parts and passes. Stopping at layer_3 gives three and v001/frames gives five, so both are
    // refused, while "draft" in the last place fails the version tag.
    if (parts.size() != 4 || parts[0] != shotdirs::CLEANUP || !names::parse_tag(parts[2], "layer") ||
        !export_versioning::parse_version_tag(parts[3])) {
        log().warning("delete_cleanup_run: refusing a path that is not a run: %s", run_dir.string());
        return false;
    }
    if (!is_dir(run_dir)) return false;

    const std::string container_name = parts[0] + "/" + parts[1];
    // The tag can be dereferenced here because the shape check above already parsed it.
    const std::int64_t object_id = *names::parse_tag(parts[2], "layer");
    const auto container = shotdirs::classify(container_name + "/" + parts[2]);
    // Looking like a run is not enough. The container must be declared as run-keyed, and must be
    // exactly the two-part folder named in the path, not one above or below it.
    if (!container || container->cls != shotdirs::RUN_KEYED || container->rel != container_name) {
        log().warning("delete_cleanup_run: refusing %s -- not in a run-keyed container", run_dir.string());
        return false;
    }

    deletion::LayerFootprint footprint;
    if (options.layer) {
        footprint = *options.layer;
    } else {
        std::string uid;
        // Without a caller's record, the run's own params.json may say which layer it was made
        // for. A missing manifest, a missing key or an empty value leaves the uid empty, and the
        // layer number alone identifies the owner. The run is still removable then.
        if (auto record = cleanup_takes::_read_manifest(run_dir, {.name = "params.json"})) {
            auto it = record->find("layer_uid");
            if (it != record->end() && values::truthy(*it)) uid = values::str(*it);
        }
        footprint = footprint_for(nullptr, object_id, uid);
    }

    // This looks at run_dir as it was passed, since the shape checks above saw the resolved path.
    // A v003 that links to v001 in the same clip resolves to a valid run and passes them, so it
    // has to be caught here.
    if (deletion::is_reparse_point(run_dir) || deletion::_crosses_link(clip_root, run_dir)) {
        log().warning("delete_cleanup_run: refusing %s -- %s", run_dir.string(), std::string(deletion::KEPT_REPARSE));
        return false;
    }

    deletion::DeletionPlan plan{.scope = "layer",
                                .policy = std::string(deletion::POLICY_OUTPUT),
                                .root = clip_root,
                                .layers = {footprint},
                                .paths = {deletion::DeletionItem{.path = run_dir,
                                                                 .container = container_name,
                                                                 .cls = std::string(shotdirs::RUN_KEYED),
                                                                 .owner_id = object_id,
                                                                 .proof = "resolved by delete_cleanup_run"}}};
    const auto report = apply_plan(plan, jobs, options, clip_root);
    if (!report.blocked_by_job.empty()) {
        log().warning("delete_cleanup_run: refused, %s is running", joined(report.blocked_by_job));
        return false;
    }
    if (report.deferred)
        log().info("delete_cleanup_run: %s was in use and is being removed in the background", run_dir.string());
    return (report.removed || report.deferred) && !exists_no_follow(run_dir);
}

// Clears review artefacts out of the layer's folders and leaves the folders themselves, with any
// engine frames, in place. Folders are gathered, checked one by one and merged into one plan. A
// folder that fails a check is skipped with a warning and does not stop the others.
bool delete_review_output(const fs::path& clip_root, std::int64_t object_id, const std::vector<std::string>& live_uids,
                          deletion::Jobs jobs, const RemovalOptions& options) {
    // The review's owner changes it only under its lock: no publish swaps a repair in, nor
    // puts a previous one back, between what is planned here and what is removed.
    review_paths::ReviewLock lock(clip_root, object_id);
    std::vector<fs::path> candidates = review_paths::owned_review_dirs(clip_root, object_id, detail::artifact_uid_of(options.layer));
    // The layer's own review folder is added last, so its items come at the end of the plan. It
    // may already be in the list, which the set below allows for.
    if (auto own = review_paths::review_layer_dir(clip_root, object_id)) candidates.push_back(*own);

    std::vector<fs::path> taken;
    std::set<std::string> seen;
    for (const auto& candidate : candidates) {
        if (candidate.empty() || !is_dir(candidate)) continue;
        // Compared by normalised text, so two spellings of one folder are planned once.
        if (!seen.insert(abs_normal(candidate).string()).second) continue;
        taken.push_back(candidate);
    }
    if (taken.empty()) return false;

    const auto footprint = footprint_for(options.layer, object_id);
    const auto live = live_uid_set(live_uids);
    // Just these names and the leftover stage folders are removed. Engine frames in the same
    // folder match none of them and stay.
    const std::string artefacts[] = {std::string(shotdirs::REVIEW_FIX), std::string(review_paths::RECOVER_DIR_NAME),
                                     std::string(review_paths::SOFT_EXPORT_DIR_NAME),
                                     std::string(review_paths::SIDECAR_NAME),
                                     // a publish cut off after its swap: the review it replaced,
                                     // which the next scan would otherwise put back
                                     std::string(review_paths::PREVIOUS_FIX_NAME)};

    std::vector<fs::path> cleared;
    std::vector<deletion::DeletionItem> items;
    for (const auto& folder : taken) {
        std::vector<fs::path> targets;
        for (const auto& name : artefacts) {
            if (exists_no_follow(folder / name)) targets.push_back(folder / name);
        }
        for (const auto& stage : review_paths::leftover_stage_dirs(folder)) targets.push_back(stage);
        // Comes before the ownership checks, so a folder with nothing to clear gives no warning
        // even if it belongs to another layer.
        if (targets.empty()) continue;

        // A folder name with no layer tag parses to an empty optional, which is unequal to every
        // number, so it is refused as well.
        if (names::parse_tag(folder.filename().string(), "layer") != object_id) {
            log().warning("delete_review_output: %s does not name layer %d", folder.string(), object_id);
            continue;
        }
        // The owner decides the container: the review folder has its own, an engine run uses that
        // engine's alpha folder, and an empty owner means the folder is neither.
        const std::string engine = review_paths::fix_dir_owner(folder, clip_root).second;
        std::string container;
        if (engine == shotdirs::REVIEW) {
            container = shotdirs::review_subdir();
        } else if (!engine.empty()) {
            container = shotdirs::alpha_subdir(engine);
        } else {
            log().warning("delete_review_output: %s is neither a review folder nor an engine run", folder.string());
            continue;
        }
        // Asked once for the folder, and the answer covers the artefacts inside it.
        auto [allowed, reason] = _output_target_allowed(clip_root, folder, footprint, live);
        if (!allowed) {
            log().warning("delete_review_output: refusing %s -- %s", folder.string(), reason);
            continue;
        }
        cleared.push_back(folder);
        for (const auto& target : targets) {
            items.push_back(deletion::DeletionItem{.path = target,
                                                   .container = container,
                                                   .cls = std::string(shotdirs::LAYER_KEYED),
                                                   .owner_id = object_id,
                                                   .proof = "review artefact under a folder delete_review_output owns"});
        }
    }
    if (items.empty()) return false;

    // A single plan for all folders, so a running job refuses the whole removal and not just part
    // of it.
    deletion::DeletionPlan plan{.scope = "layer",
                                .policy = std::string(deletion::POLICY_OUTPUT),
                                .root = clip_root,
                                .layers = {footprint},
                                .paths = std::move(items)};
    const auto report = apply_plan(plan, jobs, options, clip_root);
    if (!report.blocked_by_job.empty()) {
        log().warning("delete_review_output: refused, %s is running", joined(report.blocked_by_job));
        return false;
    }
    if (!report.removed && !report.deferred) return false;
    // Called as soon as something was removed or deferred, and before the check below, so a
    // removal that turns out to be partial is still marked as a change.
    lock.changed();
    for (const auto& folder : cleared) {
        // The disk has the last word here too: one of these names left in any cleared folder makes
        // the whole answer false.
        for (auto name : {std::string(shotdirs::REVIEW_FIX), std::string(review_paths::RECOVER_DIR_NAME),
                          std::string(review_paths::SIDECAR_NAME), std::string(review_paths::PREVIOUS_FIX_NAME)}) {
            if (exists_no_follow(folder / name)) return false;
        }
    }
    return true;
}

}  // namespace tsy::passwrite
