// Trimap marks and the trimap carry of a layer.
//
// The operator draws marks on single frames; the matting pipeline burns a frame's marks,
// over any picture a carry run brought there, into the frame's marks map. A frame's
// signature names both, and the done stamp records the signature its last recompute was
// made with, so the frames whose matting input changed since are known without looking
// at pixels. The carry record keeps, per frame a run covered, the signature of the key
// frame carried there, the token of the carried picture, and which pictures were taken off.
#include <algorithm>
#include <set>

#include "backend/base/mattes/matte_review_recover.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/promptbench/session.h"

namespace tsy::promptbench {

namespace {

namespace marks_mod = ::tsy::trimap_marks;

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> frames) {
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

bool is_region_signature(const std::string& signature) {
    return signature.starts_with(::tsy::trimap_mark_carry::REGION_PREFIX);
}

const std::vector<TrimapMark>& marks_of(const Layer& layer, std::int64_t frame_index) {
    static const std::vector<TrimapMark> none{};
    auto it = layer.trimap_marks.find(frame_index);
    return it == layer.trimap_marks.end() ? none : it->second;
}

std::string frame_signature(const Layer& layer, std::int64_t frame_index) {
    std::optional<std::string> token;
    if (layer.trimap_carry) token = layer.trimap_carry->token_of(frame_index);
    return marks_mod::signature(marks_of(layer, frame_index), token);
}

std::string_view frame_state(const Layer& layer, std::int64_t frame_index) {
    const std::string signature = frame_signature(layer, frame_index);
    auto done = layer.trimap_marks_done.find(frame_index);
    const std::string stamp = done == layer.trimap_marks_done.end() ? std::string() : done->second;
    if (signature.empty()) return stamp.empty() ? marks_mod::STATE_NONE : marks_mod::STATE_REMOVED;
    return stamp == signature ? marks_mod::STATE_DONE : marks_mod::STATE_PENDING;
}

// Sets or removes a frame's carried picture.
void set_picture(TrimapCarry& carry, std::int64_t frame, const std::optional<std::string>& token) {
    if (token)
        carry.pictures[frame] = *token;
    else
        carry.pictures.erase(frame);
}

}  // namespace

// ---- marks ----

std::vector<TrimapMark> Promptbench::trimap_marks(const LayerRef& layer, std::int64_t frame_index) const {
    const Layer* rec = resolve_layer(layer);
    if (!rec) return {};
    return marks_of(*rec, frame_index);
}

bool Promptbench::add_trimap_mark(const LayerRef& layer, std::int64_t frame_index, TrimapMark mark) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return false;
    rec->trimap_marks[frame_index].push_back(std::move(mark));
    return true;
}

bool Promptbench::remove_trimap_mark(const LayerRef& layer, std::int64_t frame_index, std::int64_t index) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return false;
    auto it = rec->trimap_marks.find(frame_index);
    if (it == rec->trimap_marks.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.size())
        return false;
    it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(index));
    if (it->second.empty()) rec->trimap_marks.erase(it);
    return true;
}

std::int64_t Promptbench::undo_trimap_mark(const LayerRef& layer, std::int64_t frame_index) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return 0;
    auto it = rec->trimap_marks.find(frame_index);
    if (it != rec->trimap_marks.end() && !it->second.empty()) {
        it->second.pop_back();
        if (it->second.empty()) rec->trimap_marks.erase(it);
        return 1;
    }
    // The marks go first, last drawn first; the carried picture only after them.
    return _drop_carried_trimap_frame(*rec, frame_index) ? 1 : 0;
}

std::int64_t Promptbench::clear_trimap_marks(const LayerRef& layer, std::int64_t frame_index) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return 0;
    std::int64_t removed = 0;
    if (auto it = rec->trimap_marks.find(frame_index); it != rec->trimap_marks.end()) {
        removed = static_cast<std::int64_t>(it->second.size());
        rec->trimap_marks.erase(it);
    }
    if (_drop_carried_trimap_frame(*rec, frame_index)) ++removed;
    return removed;
}

std::vector<std::int64_t> Promptbench::reset_trimap_marks(const LayerRef& layer) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return {};
    std::vector<std::int64_t> frames = _trimap_frames_of_note(*rec);
    rec->trimap_marks.clear();
    rec->trimap_carry.reset();
    // The done stamps stay: every stamped frame now reads as removed and waits for a
    // recompute, which then drops its stamp.
    return frames;
}

std::vector<std::int64_t> Promptbench::layer_trimap_mark_frames(const LayerRef& layer) const {
    const Layer* rec = resolve_layer(layer);
    if (!rec) return {};
    std::vector<std::int64_t> frames;
    for (const auto& [frame, marks] : rec->trimap_marks)
        if (!marks.empty()) frames.push_back(frame);
    if (rec->trimap_carry)
        for (std::int64_t frame : rec->trimap_carry->live_frames()) frames.push_back(frame);
    return sorted_unique(std::move(frames));
}

// ---- signatures, states and done stamps ----

std::string Promptbench::trimap_frame_signature(const LayerRef& layer, std::int64_t frame_index) const {
    const Layer* rec = resolve_layer(layer);
    return rec ? frame_signature(*rec, frame_index) : std::string();
}

std::string_view Promptbench::trimap_marks_state(const LayerRef& layer, std::int64_t frame_index) const {
    const Layer* rec = resolve_layer(layer);
    return rec ? frame_state(*rec, frame_index) : marks_mod::STATE_NONE;
}

std::vector<std::int64_t> Promptbench::_trimap_frames_of_note(const Layer& layer) const {
    std::vector<std::int64_t> frames;
    for (const auto& entry : layer.trimap_marks) frames.push_back(entry.first);
    for (const auto& entry : layer.trimap_marks_done) frames.push_back(entry.first);
    if (layer.trimap_carry)
        for (std::int64_t frame : layer.trimap_carry->live_frames()) frames.push_back(frame);
    return sorted_unique(std::move(frames));
}

std::vector<std::int64_t> Promptbench::trimap_marks_waiting(const LayerRef& layer) const {
    const Layer* rec = resolve_layer(layer);
    if (!rec) return {};
    std::vector<std::int64_t> out;
    for (std::int64_t frame : _trimap_frames_of_note(*rec)) {
        const std::string_view state = frame_state(*rec, frame);
        if (state == marks_mod::STATE_PENDING || state == marks_mod::STATE_REMOVED) out.push_back(frame);
    }
    return out;
}

std::vector<std::int64_t> Promptbench::stamp_trimap_marks_done(const LayerRef& layer) {
    return stamp_trimap_marks_done(layer, StampTrimapDoneOptions{});
}

std::vector<std::int64_t> Promptbench::stamp_trimap_marks_done(const LayerRef& layer,
                                                               const StampTrimapDoneOptions& options) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return {};
    std::vector<std::int64_t> changed;
    for (std::int64_t frame : _trimap_frames_of_note(*rec)) {
        if (options.first && frame < *options.first) continue;
        if (options.last && frame > *options.last) continue;
        // A recompute made with an older signature leaves a frame whose marks changed
        // meanwhile pending: its stamp differs from its signature.
        const std::string stamp = options.made_with ? *options.made_with : frame_signature(*rec, frame);
        auto done = rec->trimap_marks_done.find(frame);
        const std::string current = done == rec->trimap_marks_done.end() ? std::string() : done->second;
        if (stamp == current) continue;
        if (stamp.empty())
            rec->trimap_marks_done.erase(frame);
        else
            rec->trimap_marks_done[frame] = stamp;
        changed.push_back(frame);
    }
    return changed;
}

std::optional<double> Promptbench::set_soft_strength(const LayerRef& layer, std::optional<double> value) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return std::nullopt;
    rec->soft_strength = value ? std::optional<double>(matte_review::recover::clamp_strength(*value)) : std::nullopt;
    return rec->soft_strength;
}

// ---- carry ----

TrimapCarry* Promptbench::trimap_carry(const LayerRef& layer) {
    Layer* rec = resolve_layer(layer);
    return rec && rec->trimap_carry ? &*rec->trimap_carry : nullptr;
}

const TrimapCarry* Promptbench::trimap_carry(const LayerRef& layer) const {
    const Layer* rec = resolve_layer(layer);
    return rec && rec->trimap_carry ? &*rec->trimap_carry : nullptr;
}

bool Promptbench::trimap_carried_on(const LayerRef& layer, std::int64_t frame_index) const {
    const TrimapCarry* carry = trimap_carry(layer);
    return carry && carry->on(frame_index);
}

std::vector<std::int64_t> Promptbench::carried_trimap_frames(const LayerRef& layer) const {
    const TrimapCarry* carry = trimap_carry(layer);
    return carry ? sorted_unique(carry->live_frames()) : std::vector<std::int64_t>{};
}

std::vector<std::int64_t> Promptbench::record_trimap_carry(const LayerRef& layer,
                                                           const std::map<std::int64_t, std::string>& stamps,
                                                           const std::set<std::int64_t>& answered,
                                                           const std::set<std::int64_t>& key_frames) {
    return record_trimap_carry(layer, stamps, answered, key_frames, RecordTrimapCarryOptions{});
}

std::vector<std::int64_t> Promptbench::record_trimap_carry(const LayerRef& layer,
                                                           const std::map<std::int64_t, std::string>& stamps,
                                                           const std::set<std::int64_t>& answered,
                                                           const std::set<std::int64_t>& key_frames,
                                                           const RecordTrimapCarryOptions& options) {
    Layer* rec = resolve_layer(layer);
    if (!rec) return {};
    if (!rec->trimap_carry) rec->trimap_carry = TrimapCarry{};
    TrimapCarry& carry = *rec->trimap_carry;
    std::set<std::int64_t> changed;

    for (const auto& [frame, signature] : stamps) {
        const std::optional<std::string> before = carry.token_of(frame);
        if (std::find(carry.dropped.begin(), carry.dropped.end(), frame) != carry.dropped.end()) {
            // A picture taken off and carried again starts this run with none.
            std::erase(carry.dropped, frame);
            carry.pictures.erase(frame);
        }
        // An ordinary run leaves a key frame's picture alone: its own marks are what the
        // run carries from it.
        const bool keeps_picture = key_frames.count(frame) && !is_region_signature(signature);
        if (!keeps_picture) set_picture(carry, frame, answered.count(frame) ? std::optional(signature) : std::nullopt);
        carry.stamps[frame] = signature;
        if (carry.token_of(frame) != before) changed.insert(frame);
    }

    // A region run (any signature of this run or of earlier ones, which the record's
    // stamps now all hold) republishes key frames as well.
    bool region_run = false;
    for (const auto& entry : carry.stamps) region_run = region_run || is_region_signature(entry.second);

    for (std::int64_t frame : options.republished) {
        if (stamps.count(frame)) continue;
        if (!region_run && key_frames.count(frame)) continue;
        const std::optional<std::string> before = carry.token_of(frame);
        // A republished frame reads as changed through its new token. A frame taken off
        // stays taken off whatever its picture becomes.
        std::optional<std::string> token;
        if (answered.count(frame)) {
            auto stamp = carry.stamps.find(frame);
            token = (stamp == carry.stamps.end() ? std::string() : stamp->second) + "|" + options.publication;
        }
        set_picture(carry, frame, token);
        if (carry.token_of(frame) != before) changed.insert(frame);
    }
    return {changed.begin(), changed.end()};
}

bool Promptbench::_drop_carried_trimap_frame(Layer& layer, std::int64_t frame_index) {
    if (!layer.trimap_carry) return false;
    TrimapCarry& carry = *layer.trimap_carry;
    if (!carry.on(frame_index)) return false;
    carry.dropped.push_back(frame_index);
    carry.dropped = sorted_unique(std::move(carry.dropped));
    return true;
}

std::vector<std::int64_t> Promptbench::drop_carried_trimap_frames(const LayerRef& layer) {
    Layer* rec = resolve_layer(layer);
    if (!rec || !rec->trimap_carry) return {};
    const std::vector<std::int64_t> frames = sorted_unique(rec->trimap_carry->live_frames());
    for (std::int64_t frame : frames) _drop_carried_trimap_frame(*rec, frame);
    return frames;
}

std::vector<std::int64_t> Promptbench::clear_carried_trimap_marks(const LayerRef& layer) {
    Layer* rec = resolve_layer(layer);
    if (!rec || !rec->trimap_carry) return {};
    std::vector<std::int64_t> frames = sorted_unique(rec->trimap_carry->live_frames());
    rec->trimap_carry.reset();
    return frames;
}

}  // namespace tsy::promptbench
