#include "backend/base/mattes/trimap_marks.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "backend/base/core/text_digest.h"
#include "backend/base/core/values.h"

namespace tsy::trimap_marks {

bool takes_marks(std::string_view engine) { return engine == "mematte"; }
namespace {

bool known_kind(std::string_view kind) {
    return kind == KIND_FOREGROUND || kind == KIND_BACKGROUND || kind == KIND_UNKNOWN;
}

std::optional<double> finite_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::map<std::int64_t, std::string> frame_text_map(const Json& v) {
    std::map<std::int64_t, std::string> out;
    if (!v.is_object()) return out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto frame = values::try_int(Json(it.key()));
        if (!frame || !it.value().is_string()) continue;
        out[*frame] = it.value().get<std::string>();
    }
    return out;
}

Json frame_text_json(const std::map<std::int64_t, std::string>& m) {
    Json out = Json::object();
    for (const auto& [frame, text] : m) out[std::to_string(frame)] = text;
    return out;
}

}  // namespace

Json TrimapMark::to_dict() const {
    Json out = extra.is_object() ? extra : Json::object();
    Json pts = Json::array();
    for (const auto& [x, y] : points) pts.push_back(Json::array({x, y}));
    out["kind"] = kind;
    out["points"] = std::move(pts);
    out["radius"] = radius;
    return out;
}

std::optional<TrimapMark> TrimapMark::from_dict(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    auto kind = d.find("kind");
    auto pts = d.find("points");
    auto radius = d.find("radius");
    if (kind == d.end() || !kind->is_string() || !known_kind(kind->get_ref<const std::string&>()))
        return std::nullopt;
    if (pts == d.end() || !pts->is_array() || pts->empty()) return std::nullopt;
    if (radius == d.end()) return std::nullopt;
    auto r = finite_number(*radius);
    if (!r || *r <= 0.0) return std::nullopt;
    TrimapMark mark;
    mark.kind = kind->get<std::string>();
    mark.radius = *r;
    for (const auto& p : *pts) {
        if (!p.is_array() || p.size() != 2) return std::nullopt;
        auto x = finite_number(p[0]);
        auto y = finite_number(p[1]);
        if (!x || !y) return std::nullopt;
        mark.points.emplace_back(*x, *y);
    }
    mark.extra = Json::object();
    for (auto it = d.begin(); it != d.end(); ++it) {
        if (it.key() == "kind" || it.key() == "points" || it.key() == "radius") continue;
        mark.extra[it.key()] = it.value();
    }
    return mark;
}

bool TrimapMark::operator==(const TrimapMark& other) const {
    return kind == other.kind && points == other.points && radius == other.radius &&
           extra == other.extra;
}

std::vector<TrimapMark> marks_from_dicts(const Json& items) {
    std::vector<TrimapMark> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        if (auto mark = TrimapMark::from_dict(item)) out.push_back(std::move(*mark));
    }
    return out;
}

std::string signature(const std::vector<TrimapMark>& marks, const std::optional<std::string>& carried) {
    if (marks.empty() && !carried) return "";
    Json rows = Json::array();
    for (const auto& m : marks) rows.push_back(m.to_dict());
    Json canonical = Json::array({std::move(rows), carried ? Json(*carried) : Json(nullptr)});
    const std::string text = json::dumps(canonical);
    return text_digest::hex32(text);
}

std::optional<std::string> TrimapCarry::token_of(std::int64_t frame) const {
    if (std::find(dropped.begin(), dropped.end(), frame) != dropped.end()) return std::nullopt;
    auto it = pictures.find(frame);
    if (it == pictures.end()) return std::nullopt;
    return it->second;
}

bool TrimapCarry::on(std::int64_t frame) const { return token_of(frame).has_value(); }

std::vector<std::int64_t> TrimapCarry::live_frames() const {
    std::vector<std::int64_t> out;
    for (const auto& [frame, token] : pictures) {
        (void)token;
        if (std::find(dropped.begin(), dropped.end(), frame) == dropped.end()) out.push_back(frame);
    }
    return out;
}

Json TrimapCarry::to_dict() const {
    Json out = Json::object();
    out["stamps"] = frame_text_json(stamps);
    out["pictures"] = frame_text_json(pictures);
    out["dropped"] = dropped;
    return out;
}

std::optional<TrimapCarry> TrimapCarry::from_dict(const Json& d) {
    if (!d.is_object()) return std::nullopt;
    TrimapCarry carry;
    if (auto it = d.find("stamps"); it != d.end()) carry.stamps = frame_text_map(*it);
    if (auto it = d.find("pictures"); it != d.end()) carry.pictures = frame_text_map(*it);
    if (auto it = d.find("dropped"); it != d.end() && it->is_array()) {
        std::set<std::int64_t> frames;
        for (const auto& f : *it) {
            if (auto frame = values::try_int(f)) frames.insert(*frame);
        }
        carry.dropped.assign(frames.begin(), frames.end());
    }
    return carry;
}

}  // namespace tsy::trimap_marks
