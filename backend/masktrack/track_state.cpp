/*
 * Works out which passes a tracking job makes and which keyframes, masks and frame states they
 * rest on. group_plans gathers instances whose plans are equal, and _plan_runs turns a plan and
 * its members into batched entries of `runs`. During a pass, _takes_part sorts instances born in
 * it into ridden_newborns or newborn_unplanned; _plan_newborns drains the second into further
 * runs, and retire_newborns releases the first once no later run carries them. Frame numbers are
 * held as job indexes, and _disk converts them for the warnings an operator reads.
 */
#include "backend/masktrack/track_state.h"

#include <fnmatch.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/masktrack/sam3_batch_planner.h"
#include "backend/masktrack/track_prompts.h"
#include "backend/base/mattes/track_record.h"

namespace tsy::masktrack {

using detail::log;

namespace fs = std::filesystem;
using promptbench::Layer;
using promptbench::LayerPtr;
using promptbench::ObjectMeta;
using promptbench::ObjectPtr;

namespace {

// Bytes in one GiB; memory readings are divided by it before they are logged.
constexpr double GIB = 1073741824.0;
// No range limit: every start frame of an instance.
constexpr std::int64_t ALL_LO = -2147483648LL;
constexpr std::int64_t ALL_HI = 2147483648LL;

// A key is either a list whose first entry is the frame or the bare frame itself: [12, ...] and 12
// both give 12.
std::int64_t key_frame(const Json& key) {
    const Json& first = key.is_array() && !key.empty() ? key.at(0) : key;
    return values::to_int(first);
}

// Code points of a UTF-8 text: what an operator counts as characters.
std::size_t utf8_length(const std::string& text) {
    std::size_t n = 0;
    // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so a two-byte letter
    // such as "é" counts once.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Cuts just before the lead byte of code point number `count`, so a multi-byte character is never
// split. A text with `count` code points or fewer comes back whole.
std::string utf8_prefix(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

// "[1001, 1040]": a list of frame numbers as the operator reads it.
std::string list_text(const std::vector<std::int64_t>& frames) {
    return fmt::format("[{}]", fmt::join(frames, ", "));
}

bool regular_file_no_link(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the path itself, not at a link's target, so a link to a regular file
    // gives false here.
    const auto status = fs::symlink_status(path, ec);
    if (ec) {
        // A missing file or a missing parent folder is an ordinary "no". Other errors, such as a
        // denied permission, throw, so that they are not mistaken for an absent mask.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
        throw fs::filesystem_error("cannot examine the prompt mask", path, ec);
    }
    return fs::is_regular_file(status);
}

}  // namespace

namespace detail {

Json instance_keys_of(const ObjectMeta& meta) {
    std::vector<std::pair<std::int64_t, Json>> keyframes;
    // Empty keyframe slots are passed over; the remaining ones go in as pairs of frame and
    // serialised keyframe.
    for (const auto& [frame, kf] : meta.keyframes)
        if (kf) keyframes.emplace_back(frame, kf->to_dict());
    return track_record::instance_keys(keyframes);
}

}  // namespace detail

// ---- record keys and continue starts ------------------------------------------------------

Json TrackRunState::_record_keys(std::int64_t oid) const {
    Json keys;
    // Keys stored for the instance win over its present keyframes. Without stored keys they are
    // built from the keyframes, and an unknown instance gets an empty list.
    if (auto it = session->_track_record_keys.find(oid); it != session->_track_record_keys.end()) {
        keys = it->second;
    } else {
        const ObjectPtr* meta = session->objects.get(oid);
        keys = (meta && *meta) ? detail::instance_keys_of(**meta) : Json::array();
    }
    // Frames whose corrections have not been applied are taken out, so the record does not claim
    // them. With keys at 10 and 40 and an unapplied correction at 40, only the key at 10 is
    // returned.
    auto left = session->_track_unapplied_corrections.find(oid);
    if (left == session->_track_unapplied_corrections.end() || left->second.empty()) return keys;
    Json kept = Json::array();
    for (const Json& key : keys)
        if (!left->second.count(key_frame(key))) kept.push_back(key);
    return kept;
}

// Frames in lo..hi, both ends included, from which a pass may start. Without obj_ids the layer's
// keyframes count whichever instance they belong to. Collecting into a set gives ascending order
// and one entry for a frame that several instances share.
std::vector<std::int64_t> TrackRunState::_continue_start_frames(const Layer& layer, std::int64_t lo, std::int64_t hi,
                                                                const std::optional<std::set<std::int64_t>>& obj_ids,
                                                                bool checkpoints) const {
    std::set<std::int64_t> frames;
    for (const auto& item : session->iter_layer_keyframes(layer)) {
        if (obj_ids && !obj_ids->count(item.obj_id)) continue;
        if (item.frame_index < lo || item.frame_index > hi) continue;
        if (!item.keyframe->prompt.can_anchor()) continue;
        // A resume checkpoint counts as a start only when the caller allows checkpoints and
        // _resume_keys_seed is also set; otherwise it is skipped like a keyframe that cannot
        // anchor.
        if (!(checkpoints && _resume_keys_seed) && item.keyframe->is_resume_checkpoint) continue;
        frames.insert(item.frame_index);
    }
    return {frames.begin(), frames.end()};
}

// ---- lookups ------------------------------------------------------------------------------

std::int64_t TrackRunState::_layer_for_obj_id(std::int64_t oid) const {
    // An instance without a parent layer, or one the session does not know, is taken to be its own
    // layer, so its object id is returned as the layer id.
    const ObjectPtr* meta = session->objects.get(oid);
    if (meta && *meta && (*meta)->parent_layer_id) return *(*meta)->parent_layer_id;
    return oid;
}

std::vector<std::int64_t> TrackRunState::_members_for_layer(std::int64_t layer_id) const {
    // Reads what record_members stored. A layer with no stored members is treated as having one,
    // whose id equals the layer id.
    auto it = _members_by_layer.find(layer_id);
    if (it != _members_by_layer.end() && !it->second.empty()) return it->second;
    return {layer_id};
}

std::vector<ObjectPtr> TrackRunState::_layer_secondaries(const Layer& layer) const {
    std::vector<ObjectPtr> out;
    // The instance that shares the layer's own object id is the one left out.
    for (const ObjectPtr& meta : session->layer_instances(layer))
        if (meta->sam3_obj_id != layer.object_id) out.push_back(meta);
    return out;
}

// ---- frame states -------------------------------------------------------------------------

FrameSet TrackRunState::_layer_settled(const Layer& layer) const {
    const std::vector<ObjectPtr> metas = session->layer_instances(layer);
    if (metas.empty()) return {};
    // Frames settled in each of the layer's instances. The optional tells "no instance looked at
    // yet" from "nothing in common": starting from an empty set would make each intersection
    // empty.
    std::optional<FrameSet> common;
    for (const ObjectPtr& meta : metas) {
        auto it = settled_by_instance.find({layer.object_id, meta->sam3_obj_id});
        // One instance with no settled entry is enough to leave the whole layer unsettled. With
        // {1,2,3} and {2,3,4} the layer is settled on {2,3}.
        if (it == settled_by_instance.end()) return {};
        if (!common) {
            common = it->second;
            continue;
        }
        FrameSet both;
        std::set_intersection(common->begin(), common->end(), it->second.begin(), it->second.end(),
                              std::inserter(both, both.end()));
        common = std::move(both);
    }
    // `common` holds a value here, because `metas` was not empty and its first instance filled it.
    return *common;
}

// Counts distinct frames over the layers, not the sum per layer: layers settled on {1,2} and {2,3}
// give 3.
std::int64_t TrackRunState::_settled_count(const std::vector<LayerPtr>& layers) const {
    FrameSet all;
    for (const LayerPtr& layer : layers) {
        const FrameSet settled = _layer_settled(*layer);
        all.insert(settled.begin(), settled.end());
    }
    return static_cast<std::int64_t>(all.size());
}

// A union, unlike the intersection in _layer_settled: one stale instance makes the frame stale for
// the layer.
FrameSet TrackRunState::_layer_stale(const Layer& layer) const {
    FrameSet out;
    for (const auto& [key, frames] : stale_by_instance)
        if (key.first == layer.object_id) out.insert(frames.begin(), frames.end());
    return out;
}

std::map<std::int64_t, std::vector<std::int64_t>> TrackRunState::_left_out() const {
    std::map<std::int64_t, std::vector<std::int64_t>> out;
    // Instances whose set of unapplied corrections is empty get no entry, so an empty result means
    // nothing was left out.
    for (const auto& [oid, frames] : session->_track_unapplied_corrections)
        if (!frames.empty()) out[oid] = std::vector<std::int64_t>(frames.begin(), frames.end());
    return out;
}

// Whether an instance belongs in the pass now running. This is more than a query: an instance seen
// for the first time is marked as newborn, written to the job's record and sorted into riding or
// waiting for its own plan.
bool TrackRunState::_takes_part(const ObjectMeta& meta) {
    // `run` is read just below, and the current layer and segment bounds matter only while a pass
    // is under way.
    if (!run) throw std::logic_error("_takes_part asked outside a pass");
    const std::int64_t oid = meta.sam3_obj_id;
    // A run without an id list takes everyone; otherwise a listed instance is in without further
    // checks.
    if (!run->obj_ids || run->obj_ids->count(oid)) return true;
    const InstanceKey key{layer->object_id, oid};
    // The instance has a plan of its own, even if an empty one, so it is not a newborn and stays
    // out of a run that does not list it.
    if (plan_by_instance.contains(key)) return false;

    // A newborn of this job: an instance no pass was planned for.
    const std::vector<std::int64_t> starts = _continue_start_frames(*layer, seg_start, seg_end, std::set{oid});
    session->_newborn_objects.insert(key);
    // The id goes into `born` before the save, so the written state includes it. The check keeps
    // later calls for the same instance from saving again.
    if (_writes && !_writes->born.count(oid)) {
        _writes->born.insert(oid);
        track_writes::save(_inflight_dir, &*_writes, start_frame);
    }
    // Only a pass in both directions over the full job range can give a newborn all the frames its
    // own plan would cover.
    const bool whole_job = run_direction == "bidirectional" && seg_start == start && seg_end == end;
    bool rides = false;
    if (whole_job) {
        // An anchored pass starts from one keyframe, so the newborn must have a start on that very
        // frame. An unanchored one needs just some start in the segment. With anchor 20 and
        // newborn starts {35}, it does not ride.
        rides = run->anchor ? std::find(starts.begin(), starts.end(), *run->anchor) != starts.end() : !starts.empty();
    }
    // A newborn that cannot ride is queued once, however often it is asked about, and
    // _plan_newborns picks it up from there.
    if (rides)
        ridden_newborns.insert(key);
    else if (!newborn_unplanned.contains(key))
        newborn_unplanned.set(key, layer);
    return rides;
}

// ---- texts --------------------------------------------------------------------------------

std::vector<std::string> TrackRunState::_layer_inherit_texts(const ObjectMeta& primary_meta) {
    std::vector<std::string> out;
    // Texts keep the order of their first appearance over the keyframes. Repeats are dropped by
    // exact comparison, so texts that differ in case or spaces both stay.
    for (const auto& [frame, kf] : primary_meta.keyframes) {
        if (!kf) continue;
        for (const std::string& text : kf->prompt.texts)
            if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
}

std::string TrackRunState::_layer_label(const Layer& layer) {
    std::string name = values::strip(layer.name);
    if (name.empty()) name = tsy_text::tr("layer", "Stands in a message for a layer that has no name.");
    return tsy_text::tr("{name} #{id}", "{name} is a layer's name; {id} its number.",
                        Json{{"name", name}, {"id", layer.object_id}});
}

std::string TrackRunState::_preview_texts(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    for (const std::string& text : texts) {
        std::string stripped = values::strip(text);
        if (!stripped.empty()) kept.push_back(std::move(stripped));
    }
    if (kept.empty()) return tsy_text::tr("no text", "A keyframe with no text prompt.");
    std::string joined = fmt::format("{}", fmt::join(kept, ", "));
    // Limits are in code points. 53 kept characters plus three dots make 56, so a shortened text
    // is as long as the longest one shown in full: 57 characters become 56.
    if (utf8_length(joined) > 56) joined = utf8_prefix(joined, 53) + "...";
    return joined;
}

std::int64_t TrackRunState::_disk(std::int64_t frame_idx) const {
    return frame_naming::to_disk_number(frame_idx, start_frame);
}

void TrackRunState::_warn(const std::string& msg) {
    // The message is kept in the state even when there is no context to show it to.
    _warnings.push_back(msg);
    if (ctx) ctx->warn(msg);
}

// ---- prompt masks and frame images ----------------------------------------------------------

fs::path TrackRunState::_server_prompt_path(std::int64_t layer_id, std::int64_t obj_id, std::int64_t frame_idx) const {
    // The name is built from the disk number, not the job index, so it depends on the job's
    // start_frame.
    const std::int64_t disk = frame_naming::to_disk_number(frame_idx, start_frame);
    return _server_prompts_root /
           names::name({std::string("layer"), layer_id, std::string("obj"), obj_id}, {.frame = disk, .ext = "png"});
}

std::pair<fs::path, fs::path> TrackRunState::_prompt_mask_paths(std::int64_t layer_id, std::int64_t obj_id,
                                                                std::int64_t frame_idx) const {
    // Returned as local first, then server. Both share one file name, so staging a mask never
    // renames it to something the lookup would miss.
    fs::path server = _server_prompt_path(layer_id, obj_id, frame_idx);
    return {_local_prompts_root / server.filename(), server};
}

bool TrackRunState::_prompt_mask_on_disk(std::int64_t layer_id, std::int64_t oid, std::int64_t frame_idx,
                                         const promptbench::Keyframe& kf) const {
    // The keyframe must itself refer to a mask; a file left on disk under the expected name does
    // not count without that.
    if (!kf.prompt.has_mask_path()) return false;
    const fs::path server = _server_prompt_path(layer_id, oid, frame_idx);
    const fs::path local = _local_prompts_root / server.filename();
    // A damaged file is no mask: the anchor is made again.
    return (regular_file_no_link(local) && detail::usable_prompt_mask(local)) ||
           (regular_file_no_link(server) && detail::usable_prompt_mask(server));
}

promptbench::Promptbench::MaskTest TrackRunState::mask_available_for(std::int64_t layer_id) const {
    // The returned test captures `this`, so it must not be called after this state is gone.
    return [this, layer_id](std::int64_t oid, std::int64_t frame_idx, const promptbench::Keyframe& kf) {
        return _prompt_mask_on_disk(layer_id, oid, frame_idx, kf);
    };
}

std::map<std::int64_t, std::string> TrackRunState::_prompt_masks_for_layer(const Layer& layer) const {
    const std::optional<std::int64_t> oid = session->primary_obj_id(layer);
    // The primary instance's keyframes are used when it exists, and the layer's own keyframes
    // otherwise. Either way the result holds just the frames whose prompt names a mask.
    const ObjectPtr* meta = oid ? session->objects.get(*oid) : nullptr;
    const promptbench::KeyframeMap& keyframes = (meta && *meta) ? (*meta)->keyframes : layer.keyframes;
    std::map<std::int64_t, std::string> out;
    for (const auto& [frame, kf] : keyframes)
        if (kf && kf->prompt.has_mask_path()) out[frame] = *kf->prompt.mask_path();
    return out;
}

std::optional<fs::path> TrackRunState::_find_frame_image(const fs::path& fdir, std::int64_t frame_num) const {
    std::vector<fs::path> entries;
    std::error_code ec;
    // The folder is listed once for the four patterns. With the error code, a missing or
    // unreadable folder yields no entries and the search ends in nullopt instead of an exception.
    for (fs::directory_iterator it(fdir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // The order of the patterns is the order of preference: when a frame exists as both .jpg and
    // .exr, the .jpg is returned. Matching is case-sensitive, and FNM_PERIOD keeps names with a
    // leading dot from matching the star.
    for (const char* pattern : {"*.jpg", "*.jpeg", "*.png", "*.exr"}) {
        std::vector<fs::path> matches;
        for (const fs::path& entry : entries)
            if (::fnmatch(pattern, entry.filename().c_str(), FNM_PERIOD) == 0) matches.push_back(entry);
        // Directory order is unspecified; sorting makes the choice repeatable when two names stand
        // for the same frame number.
        std::sort(matches.begin(), matches.end());
        for (const fs::path& entry : matches) {
            const auto index = frame_naming::parse_array_index(entry.filename().string(), start_frame);
            if (index && *index == frame_num) return entry;
        }
    }
    return std::nullopt;
}

PromptArgsSequence TrackRunState::_prompt_args_for_instance(const LayerPtr& layer_record, std::int64_t primary_oid,
                                                            const ObjectPtr& primary_meta,
                                                            const PromptArgsOptions& options) {
    return PromptArgsSequence(*this, PromptArgsRequest{
                                         .layer = layer_record,
                                         .primary_oid = primary_oid,
                                         .primary_meta = primary_meta,
                                         .window_start = options.window_start,
                                         .window_end = options.window_end,
                                         .anchor_frame = options.anchor_frame,
                                         .direction = options.direction,
                                         .founders = options.founders,
                                     });
}

// ---- run planning ---------------------------------------------------------------------------

void TrackRunState::group_plans() {
    // Rebuilt from scratch on each call. Instances with equal plans end up in one group and can
    // share passes: if instances 1 and 2 both have plan P and 3 has Q, the groups are P with {1,2}
    // and Q with {3}, in order of first appearance.
    plan_groups.clear();
    for (const auto& [key, plan] : plan_by_instance) {
        // An empty plan has nothing to run, so its instance joins no group.
        if (plan.empty()) continue;
        auto it = std::find_if(plan_groups.begin(), plan_groups.end(), [&](const auto& g) { return g.first == plan; });
        if (it == plan_groups.end()) it = plan_groups.insert(plan_groups.end(), {plan, Members{}});
        it->second[key.first].insert(key.second);
    }
}

// Appends runs for each segment that has somewhere to start. Layers are taken from standard_layers
// in that order, so a member layer missing there is not planned.
void TrackRunState::_plan_runs(const Plan& plan, const Members& members) {
    std::vector<LayerPtr> member_layers;
    for (const LayerPtr& l : standard_layers)
        if (members.count(l->object_id)) member_layers.push_back(l);

    for (const continue_plan::Segment& segment : plan) {
        // An anchored segment can run as it is. Without an anchor, one member layer with a start
        // frame inside the segment is enough for the whole group.
        bool plannable = segment.anchor.has_value();
        for (std::size_t i = 0; !plannable && i < member_layers.size(); ++i) {
            const Layer& l = *member_layers[i];
            plannable = !_continue_start_frames(l, segment.start, segment.end, members.at(l.object_id)).empty();
        }
        if (!plannable) {
            for (const LayerPtr& l : member_layers) {
                // Looks for starts on all frames, not just in the segment, so the warning can say
                // where the layer's keyframes are.
                const std::vector<std::int64_t> starts =
                    _continue_start_frames(*l, ALL_LO, ALL_HI, members.at(l->object_id));
                std::vector<std::int64_t> inside;
                for (std::int64_t f : starts)
                    if (f >= start && f <= end) inside.push_back(f);
                std::vector<std::int64_t> inside_disk;
                for (std::int64_t f : inside) inside_disk.push_back(_disk(f));
                const Json fields = {{"name", l->name},
                                     {"start", _disk(segment.start)},
                                     {"end", _disk(segment.end)},
                                     {"keyframes", list_text(inside_disk)}};
                // The layer has keyframes in the job but none in this segment, so the direction
                // decides the advice. With a keyframe at 50, a forward pass cannot fill frames
                // 1-49.
                if (!inside.empty() && segment.direction == "forward") {
                    _warn(tsy_text::tr(
                        "Layer '{name}': frames {start}-{end} lie before its keyframes ({keyframes}), so a forward "
                        "pass cannot reach them and they were left as they are. Press Track to fill both sides, "
                        "Track backward for that side, or add a keyframe inside them.",
                        "{keyframes} lists the frame numbers of the layer's keyframes; Track and Track backward are "
                        "the buttons of that name.",
                        fields));
                } else if (!inside.empty() && segment.direction == "backward") {
                    _warn(tsy_text::tr(
                        "Layer '{name}': frames {start}-{end} lie after its keyframes ({keyframes}), so a backward "
                        "pass cannot reach them and they were left as they are. Press Track to fill both sides, "
                        "Track forward for that side, or add a keyframe inside them.",
                        "{keyframes} lists the frame numbers of the layer's keyframes; Track and Track forward are "
                        "the buttons of that name.",
                        fields));
                } else {
                    // Reached when the layer has no start within the job, or when the direction is
                    // neither forward nor backward. The starts listed may then lie outside the
                    // job, or there may be none.
                    std::vector<std::int64_t> known;
                    for (std::int64_t f : starts) known.push_back(_disk(f));
                    _warn(track_anchor_missing_message(l->name, _disk(segment.start), _disk(segment.end), known));
                }
                log().warning("continue: no keyframe to start a %s pass over %d-%d from for layer=%d; the hole is "
                              "left as it is",
                              segment.direction, segment.start, segment.end, l->object_id);
            }
            // The segment adds no run; the remaining segments are still planned.
            continue;
        }
        // The planner gets the object limit and each layer's prompt masks, and one segment may
        // come back as several batches.
        const auto batches = sam3_batch_planner::plan_batches<LayerPtr>(
            member_layers, MAX_OBJECTS_PER_BATCH,
            [this](const LayerPtr& l) { return _prompt_masks_for_layer(*l); });
        for (const auto& batch : batches) {
            // Each run lists just the instances of its own batch. _takes_part relies on this list
            // to keep the others out.
            std::set<std::int64_t> obj_ids;
            for (const LayerPtr& l : batch) {
                auto it = members.find(l->object_id);
                if (it != members.end()) obj_ids.insert(it->second.begin(), it->second.end());
            }
            runs.push_back(detail::TrackRun{.layers = batch,
                                            .direction = segment.direction,
                                            .start = segment.start,
                                            .end = segment.end,
                                            .anchor = segment.anchor,
                                            .obj_ids = std::move(obj_ids)});
        }
    }
}

// Plans over the full job in both directions, not just the segment of the pass in which the
// instance was born, and from that instance's own keyframes alone.
Plan TrackRunState::_newborn_plan(const Layer& layer_record, std::int64_t oid) const {
    const std::vector<std::int64_t> starts = _continue_start_frames(layer_record, start, end, std::set{oid});
    return continue_plan::keyframe_segments({}, start, end, "bidirectional", {.keyframes = starts});
}

int TrackRunState::_plan_newborns() {
    int count = 0;
    while (!newborn_unplanned.empty()) {
        const InstanceKey key = newborn_unplanned.keys().back();
        // The layer pointer is copied out before the entry is erased, since the erase removes what
        // get() points to.
        const LayerPtr layer_record = *newborn_unplanned.get(key);
        newborn_unplanned.erase(key);
        Plan plan = _newborn_plan(*layer_record, key.second);
        // Stored even when empty: _takes_part then finds the key and does not queue the same
        // instance again.
        plan_by_instance.set(key, plan);
        if (plan.empty()) continue;
        log().info("continue: object %d born in layer %d during a pass gets %d pass(es) of its own: %s", key.second,
                   key.first, static_cast<int>(plan.size()), describe_plan(plan));
        _plan_runs(plan, Members{{key.first, {key.second}}});
        // Counts instances that got a plan, not runs; one instance may add several runs, or none
        // if its segments have no start.
        ++count;
    }
    return count;
}

Plan TrackRunState::restart_filter(const Plan& plan) const {
    Plan out;
    // Keeps a segment when its anchor is wanted or has no owner. Segments without an anchor are
    // dropped. With wanted {10} and owners for 10 and 30, anchors 10 and 55 stay and 30 goes.
    for (const auto& segment : plan)
        if (segment.anchor && (wanted.count(*segment.anchor) || !owners.count(*segment.anchor))) out.push_back(segment);
    return out;
}

std::string TrackRunState::describe_segment(const continue_plan::Segment& segment) {
    if (!segment.anchor)
        return fmt::format("{} {}-{} (no keyframe to start from)", segment.direction, segment.start, segment.end);
    return fmt::format("{} {}-{} from keyframe {}", segment.direction, segment.start, segment.end, *segment.anchor);
}

std::string TrackRunState::describe_plan(const Plan& plan) {
    std::vector<std::string> parts;
    for (const auto& segment : plan) parts.push_back(describe_segment(segment));
    return fmt::format("{}", fmt::join(parts, "; "));
}

std::int64_t TrackRunState::run_work() const {
    std::int64_t total = 0;
    // Ends are inclusive, so 10-19 counts 10. Each run weighs at least 1, even one whose end lies
    // before its start.
    for (const auto& r : runs) total += std::max<std::int64_t>(r.end - r.start + 1, 1);
    return total;
}

// ---- pass selection expressions ---------------------------------------------------------------

std::int64_t TrackRunState::left_out_walk_limit(const std::map<std::int64_t, std::vector<std::int64_t>>& left) {
    std::int64_t total = 0;
    // The total number of left-out frames, where a frame left out for two instances counts twice.
    for (const auto& [_, frames] : left) total += static_cast<std::int64_t>(frames.size());
    return total;
}

std::set<std::string> TrackRunState::_outside_uids() const {
    std::set<std::string> out;
    for (const LayerPtr& l : _outsiders) out.insert(l->artifact_uid);
    return out;
}

std::set<std::int64_t> TrackRunState::_outside_objs() const {
    std::set<std::int64_t> out;
    for (const LayerPtr& l : _outsiders) {
        // A layer with no listed members stands for itself through its own object id.
        if (l->member_obj_ids.empty())
            out.insert(l->object_id);
        else
            out.insert(l->member_obj_ids.begin(), l->member_obj_ids.end());
    }
    return out;
}

std::int64_t TrackRunState::pass_work() const {
    std::int64_t total = 0;
    // Ends are inclusive, and an inverted range such as 5-3 adds 0. This differs from run_work,
    // where such a run still counts as 1.
    for (const auto& [first, last] : run_ranges) total += std::max<std::int64_t>(last - first + 1, 0);
    return total;
}

std::set<std::int64_t> TrackRunState::_deferred_oids() const {
    std::set<std::int64_t> out;
    for (const LayerPtr& l : _deferred)
        for (const ObjectPtr& meta : session->layer_instances(*l)) out.insert(meta->sam3_obj_id);
    return out;
}

std::optional<std::set<std::int64_t>> TrackRunState::deferred_obj_ids() const {
    // nullopt means there is no run or it has no id list; an empty set means the run has a list
    // but none of it is deferred. Callers must keep the two apart.
    if (!run || !run->obj_ids) return std::nullopt;
    const std::set<std::int64_t> deferred = _deferred_oids();
    std::set<std::int64_t> out;
    std::set_intersection(run->obj_ids->begin(), run->obj_ids->end(), deferred.begin(), deferred.end(),
                          std::inserter(out, out.end()));
    return out;
}

// Marks newborns of the current layer that this pass carries by its id list, so that
// retire_newborns can later release those that got a pass of their own.
void TrackRunState::note_riding_newborns() {
    if (!run || !run->obj_ids) return;
    for (const ObjectPtr& meta : instances) {
        const InstanceKey key{layer->object_id, meta->sam3_obj_id};
        if (session->_newborn_objects.count(key)) ridden_newborns.insert(key);
    }
}

void TrackRunState::record_members(const Layer& layer_record) {
    std::vector<std::int64_t> ids;
    for (const ObjectPtr& meta : session->layer_instances(layer_record)) ids.push_back(meta->sam3_obj_id);
    // A layer without instances is recorded as its own single member, so the stored list is never
    // empty.
    if (ids.empty()) ids.push_back(layer_record.object_id);
    _members_by_layer[layer_record.object_id] = std::move(ids);
}

void TrackRunState::log_object_peak(std::int64_t obj_id) const {
    // Without readings there is no peak and no last entry for back() to return, so nothing is
    // logged.
    if (_read.empty()) return;
    std::int64_t peak = 0;
    // The peak is the highest demand over the readings, while the free figure comes from the last
    // one.
    for (const auto& reading : _read) peak = std::max(peak, reading.demand);
    log().info("SAM3 object budget: pass %d obj=%d took %.2f GB at its peak, %.2f GB free after",
               static_cast<int>(run_idx + 1), obj_id, static_cast<double>(peak) / GIB,
               static_cast<double>(_read.back().free) / GIB);
}

std::vector<std::int64_t> TrackRunState::_resume_outside() const {
    // Frames that have a resume direction in this batch but are not among its prompt frames, in
    // ascending order.
    const std::set<std::int64_t> prompted(prompt_frames_in_batch.begin(), prompt_frames_in_batch.end());
    std::vector<std::int64_t> out;
    for (const auto& [frame, _] : resume_directions_in_batch)
        if (!prompted.count(frame)) out.push_back(frame);
    std::sort(out.begin(), out.end());
    return out;
}

// The smallest box around both: the first two numbers take the minimum and the last two the
// maximum. (0.2, 0.2, 0.5, 0.5) with (0.1, 0.3, 0.4, 0.6) gives (0.1, 0.2, 0.5, 0.6). With no
// current box the new one is taken as it is.
NormBox TrackRunState::widen_box(const std::optional<NormBox>& current, const NormBox& streamed) {
    if (!current) return streamed;
    return {std::min((*current)[0], streamed[0]), std::min((*current)[1], streamed[1]),
            std::max((*current)[2], streamed[2]), std::max((*current)[3], streamed[3])};
}

NormBox TrackRunState::box_of(const Json& bbox) {
    if (!bbox.is_array() || bbox.size() != 4) throw ValueError("a box needs four numbers: " + json::dumps(bbox));
    NormBox out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = values::to_float(bbox[i]);
    return out;
}

std::string TrackRunState::failed_pass_layer_names() const {
    std::vector<std::string> names;
    for (const LayerPtr& l : batch_layers) names.push_back(l->name);
    return fmt::format("{}", fmt::join(names, ", "));
}

std::string TrackRunState::failed_pass_text(const std::exception& error) const {
    const std::string layers = failed_pass_layer_names();
    // The operator's message gets this short explanation, while the log line keeps the raw error
    // text. Both number passes from 1.
    const std::string reason =
        explain_failure(error, {.stage = tsy_text::tr("Tracking", "The name of the step that failed."), .short_form = true});
    log().error("Propagation failed (pass %d/%d, layers: %s): %s", static_cast<int>(run_idx + 1),
                static_cast<int>(n_runs), layers, error.what());
    return tsy_text::tr("Tracking failed (pass {index}/{count}, layers: {layers}): {reason}",
                        "{layers} lists layer names; {reason} says why the pass failed.",
                        Json{{"index", run_idx + 1}, {"count", n_runs}, {"layers", layers}, {"reason", reason}});
}

void TrackRunState::note_fresh_layers() {
    // Layers that were prompted count as fresh only if the batch did propagate; prompting alone
    // changes nothing.
    if (!batch_propagated) return;
    fresh_layer_ids.insert(prompted_in_batch.begin(), prompted_in_batch.end());
}

// Ends the newborn status of instances that have ridden a pass, except those a later run will
// still carry.
void TrackRunState::retire_newborns() {
    for (const InstanceKey& key : ridden_newborns) {
        bool stays = false;
        for (std::size_t i = run_idx + 1; i < runs.size() && !stays; ++i) {
            const auto& later = runs[i];
            // A later run holds the newborn back only if it lists both its object id and its
            // layer. Runs without an id list do not hold it back.
            if (!later.obj_ids || !later.obj_ids->count(key.second)) continue;
            stays = std::any_of(later.layers.begin(), later.layers.end(),
                                [&](const LayerPtr& l) { return l->object_id == key.first; });
        }
        if (!stays) session->_newborn_objects.erase(key);
    }
}

void TrackRunState::note_cleared_checkpoints() {
    Json ids = Json::array();
    for (std::int64_t id : completed_layer_ids) ids.push_back(id);
    // Each call appends an entry, so clearings in different directions stay apart.
    session->_track_checkpoints_cleared.push_back(Json{{"direction", track_direction}, {"layer_ids", std::move(ids)}});
}

std::string TrackRunState::summary_text() const {
    std::string text = tsy_text::tr("Done! {masks} masks in {layers} layer(s).", "",
                                    Json{{"masks", n_layer_masks}, {"layers", tracked_now.size()}});
    if (skipped_now.empty()) return text;
    std::vector<std::string> first;
    // At most three names are shown. With five skipped layers the text lists three and ends in ",
    // +2 more"; with exactly three there is no such ending.
    for (std::size_t i = 0; i < skipped_now.size() && i < 3; ++i) first.push_back(skipped_now[i]->name);
    std::string names = fmt::format("{}", fmt::join(first, ", "));
    if (skipped_now.size() >= 4)
        names += tsy_text::tr(", +{count} more", "Ends a list of layer names cut short.",
                              Json{{"count", skipped_now.size() - 3}});
    return text + tsy_text::tr(" Not tracked: {names}.", "", Json{{"names", names}});
}

}  // namespace tsy::masktrack
