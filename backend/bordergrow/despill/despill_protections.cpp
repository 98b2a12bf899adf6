/*
 * Runs the two protections behind one cache slot. Each builds a key from its inputs, returns early
 * on a hit, and otherwise computes and stores its result. The picked-colours path stores the share
 * before edge strength and applies the strength on every call; the core-normals path stores the
 * finished image. Core groupings live in a separate work mapping, so a new mix or new picks can
 * miss the share and still reuse the groups.
 */
#include "backend/bordergrow/despill/despill_protections.h"

#include <any>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/bordergrow/despill/despill_protect_normals.h"
#include "backend/bordergrow/despill/despill_protect_picks.h"
#include "backend/bordergrow/despill/despill_sampling.h"
#include "backend/bordergrow/rebuild/body_colour_projection.h"

namespace tsy::bordergrow {

using despill_cache::keys_equal;

// Two empty masks do not count as the same, so an entry without a mask is never taken as a match.
// The reshape to one channel is there because countNonZero accepts single-channel arrays only.
bool same_mask(const cv::Mat& a, const cv::Mat& b) {
    if (a.empty() || b.empty() || a.size() != b.size() || a.type() != b.type()) return false;
    cv::Mat diff;
    cv::compare(a, b, diff, cv::CMP_NE);
    return cv::countNonZero(diff.reshape(1)) == 0;
}

namespace {

cv::Mat solid_mask(const cv::Mat& alpha) {
    cv::Mat s;
    cv::compare(alpha, detail::SOLID_THR, s, cv::CMP_GE);
    // compare writes 0 or 255; the division makes it the 0/1 form that GroupsEntry holds and
    // same_mask compares.
    return s / 255;
}

void append_built(Json& profile, const std::string& piece) {
    const std::string before = profile.contains("built") ? profile["built"].get<std::string>() : std::string();
    // Pieces are joined by spaces: "a" becomes "a protect", and a missing entry becomes " protect"
    // with a leading space.
    profile["built"] = before + " " + piece;
}

}  // namespace

cv::Mat _protect_picked_colours(const cv::Mat& fg_win, const cv::Mat& a_win, const cv::Mat& p_win,
                                const despill_params::ProtectParams& protect,
                                const despill_apply::PreparedDespill& prepared, double live_mix,
                                const PickedOptions& o) {
    if (!o.extra || !o.profile) throw ValueError("_protect_picked_colours needs extra and profile");
    // The edge strength is not part of the key, so changing it alone still finds the kept share.
    const Json key = Json::array({o.colour_key, despill_protect_picks::picks_key(protect.picks), prepared.fingerprint,
                                  static_cast<double>(live_mix)});
    if (o.cache) {
        if (const auto kept = o.cache->get_protect(key); kept && kept->has_value())
            return despill_protect_picks::apply_edge_strength(
                fg_win, std::any_cast<const despill_protect_picks::PickShare&>(*kept), protect.edge_strength);
    }
    // Reached only when no share was kept, so the profile records real builds and not cache hits.
    append_built(*o.profile, "protect");
    const cv::Mat solid = solid_mask(a_win);
    const std::vector<despill_protect_picks::Pick> picks = despill_protect_picks::read_picks(protect.picks);
    std::optional<std::vector<cv::Mat>> groups;
    if (!picks.empty() && cv::countNonZero(solid) > 0) {
        const Json group_key = Json::array({o.fill_key, o.transfer});
        const GroupsEntry* used = nullptr;
        for (const char* name : {"groups", "protect_groups"}) {
            const GroupsEntry* entry = o.extra->find<GroupsEntry>(name);
            // The key alone is not enough: the grouping's masks belong to one solid core, so a
            // changed matte must not pick up the old groups.
            if (entry && keys_equal(entry->key, group_key) && same_mask(entry->solid, solid)) {
                used = entry;
                break;
            }
        }
        if (!used)
            used = &o.extra->set("protect_groups",
                                 GroupsEntry{group_key, solid, detail::staged_core_groups(p_win, a_win, {.transfer = o.transfer})});
        // An entry without a grouping still counts as found, so a core that gave no groups is not
        // grouped again; the share then rests on the per-pixel distances alone.
        if (used->grouping) groups = used->grouping->masks;
    }
    std::vector<cv::Vec3f> rgbs;
    std::vector<double> spreads;
    for (const auto& p : picks) rgbs.push_back(p.rgb), spreads.push_back(p.spread);
    // Reads the operator, the mix and the matte of this call when it is called.
    const despill_protect_picks::DespillFunction despill = [&prepared, live_mix, &a_win](const cv::Mat& rgb) {
        return despill_apply::apply_plate_despill(rgb, prepared, {.mix = live_mix, .alpha = a_win});
    };
    despill_protect_picks::PickShare share =
        despill_protect_picks::picked_colours_share(fg_win, a_win, despill, rgbs, spreads, groups, {.solid = 0.99});
    if (o.cache) o.cache->set_protect(key, share);
    return despill_protect_picks::apply_edge_strength(fg_win, share, protect.edge_strength);
}

cv::Mat _protect_core_normals(const cv::Mat& fg, const cv::Mat& alpha, const cv::Mat& raw_plate,
                              const despill_apply::PreparedDespill& prepared, double live_mix,
                              const NormalsOptions& o) {
    // The leading tag marks entries that hold an image. The picked colours use the same slot for a
    // PickShare, and any_cast throws when the type is not the one asked for.
    const Json key = Json::array({"core_normals_v2", o.key, prepared.fingerprint, static_cast<double>(live_mix)});
    if (o.cache) {
        if (const auto kept = o.cache->get_protect(key); kept && kept->has_value())
            return std::any_cast<const cv::Mat&>(*kept).clone();
    }
    // The operator's own sample wins; without one the pure colour of the screen's name stands in.
    const cv::Vec3f screen =
        prepared.primary_sample ? *prepared.primary_sample : despill_sampling::one_hot_screen(prepared.screen);
    const cv::Mat result = despill_protect_normals::material_normal_despill(
        fg, alpha, raw_plate, prepared, screen,
        {.mix = live_mix, .check_cancel = o.check_cancel, .raw_despill = o.raw_despill, .donor_cache = o.cache});
    if (o.cache) o.cache->set_protect(key, result);
    // Copying a cv::Mat shares its pixels, so the caller gets a clone and can write to it without
    // changing the kept result.
    return result.clone();
}

}  // namespace tsy::bordergrow
