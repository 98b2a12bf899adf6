/*
 * Builds the host's request object from a HostRunRequest. Conditional keys are gathered in a
 * separate object first, the fixed keys are written next, and then the conditional ones and the
 * entries of decode are merged in. A fixed key is present even when its value is null, while a
 * conditional key is left out when its field is not given.
 */
#include "backend/alphaflow/run_request.h"

#include "backend/base/core/values.h"

namespace tsy::alphaflow {

namespace {

// Absent, null and empty mappings all become null, so an empty set of options gives the same
// request as none.
Json non_empty_or_null(const std::optional<Json>& mapping) {
    if (!mapping || mapping->is_null() || mapping->empty()) return nullptr;
    return *mapping;
}

// Null counts as an empty list; any other value that is not a list raises.
Json list_of(const Json& seq) {
    Json out = Json::array();
    if (seq.is_array())
        for (const Json& v : seq) out.push_back(v);
    else if (!seq.is_null())
        throw TypeError("expected a list, not " + std::string(seq.type_name()));
    return out;
}

}  // namespace

Json _host_run_request(const HostRunRequest& r) {
    // The last loop reads keys off decode, which only an object has.
    if (!r.decode.is_object()) throw TypeError("decode must be a mapping, not " + std::string(r.decode.type_name()));

    Json crop = nullptr;
    if (r.crop_windows) {
        crop = Json::array();
        // A frame without a window gets null instead of being skipped, so later windows keep their
        // positions.
        for (const auto& w : *r.crop_windows) crop.push_back(w ? crop_window::window_to_json(*w) : Json(nullptr));
    }

    Json optional = Json::object();
    if (r.mask_names) {
        Json masks = Json::array();
        for (const auto& m : *r.mask_names) masks.push_back(m ? Json(*m) : Json(nullptr));
        optional["masks"] = std::move(masks);
    }
    if (r.hint_dir) optional["hint_dir"] = *r.hint_dir;
    if (r.marks_dir) {
        optional["marks_dir"] = *r.marks_dir;
        // Mark names are sent only along with marks_dir; without it they are ignored.
        optional["marks"] = r.mark_names ? list_of(*r.mark_names) : Json::array();
    }
    if (r.trimap_bases) {
        Json bases = Json::array();
        for (const Json& b : list_of(*r.trimap_bases))
            bases.push_back(b.is_null() ? Json(nullptr) : Json(b.is_string() ? b.get<std::string>() : values::str(b)));
        optional["trimap_bases"] = std::move(bases);
    }
    if (r.local_margin) optional["local_margin"] = static_cast<double>(*r.local_margin);
    if (r.lower_to_fit) optional[std::string(detail::VURO_VARED_LOWER_TO_FIT)] = true;
    if (r.kept_positions) {
        Json kept = Json::array();
        for (const std::int64_t p : *r.kept_positions) kept.push_back(p);
        optional["kept_positions"] = std::move(kept);
    }

    Json req = Json::object();
    req["frames_dir"] = r.frames_dir;
    Json frames = Json::array();
    for (const auto& n : r.frame_names) frames.push_back(n);
    req["frames"] = std::move(frames);
    req["out_dir"] = r.out_dir;
    req["masks_dir"] = r.masks_dir ? Json(*r.masks_dir) : Json(nullptr);
    // The test is for null, not for zero, so a threshold of 0 is sent as 0.
    req["mask_threshold"] =
        (r.mask_threshold && !r.mask_threshold->is_null()) ? Json(values::to_int(*r.mask_threshold)) : Json(nullptr);
    req["mask_preprocess"] = non_empty_or_null(r.mask_preprocess);
    req["mask_policy"] = r.mask_policy ? Json(*r.mask_policy) : Json(nullptr);
    req["mask_morph"] = non_empty_or_null(r.mask_morph);
    req["crop_windows"] = std::move(crop);
    req["plate_size"] = Json::array({r.plate_size.first, r.plate_size.second});
    for (auto it = optional.begin(); it != optional.end(); ++it) req[it.key()] = it.value();
    // Must stay the last merge: run earlier, a local_margin in decode would be overwritten by the
    // one from the request's own field.
    for (auto it = r.decode.begin(); it != r.decode.end(); ++it) req[it.key()] = it.value();
    return req;
}

}  // namespace tsy::alphaflow
