#pragma once
// What a job will write, read from its kind and parameters: the layers (by id and by
// uid), the clip's segmentation working folders (the partial stores) and the clip. On
// these rest the duplicate key, the same-work test by which newer work supersedes an
// older failure, the preview target rule, and the guard that a delete asks before it
// clears layers or folders that a queued or running job may still write.
//
// The answers about layers are pessimistic: a job whose parameters do not say which
// layers it writes, or say it unreadably, counts as writing every layer; a job whose kind
// is unknown counts as writing every store. Nothing here locks, logs or changes its
// arguments.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/workline/job.h"

namespace tsy::workline {

// A job kind as a record may carry it: none, a member, or a text (which never matches a
// member: "sam3_track" as text is not JobType::SAM3_TRACK).
using JobKind = std::variant<std::monostate, JobType, std::string>;

// A record shaped like a job, for work that has not been made into a GPUJob (a caller
// that asks before it builds one) and for the unreadable-queue stand-in.
struct JobRecord {
    JobKind job_type{};
    std::optional<std::string> clip_name{};
    Json params = Json::object();
};

// Stands in for a queue whose contents cannot be read: no kind, no clip, no parameters.
// It meets every partial store, every layer and every clip.
extern const JobRecord UNREADABLE_QUEUE;

// A read-only look at a GPUJob or a JobRecord; it must not outlive what it looks at.
class JobView {
public:
    JobView(const GPUJob& job);                   // NOLINT: implicit by design
    JobView(const std::shared_ptr<GPUJob>& job);  // NOLINT
    JobView(const JobRecord& record);             // NOLINT

    const JobKind& job_type() const { return kind_; }
    const std::string* clip_name() const { return clip_; }  // null: the record has none
    // The parameters; an empty object when the record has none.
    const Json& params() const { return *params_; }

private:
    JobKind kind_;
    const std::string* clip_;
    const Json* params_;
};

using LayerIdSet = std::set<std::int64_t>;
using LayerUidSet = std::set<std::string>;
using StoreSet = std::set<std::string>;

// Parameter keys that name layers by id, in the order they are read, and by uid.
inline constexpr std::string_view LAYER_PARAM_KEYS[] = {"layer_ids", "layer_id", "selected_layer_ids"};
inline constexpr std::string_view LAYER_UID_PARAM_KEYS[] = {"_matte_output_layer_uids"};

// The layer ids that the parameters list for the job to work on ("layer_ids", else
// "layer_id"), first-named order, no repeats; values that cannot be read are skipped. A
// single value under "layer_ids" is one id. "selected_layer_ids" is not read here.
std::vector<std::int64_t> named_layer_ids(const Json& params);

// The layer ids the job writes; none when it could write any layer (no layer key, a null
// value, or a value that cannot be read as a layer id).
std::optional<LayerIdSet> job_layer_ids(const JobView& job);

// The layer uids (lower case, trimmed) the job writes; empty when the parameters name none.
LayerUidSet job_layer_uids(const JobView& job);

// The four partial stores, and the stores each listed kind writes (in order). A kind
// without an entry (PREPARE_ACCELERATION) may write all four.
StoreSet all_partial_stores();
std::map<JobType, std::vector<std::string>> partial_store_map();

// The stores the job's kind writes; all four when the kind has no entry (none, a text,
// PREPARE_ACCELERATION) or anything in the lookup fails. Never raises.
StoreSet job_writes_stores(const JobView& job) noexcept;

struct TargetsLayersOptions {
    std::vector<std::string> layer_uids{};
    std::optional<std::string> clip_name{};            // none: jobs of every clip count
    std::optional<std::vector<std::string>> stores{};  // none: every store counts
};

// True when the job may write into what the caller is about to delete: the layers
// `layer_ids` (a JSON list of ids; null or an unreadable entry counts as every layer),
// the uids, within `clip_name`, inside `stores`.
bool job_targets_layers(const JobView& job, const Json& layer_ids, const TargetsLayersOptions& options = {});

// Clip, kind, and the layer set (none for EXPORT, and for a job that names no layers).
struct DedupKey {
    std::optional<std::string> clip_name;
    JobKind job_type;
    std::optional<LayerIdSet> layers;
    bool operator==(const DedupKey&) const = default;
};
DedupKey dedup_key_of(const JobView& job);

namespace detail {
// A value read as a layer id: integers, booleans (0/1), finite floats cut toward zero and
// texts holding a decimal integer; none for anything else.
std::optional<std::int64_t> read_layer_id(const Json& value);

// Same clip, same kind, overlapping "_matte_regenerate_frames" ranges when both have one,
// and a common layer (or either job any layer). A range that is not a pair of whole
// numbers raises ValueError/TypeError.
bool same_work(const JobView& a, const JobView& b);

// Whether `candidate` aims at the same preview target as the newly submitted preview
// `submitted`: same kind, and equal "_preview_key"s, or the same clip when either key is
// missing or null.
bool same_preview_target(const JobView& candidate, const JobView& submitted);
}  // namespace detail

}  // namespace tsy::workline
