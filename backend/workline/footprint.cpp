/*
 * Works out what a GPU job touches (its clip, layers and mask stores), to tell whether two jobs do
 * the same work and whether a job stands in the way of a change to given layers. JobView gives
 * live jobs and stored records one face, and the readers turn loosely typed JSON parameters into
 * sets that the comparisons intersect. A job whose layers cannot be read has no layer set, which
 * the comparisons take as "could be any layer" and answer with a match. The functions change no
 * shared state.
 */
#include "backend/workline/footprint.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "backend/shotdirs/tree.h"

namespace tsy::workline {
namespace {

// Static, so that the reference handed out by params_of stays valid after the call.
const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

// True also for a key whose value is null. job_layer_ids needs this difference: a null means the
// layers are unknown, while a key that is absent is passed over.
bool has_param(const Json& params, std::string_view key) {
    return params.is_object() && params.contains(std::string(key));
}

// Lists are collections; any other value stands for itself, so a text is one id or one
// uid, never a sequence of characters.
std::vector<Json> as_collection(const Json& value) {
    if (value.is_array()) return std::vector<Json>(value.begin(), value.end());
    return {value};
}

// The parameters when the job has a non-empty map of them, else an empty map.
const Json& params_of(const JobView& job) {
    const Json& p = job.params();
    return p.is_object() && !p.empty() ? p : empty_object();
}

// str() of a value, an empty text for a false-like one.
std::string text_form(const Json& value) { return values::truthy(value) ? values::str(value) : std::string(); }

// Brings store names to one form for comparison: "/alpha/Hard/" has its first other character at 1
// and its last at 10, which gives the 10 characters "alpha/Hard". A text of slashes alone becomes
// empty.
std::string normalise_store(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const auto first = path.find_first_not_of('/');
    if (first == std::string::npos) return "";
    const auto last = path.find_last_not_of('/');
    return path.substr(first, last - first + 1);
}

// Walks the first set and looks up in the second. An empty set on either side gives false.
template <class A, class B>
bool intersects(const A& a, const B& b) {
    for (const auto& x : a)
        if (b.count(x)) return true;
    return false;
}

}  // namespace

const JobRecord UNREADABLE_QUEUE{};

// The view keeps pointers to the clip name and parameters, so the job must outlive it. Building
// one from a shared pointer does not keep the job alive.
JobView::JobView(const GPUJob& job) : kind_(job.job_type), clip_(&job.clip_name), params_(&job.params) {}
JobView::JobView(const std::shared_ptr<GPUJob>& job) : JobView(*job) {}
// A record without a clip gives a null pointer, which the comparisons treat as different from an
// empty name.
JobView::JobView(const JobRecord& record)
    : kind_(record.job_type),
      clip_(record.clip_name ? &*record.clip_name : nullptr),
      params_(&record.params) {}

namespace detail {

// Null, lists and maps are turned away by type; the other values go to try_int, which may still
// find no whole number in them.
std::optional<std::int64_t> read_layer_id(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
        case Json::value_t::string: return values::try_int(value);
        default: return std::nullopt;
    }
}

bool same_work(const JobView& a, const JobView& b) {
    const std::string* clip_a = a.clip_name();
    const std::string* clip_b = b.clip_name();
    // Two jobs without a clip agree on this point; a job with a clip and one without do not.
    if ((clip_a == nullptr) != (clip_b == nullptr) || (clip_a && *clip_a != *clip_b)) return false;
    if (a.job_type() != b.job_type()) return false;

    const Json range_a = json_fields::get(a.params(), "_matte_regenerate_frames");
    const Json range_b = json_fields::get(b.params(), "_matte_regenerate_frames");
    // Frames can separate the jobs only when both name a range. If one does not, the decision is
    // left to the layers.
    if (values::truthy(range_a) && values::truthy(range_b)) {
        auto ends = [](const Json& range) {
            // A malformed range raises, so a caller has to expect an exception here and not an
            // answer.
            if (!range.is_array() || range.size() != 2)
                throw ValueError("_matte_regenerate_frames must be a pair of frame numbers, not " +
                                 values::repr(range));
            return std::pair<std::int64_t, std::int64_t>(values::to_int(range[0]), values::to_int(range[1]));
        };
        const auto [a0, a1] = ends(range_a);
        const auto [b0, b1] = ends(range_b);
        // Both ends belong to the range: 10-20 and 20-30 share frame 20 and overlap, while 10-20
        // and 21-30 are apart because 20 < 21.
        if (a1 < b0 || b1 < a0) return false;
    }

    const std::optional<LayerIdSet> layers_a = job_layer_ids(a);
    const std::optional<LayerIdSet> layers_b = job_layer_ids(b);
    // Unknown layers on either side could be the same ones, so the jobs count as the same work.
    if (!layers_a || !layers_b) return true;
    return intersects(*layers_a, *layers_b);
}

bool same_preview_target(const JobView& candidate, const JobView& submitted) {
    if (candidate.job_type() != submitted.job_type()) return false;
    const Json submitted_key = json_fields::get(submitted.params(), "_preview_key");
    const Json candidate_key = json_fields::get(candidate.params(), "_preview_key");
    // If either job lacks a key, the clips decide, and two jobs without a clip match. With both
    // keys present, only the keys count and the clips are not compared.
    if (submitted_key.is_null() || candidate_key.is_null()) {
        const std::string* a = candidate.clip_name();
        const std::string* b = submitted.clip_name();
        return (a == nullptr && b == nullptr) || (a && b && *a == *b);
    }
    return candidate_key == submitted_key;
}

}  // namespace detail

std::vector<std::int64_t> named_layer_ids(const Json& params) {
    Json chosen = json_fields::get(params, "layer_ids");
    std::vector<Json> entries;
    // A false-like list gives way to the single layer_id, so the two are never merged.
    if (values::truthy(chosen)) {
        entries = as_collection(chosen);
    } else {
        const Json single = json_fields::get(params, "layer_id");
        if (!single.is_null()) entries.push_back(single);
    }
    std::vector<std::int64_t> out;
    for (const Json& entry : entries) {
        // Entries that cannot be read are skipped and repeats dropped, with the first order kept:
        // [3, null, 1, 3] gives [3, 1]. job_layer_ids is stricter and gives up on the whole job at
        // one such entry.
        if (entry.is_null()) continue;
        const std::optional<std::int64_t> id = detail::read_layer_id(entry);
        if (!id) continue;
        if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    }
    return out;
}

// Collects the ids from all the layer keys. No value means the layers are unknown; an empty set,
// as from an empty list, means the job names no layer and so intersects nothing.
std::optional<LayerIdSet> job_layer_ids(const JobView& job) {
    const Json& params = params_of(job);
    bool named = false;
    LayerIdSet ids;
    for (std::string_view key : LAYER_PARAM_KEYS) {
        if (!has_param(params, key)) continue;
        const Json& v = params.at(std::string(key));
        if (v.is_null()) return std::nullopt;
        named = true;
        for (const Json& entry : as_collection(v)) {
            const std::optional<std::int64_t> id = detail::read_layer_id(entry);
            // Leaving out an unreadable entry would make the set look complete and could hide a
            // clash, so the whole answer becomes unknown.
            if (!id) return std::nullopt;
            ids.insert(*id);
        }
    }
    if (!named) return std::nullopt;
    return ids;
}

LayerUidSet job_layer_uids(const JobView& job) {
    const Json& params = params_of(job);
    LayerUidSet uids;
    for (std::string_view key : LAYER_UID_PARAM_KEYS) {
        const Json v = json_fields::get(params, key);
        if (!values::truthy(v)) continue;
        for (const Json& entry : as_collection(v)) {
            // Trimmed and lower-cased, as job_targets_layers does with the uids it is asked about,
            // so spelling differences do not prevent a match.
            std::string uid = values::strip_lower(text_form(entry));
            if (!uid.empty()) uids.insert(std::move(uid));
        }
    }
    return uids;
}

StoreSet all_partial_stores() {
    return {shotdirs::sam_subdir(), shotdirs::sam_raw_subdir(), shotdirs::sam_preview_subdir(),
            shotdirs::sam_thumbnails_subdir()};
}

// An empty list states that a kind writes none of these stores. A kind left out is treated by
// job_writes_stores as writing all of them, so a new kind blocks until it is entered here.
std::map<JobType, std::vector<std::string>> partial_store_map() {
    const std::vector<std::string> track = {shotdirs::sam_subdir(), shotdirs::sam_raw_subdir()};
    return {
        {JobType::SAM3_TRACK, track},
        {JobType::SEG_TRACK, track},
        {JobType::SEG_PREVIEW, {shotdirs::sam_preview_subdir()}},
        {JobType::VURO_VARED_ALPHA, {}},
        {JobType::MEMATTE_ALPHA, {}},
        {JobType::VIDEO_EXTRACT, {}},
        {JobType::EXPORT, {}},
        {JobType::VOID_CLEANUP, {}},
        {JobType::EDGE_EXTEND, {}},
        {JobType::MATTE_REVIEW, {}},
        {JobType::DIRAREVOVUZ, {}},
    };
}

StoreSet job_writes_stores(const JobView& job) noexcept {
    try {
        // The job type can also hold something other than a JobType; that gives a null pointer and
        // leads to the answer with all stores.
        const auto* kind = std::get_if<JobType>(&job.job_type());
        if (kind) {
            const auto map = partial_store_map();
            auto it = map.find(*kind);
            if (it != map.end()) return StoreSet(it->second.begin(), it->second.end());
        }
    } catch (...) {
        // Fall through to the answer that blocks a partial delete.
    }
    try {
        return all_partial_stores();
    } catch (...) {
        // Written out as literals because asking for the names has just failed, and the function
        // must not throw.
        return {"alpha/Hard", "alpha/Hard/_raw", "alpha/Hard/.preview", "alpha/Hard/.thumbnails"};
    }
}

// Answers false only when the stores, the clip or the layer ids show that the job is not
// concerned. The checks run in that order, and a doubt about layers ends in true.
bool job_targets_layers(const JobView& job, const Json& layer_ids, const TargetsLayersOptions& options) {
    if (options.stores) {
        StoreSet asked;
        for (const std::string& s : *options.stores) asked.insert(normalise_store(s));
        if (!intersects(job_writes_stores(job), asked)) return false;
    }

    // The clip rules a job out only when both sides name one; a job without a clip goes on to the
    // layer checks.
    if (options.clip_name && job.clip_name()) {
        if (*job.clip_name() != *options.clip_name) return false;
    }

    LayerUidSet asked_uids;
    for (const std::string& uid : options.layer_uids) {
        if (uid.empty()) continue;
        std::string u = values::strip_lower(uid);
        asked_uids.insert(std::move(u));
    }
    // A shared uid is enough for a match, but the lack of one proves nothing, so the ids are still
    // compared.
    if (!asked_uids.empty() && intersects(asked_uids, job_layer_uids(job))) return true;

    const std::optional<LayerIdSet> job_ids = job_layer_ids(job);
    if (!job_ids) return true;

    // Anything but a list cannot be compared with the job's ids, and neither can a list with an
    // unreadable entry, so both count as a match.
    if (!layer_ids.is_array()) return true;
    LayerIdSet asked;
    for (const Json& entry : layer_ids) {
        const std::optional<std::int64_t> id = detail::read_layer_id(entry);
        if (!id) return true;
        asked.insert(*id);
    }
    // A job on layers 1 and 2 is hit by [2, 5] but not by [5]; an empty list hits no job whose
    // layers are known.
    return intersects(*job_ids, asked);
}

DedupKey dedup_key_of(const JobView& job) {
    DedupKey key;
    if (job.clip_name()) key.clip_name = *job.clip_name();
    key.job_type = job.job_type();
    const auto* kind = std::get_if<JobType>(&job.job_type());
    // Exports leave the layers unset, so two exports of one clip get the same key even if their
    // layers differ.
    if (!(kind && *kind == JobType::EXPORT)) key.layers = job_layer_ids(job);
    return key;
}

}  // namespace tsy::workline
