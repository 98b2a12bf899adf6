#include "backend/base/mattes/track_record.h"

#include <optional>

#include "backend/base/mattes/sam3_detail_level.h"
#include "backend/base/core/text_digest.h"

namespace tsy::track_record {
namespace {

Json array_or_empty(const Json& object, const char* key) {
    if (!object.is_object()) return Json::array();
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return Json::array();
    return *it;
}

std::optional<std::string> level_name(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

}  // namespace

std::string keyframe_signature(std::int64_t frame_index, const Json& keyframe) {
    Json prompt = Json::object();
    if (keyframe.is_object()) {
        auto it = keyframe.find("prompt");
        if (it != keyframe.end() && it->is_object()) prompt = *it;
    }
    Json points = array_or_empty(prompt, "points");
    Json stored_levels = array_or_empty(prompt, "point_levels");
    Json levels = Json::array();
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::optional<std::string> name;
        if (i < stored_levels.size()) name = level_name(stored_levels[i]);
        levels.push_back(sam3_detail_level::normalize(name));
    }
    Json box = array_or_empty(prompt, "box");
    Json box_level = nullptr;
    if (!box.empty()) {
        auto it = prompt.find("box_level");
        box_level = sam3_detail_level::normalize(it != prompt.end() ? level_name(*it) : std::nullopt);
    }
    Json canonical = Json::array({frame_index, array_or_empty(prompt, "texts"), points,
                                  array_or_empty(prompt, "labels"), levels, box, box_level});
    const std::string text = json::dumps(canonical);
    return text_digest::hex32(text);
}

}  // namespace tsy::track_record
