// Effect rectangles: regions where an effect (the object-removal cleanup) acts for a
// layer, each with a static pose and an optional track of poses keyed on frames.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/promptbench/layer.h"

namespace tsy::promptbench {
namespace {

double clamp_unit(double v) { return std::clamp(v, 0.0, 1.0); }

// The coordinate rule shared by both keys: four numbers, clamped, corners ordered; a box
// without area, or with a coordinate that is not a finite number (which no clamp can
// place), gives none. Throws when the value is not four numbers.
std::optional<Box> coordinate_rule(const Json& raw) {
    if (!raw.is_array() || raw.size() != 4) {
        throw ValueError(fmt::format("effect rectangle must be four numbers, not {}", values::repr(raw)));
    }
    double c[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const double v = values::to_float(raw[i]);
        // Tested before the clamp, which would otherwise turn an infinity into an edge of the
        // frame. The return also leaves the remaining elements unread.
        if (!std::isfinite(v)) return std::nullopt;
        c[i] = clamp_unit(v);
    }
    // [0.8, 0.2, 0.3, 1.4] is clamped to 0.8, 0.2, 0.3, 1.0 and becomes the box 0.3, 0.2, 0.8,
    // 1.0.
    const double x1 = std::min(c[0], c[2]), x2 = std::max(c[0], c[2]);
    const double y1 = std::min(c[1], c[3]), y2 = std::max(c[1], c[3]);
    // Tested after the clamp because clamping can flatten a box: x from 1.2 to 1.5 becomes 1.0 to
    // 1.0.
    if (!(x2 > x1) || !(y2 > y1)) return std::nullopt;
    return Box{x1, y1, x2, y2};
}

}  // namespace

namespace detail {

std::optional<Box> parse_rect_one(const Json& raw) { return coordinate_rule(raw); }

// Pairs each kept box with its place in the stored list, which parse_effect_rects needs to find
// the box's track. With a flat second rectangle among three, the places returned are 0 and 2.
std::vector<std::pair<std::size_t, Box>> parse_rect_list_indexed(const Json& raw) {
    std::vector<std::pair<std::size_t, Box>> out;
    if (!values::truthy(raw)) return out;
    if (raw.is_boolean() || raw.is_number()) {
        throw TypeError(fmt::format("effect_rects must be a list, not {}", values::repr(raw)));
    }
    if (!raw.is_array()) return out;  // text or a map: nothing readable
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const Json& element = raw[i];
        if (!element.is_array() || element.size() != 4) continue;
        // All four values are tried before coordinate_rule is called, so an unreadable rectangle
        // is skipped and does not end the reading of the list.
        bool numeric = true;
        for (const auto& v : element)
            if (!values::try_float(v)) numeric = false;
        if (!numeric) continue;
        if (auto box = coordinate_rule(element)) out.emplace_back(i, *box);
    }
    return out;
}

std::vector<Box> parse_rect_list(const Json& raw) {
    std::vector<Box> out;
    for (const auto& [index, box] : parse_rect_list_indexed(raw)) out.push_back(box);
    return out;
}

void parse_effect_rects(const Json* rects, const Json* tracks, std::vector<Box>& rects_out,
                        std::vector<EffectTrack>& tracks_out) {
    const Json none = Json::array();
    const auto kept = parse_rect_list_indexed(rects ? *rects : none);
    std::vector<EffectTrack> stored = tracks ? parse_effect_rect_keyframes(*tracks) : std::vector<EffectTrack>{};
    // Both inputs are parsed before the outputs are cleared, so a parse that throws leaves the
    // caller's lists as they were.
    rects_out.clear();
    tracks_out.clear();
    for (const auto& [index, box] : kept) rects_out.push_back(box);
    // tracks_out stays empty here and is not filled with blank tracks; effect_rects_for_frame
    // takes a missing track as a static rectangle.
    if (stored.empty()) return;
    // A track is keyed by its rectangle's place in the stored list: a rectangle that is
    // dropped takes its own track with it, so no other rectangle inherits its motion.
    for (const auto& [index, box] : kept)
        tracks_out.push_back(index < stored.size() ? std::move(stored[index]) : EffectTrack{});
    // Tracks past the stored rectangles have no rectangle of their own; they keep their
    // order after the others.
    const std::size_t stored_rects = rects && rects->is_array() ? rects->size() : 0;
    // The start is the raw list's length, dropped rectangles included. Three stored rectangles
    // with the second dropped, and tracks A, B, C, D, give A, C, D; starting from the two kept
    // would push the already moved C again.
    for (std::size_t i = stored_rects; i < stored.size(); ++i) tracks_out.push_back(std::move(stored[i]));
}

std::vector<EffectTrack> parse_effect_rect_keyframes(const Json& raw) {
    std::vector<EffectTrack> out;
    if (!raw.is_array()) return out;
    for (const auto& element : raw) {
        EffectTrack track;
        if (element.is_object()) {
            for (auto it = element.begin(); it != element.end(); ++it) {
                auto frame = values::try_int_of_text(it.key());
                if (!frame) continue;
                // A pose that is not a list of four throws out of the whole parse, unlike such an
                // element in the rectangle list; a pose without area is just skipped.
                auto box = coordinate_rule(it.value());
                if (!box) continue;
                track.set(*frame, *box);
            }
        }
        // Pushed even when the element is no map or held no usable pose: tracks are matched to
        // rectangles by position, and a gap would shift the later ones.
        out.push_back(std::move(track));
    }
    return out;
}

}  // namespace detail

void Layer::set_effect_rect_keyframe(std::int64_t rect_idx, std::int64_t frame, const std::vector<double>& bbox) {
    if (rect_idx < 0) return;
    // Makes sure that the track at rect_idx exists before it is indexed below.
    ensure_keyframe_track_len(rect_idx + 1);
    if (bbox.size() < 4) {
        throw IndexError(fmt::format("an effect rectangle needs four numbers, got {}", bbox.size()));
    }
    // The first four numbers are stored as given; the clamping and corner ordering of
    // coordinate_rule belong to parsing and are not applied here.
    effect_rect_keyframes[static_cast<std::size_t>(rect_idx)].set(frame, Box{bbox[0], bbox[1], bbox[2], bbox[3]});
}

bool Layer::remove_effect_rect_keyframe(std::int64_t rect_idx, std::int64_t frame) {
    // The range is tested on the signed value, since a negative index cast to size_t would become
    // a huge one.
    if (rect_idx < 0 || rect_idx >= static_cast<std::int64_t>(effect_rect_keyframes.size())) return false;
    return effect_rect_keyframes[static_cast<std::size_t>(rect_idx)].erase(frame);
}

bool Layer::has_effect_rect_keyframe(std::int64_t frame) const {
    return std::any_of(effect_rect_keyframes.begin(), effect_rect_keyframes.end(),
                       [frame](const EffectTrack& t) { return t.contains(frame); });
}

bool Layer::has_effect_rect_keyframe_for(std::int64_t rect_idx, std::int64_t frame) const {
    if (rect_idx < 0 || rect_idx >= static_cast<std::int64_t>(effect_rect_keyframes.size())) return false;
    return effect_rect_keyframes[static_cast<std::size_t>(rect_idx)].contains(frame);
}

std::vector<std::int64_t> Layer::effect_rect_keyframe_frames() const {
    // The set merges frames shared by several tracks and orders them: keys 1, 5 and 3, 5 give 1,
    // 3, 5.
    std::set<std::int64_t> frames;
    for (const auto& track : effect_rect_keyframes)
        for (const auto& [frame, box] : track) {
            (void)box;
            frames.insert(frame);
        }
    return {frames.begin(), frames.end()};
}

// Gives one box per rectangle, in the order of effect_rects, so a caller can match them by index;
// tracks beyond the last rectangle are not read. The frame may be fractional.
std::vector<Box> Layer::effect_rects_for_frame(double frame) const {
    std::vector<Box> out;
    out.reserve(effect_rects.size());
    for (std::size_t i = 0; i < effect_rects.size(); ++i) {
        const EffectTrack* track = i < effect_rect_keyframes.size() ? &effect_rect_keyframes[i] : nullptr;
        if (!track || track->empty()) {
            out.push_back(effect_rects[i]);
            continue;
        }
        std::vector<std::int64_t> keys = track->keys();
        // front and back below, and the search for the neighbouring keys, need ascending order.
        std::sort(keys.begin(), keys.end());
        if (frame < static_cast<double>(keys.front())) {
            // A rectangle is hidden until its first key. The placeholder is pushed, not left out,
            // to keep the later boxes at their own index.
            out.push_back(HIDDEN_BOX);
            continue;
        }
        // The last pose holds from its key onwards. Past this test the frame lies before the last
        // key, so the search below finds a key on both sides.
        if (frame >= static_cast<double>(keys.back())) {
            out.push_back(*track->get(keys.back()));
            continue;
        }
        std::int64_t prev_k = keys.front(), next_k = keys.back();
        // prev_k ends as the last key at or before the frame, next_k as the first at or after it.
        // Keys 10, 20, 40 and frame 25 give 20 and 40.
        for (std::int64_t k : keys) {
            if (static_cast<double>(k) <= frame) prev_k = k;
            if (static_cast<double>(k) >= frame) {
                next_k = k;
                break;
            }
        }
        // On a key both neighbours are that key, so its stored pose is returned without blending.
        if (prev_k == next_k) {
            out.push_back(*track->get(prev_k));
            continue;
        }
        const Box& a = *track->get(prev_k);
        const Box& b = *track->get(next_k);
        const double span = static_cast<double>(next_k - prev_k);
        // Frame 25 between keys 20 and 40 gives t 0.25, so an edge going from 0.2 to 0.6 stands at
        // 0.3. Since t stays between 0 and 1, two poses with ordered corners blend into one with
        // ordered corners.
        const double t = span != 0.0 ? (frame - static_cast<double>(prev_k)) / span : 0.0;
        out.push_back(Box{a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t,
                          a[3] + (b[3] - a[3]) * t});
    }
    return out;
}

}  // namespace tsy::promptbench
