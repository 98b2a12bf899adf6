/*
 * Holds and edits the prompt of one keyframe and moves it between its typed fields and stored
 * JSON. Reading is lenient: from_dict turns stored values into typed ones, and what the typed
 * fields cannot hold is set aside so the writer can give it back. Pins live in parallel lists, so
 * code that adds, drops or writes a pin has to keep points, labels and point_levels in step. The
 * mask signature vouches for one particular mask, so it follows the mask path in assignment,
 * reading and writing alike.
 */
#include "backend/promptbench/prompt_block.h"

#include <algorithm>
#include <array>
#include <limits>
#include <cmath>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/mattes/sam3_detail_level.h"
#include "backend/base/core/values.h"

namespace tsy::promptbench {
namespace {

namespace levels = tsy::sam3_detail_level;

// An absent name and an empty one both count as no level given.
bool non_empty(const LevelName& name) { return name.has_value() && !name->empty(); }

// A stored level name when it is a member of the vocabulary, else none.
LevelName member_or_none(const Json& v) {
    // The type test has to come first, since taking a string reference from a JSON value of
    // another type throws.
    if (v.is_string() && levels::is_level(v.get_ref<const std::string&>())) return v.get<std::string>();
    return std::nullopt;
}

// A stored point's items are kept as stored: an item that is no number (null, a text)
// reads as NaN in the typed point, and `exact` turns false so the stored list is kept.
std::vector<double> read_point(const Json& element, bool& exact) {
    // The length of the list is not checked here: a point with one coordinate is read as it is,
    // and first_unusable_pin reports it later.
    if (!element.is_array()) {
        throw TypeError(fmt::format("prompt point must be a list, not {}", values::repr(element)));
    }
    std::vector<double> point;
    point.reserve(element.size());
    for (const auto& item : element) {
        if (item.is_number() && !item.is_boolean()) {
            point.push_back(item.get<double>());
        } else {
            exact = false;
            point.push_back(std::numeric_limits<double>::quiet_NaN());
        }
    }
    return point;
}

// The rectangle rule of the reader: four numbers, finite, clamped to [0, 1], corners
// ordered, with some area left in the frame; otherwise no rectangle. A narrow box, or one
// that overhangs the frame, is the user's and is kept as clamped: the minimum extent is
// for boxes being drawn, never a reason to drop a stored one.
std::optional<std::vector<double>> read_box(const Json& v) {
    if (!v.is_array() || v.size() != 4) return std::nullopt;
    double c[4];
    for (int i = 0; i < 4; ++i) {
        auto f = values::try_float(v[static_cast<std::size_t>(i)]);
        // Tested before clamping, because clamping would turn an infinite coordinate into 0 or 1
        // and let it pass for a real edge.
        if (!f || !std::isfinite(*f)) return std::nullopt;
        c[i] = std::clamp(*f, 0.0, 1.0);
    }
    // Corners may be stored in any order. [0.8, 0.2, -0.1, 0.6] clamps to [0.8, 0.2, 0, 0.6] and
    // comes out as [0, 0.2, 0.8, 0.6]. A box wholly to the right of the frame, such as [1.2, 0.1,
    // 1.5, 0.4], clamps to x1 = x2 = 1, has no width left and gives no rectangle.
    const double x1 = std::min(c[0], c[2]), x2 = std::max(c[0], c[2]);
    const double y1 = std::min(c[1], c[3]), y2 = std::max(c[1], c[3]);
    if (x2 > x1 && y2 > y1) return std::vector<double>{x1, y1, x2, y2};
    return std::nullopt;
}

}  // namespace

// Sets the mask path directly instead of through set_mask_path, which would drop the signature
// given with it. The carried keys and the unread rectangle start out blank; from_dict fills them
// in afterwards.
PromptBlock::PromptBlock(PromptBlockInit init)
    : texts(std::move(init.texts)),
      points(std::move(init.points)),
      labels(std::move(init.labels)),
      point_levels(std::move(init.point_levels)),
      box(std::move(init.box)),
      box_level(std::move(init.box_level)),
      result_mask(std::move(init.result_mask)),
      mask_path_(std::move(init.mask_path)),
      mask_signature_(std::move(init.mask_signature)) {}

// To replace a mask and stamp it, call this first and set_mask_signature second; in the other
// order the new signature is lost.
void PromptBlock::set_mask_path(std::optional<std::string> path) {
    mask_path_ = std::move(path);
    mask_signature_.reset();
}

// Answers for any index without failing: an index past the end of a short level list, or a minus
// pin's null entry, goes to normalize as no level.
std::string PromptBlock::level_of(std::int64_t index) const {
    LevelName entry;
    if (index >= 0 && static_cast<std::size_t>(index) < point_levels.size())
        entry = point_levels[static_cast<std::size_t>(index)];
    return levels::normalize(entry);
}

std::vector<std::string> PromptBlock::pin_levels() const {
    std::vector<std::string> out;
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) out.push_back(level_of(static_cast<std::int64_t>(i)));
    return out;
}

std::string PromptBlock::rectangle_level() const { return levels::normalize(box_level); }

void PromptBlock::append_pin(const std::vector<double>& point, bool positive, const LevelName& level) {
    if (point.size() < 2) {
        throw IndexError(fmt::format("a pin needs two coordinates, got {}", point.size()));
    }
    // The level list may be shorter or longer than the points, so it is first brought to exactly n
    // entries; otherwise the new level would land on another pin. With 3 points and 1 level, two
    // nulls are added and the new entry gets index 3; with 1 point and 3 levels, the two extras
    // are cut and it gets index 1. Labels get no such padding and must already match the points.
    const std::size_t n = points.size();
    std::vector<LevelName> new_levels(point_levels.begin(),
                                      point_levels.begin() + static_cast<std::ptrdiff_t>(std::min(n, point_levels.size())));
    new_levels.resize(n);
    points.push_back({point[0], point[1]});
    labels.push_back(positive ? 1 : 0);
    if (positive) {
        // The selected level is fixed at the moment the pin is placed, so selecting another one
        // later does not alter pins already there.
        new_levels.push_back(non_empty(level) ? levels::normalize(level) : levels::normalize(levels::current()));
    } else {
        new_levels.push_back(std::nullopt);
    }
    point_levels = std::move(new_levels);
}

// Later levels move down by one, so the caller must remove the same index from points and labels.
// With three levels, dropping index 1 moves the level of pin 2 to index 1, where that pin will
// then be. An index past the end needs no change, as no later entries exist to shift.
void PromptBlock::drop_pin_level(std::int64_t index) {
    if (index >= 0 && static_cast<std::size_t>(index) < point_levels.size())
        point_levels.erase(point_levels.begin() + index);
}

bool PromptBlock::has_authored_prompts() const { return !texts.empty() || !points.empty() || has_box(); }

// A block whose only content is a stored rectangle the reader dropped is empty by this test, yet
// it still writes that rectangle; has_unread_box tells the two cases apart.
bool PromptBlock::is_empty() const { return !has_authored_prompts() && !has_mask_path(); }

// Needed because from_dict lets through points that are short or hold NaN. Only length and
// finiteness are tested, so a finite coordinate outside 0 to 1 passes.
std::optional<std::size_t> PromptBlock::first_unusable_pin() const {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (p.size() < 2 || !std::isfinite(p[0]) || !std::isfinite(p[1])) return i;
    }
    return std::nullopt;
}

bool PromptBlock::can_anchor() const { return !texts.empty() || has_box() || has_mask_path(); }

std::string PromptBlock::summary() const {
    std::vector<std::string> parts;
    if (!texts.empty()) {
        std::string quoted;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) quoted += ", ";
            quoted += "\"" + texts[i] + "\"";
        }
        parts.push_back(std::move(quoted));
    }
    if (has_mask_path()) parts.emplace_back("mask");
    if (has_box()) parts.emplace_back("box");
    // Pins are counted from the labels, not the points, and a label other than 0 or 1 is in
    // neither count. Labels [1, 1, 0] give "+2 -1".
    const auto plus = std::count(labels.begin(), labels.end(), 1);
    const auto minus = std::count(labels.begin(), labels.end(), 0);
    if (plus > 0) parts.push_back(fmt::format("+{}", plus));
    if (minus > 0) parts.push_back(fmt::format("-{}", minus));
    if (parts.empty()) return "empty";
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += " ";
        out += parts[i];
    }
    return out;
}

// Built on the first call and kept for the life of the program, so callers may hold on to the
// reference. It includes result_mask, which owned_dict does not write, so its size is an upper
// limit for the keys written there.
const std::vector<std::string_view>& PromptBlock::field_names() {
    static const std::vector<std::string_view> names = {"texts", "points", "labels", "point_levels", "box",
                                                        "box_level", "mask_path", "mask_signature", "result_mask"};
    return names;
}

Json PromptBlock::owned_dict() const {
    Json out = object_with_room(field_names().size());
    if (!texts.empty()) out["texts"] = texts;
    // Labels and levels are written only along with points, since they mean nothing without them.
    if (!points.empty()) {
        Json pts = Json::array();
        for (const auto& p : points) pts.push_back(p);
        out["points"] = std::move(pts);
        out["labels"] = labels;
        const std::size_t n = points.size();
        bool any_level = false;
        for (std::size_t i = 0; i < std::min(n, point_levels.size()); ++i)
            if (non_empty(point_levels[i])) any_level = true;
        // The levels go out with exactly one entry per point: three points with one recorded level
        // L give [L, null, null], and entries beyond the points are left out. When no point has a
        // named level, the key is omitted altogether.
        if (any_level) {
            Json lv = Json::array();
            for (std::size_t i = 0; i < n; ++i) {
                if (i < point_levels.size() && point_levels[i]) lv.push_back(*point_levels[i]);
                else lv.push_back(nullptr);
            }
            out["point_levels"] = std::move(lv);
        }
    }
    // A typed rectangle takes precedence over the unread stored one, which goes out only while the
    // block has no rectangle, so the two never mix.
    if (has_box()) {
        out["box"] = *box;
        if (non_empty(box_level)) out["box_level"] = *box_level;
    } else if (unread_box_.is_object()) {
        for (const auto& [key, value] : unread_box_.items()) out[key] = value;
    }
    // A signature left without a mask path is not written, as there is no mask for it to describe.
    if (has_mask_path()) {
        out["mask_path"] = *mask_path_;
        if (mask_signature_ && !mask_signature_->empty()) out["mask_signature"] = *mask_signature_;
    }
    return out;
}

Json PromptBlock::to_dict() const { return serialized_fields(*this); }

PromptBlock PromptBlock::from_dict(const Json& d) {
    if (!d.is_object()) {
        throw TypeError(fmt::format("prompt block must be a JSON object, not {}", values::repr(d)));
    }
    enum Key : std::size_t { TEXTS, POINTS, LABELS, POINT_LEVELS, BOX, BOX_LEVEL, MASK_PATH, MASK_SIGNATURE, KEYS };
    // Must stay in the order of the Key enum above, whose values index this list.
    static constexpr std::array<std::string_view, KEYS> names = {
        "texts", "points", "labels", "point_levels", "box", "box_level", "mask_path", "mask_signature"};
    const json_fields::Members<KEYS> m(d, names);
    PromptBlockInit init;
    bool points_exact = true, labels_exact = true;
    // The stored lists, looked at where they lie: only a block whose pins the typed lists
    // cannot hold as stored keeps a copy of them.
    const Json* stored_points = nullptr;
    const Json* stored_labels = nullptr;

    // Unlike points and labels, a texts value that is not a list is passed over without an error,
    // and blank entries are dropped.
    if (const Json* it = m.at(TEXTS); it && it->is_array()) {
        for (const auto& t : *it)
            if (values::truthy(t)) init.texts.push_back(values::str(t));
    }

    if (const Json* it = m.at(POINTS)) {
        if (!it->is_array()) {
            throw TypeError(fmt::format("prompt points must be a list, not {}", values::repr(*it)));
        }
        for (const auto& p : *it) init.points.push_back(read_point(p, points_exact));
        stored_points = it;
    }

    if (const Json* it = m.at(LABELS)) {
        if (!it->is_array()) {
            throw TypeError(fmt::format("prompt labels must be a list, not {}", values::repr(*it)));
        }
        // Labels as stored: one that is no integer reads as a minus label (0) in the typed
        // list, and the stored list is kept.
        for (const auto& l : *it) {
            if (l.is_number_integer()) {
                init.labels.push_back(l.get<std::int64_t>());
            } else {
                labels_exact = false;
                init.labels.push_back(0);
            }
        }
        stored_labels = it;
    }

    // Runs before the levels are read, so that they are limited to the pins that remain. Three
    // points with two labels leave two pins, and a third stored level is then ignored.
    const bool counts_differ = init.points.size() != init.labels.size();
    if (counts_differ) {
        const std::size_t n = std::min(init.points.size(), init.labels.size());
        logger().warning("PromptBlock length mismatch: points=%d labels=%d, truncating to %d",
                         init.points.size(), init.labels.size(), n);
        init.points.resize(n);
        init.labels.resize(n);
    }

    if (const Json* it = m.at(POINT_LEVELS); it && it->is_array()) {
        const std::size_t n = std::min(init.points.size(), it->size());
        for (std::size_t i = 0; i < n; ++i) init.point_levels.push_back(member_or_none((*it)[i]));
    }

    Json unread_box = nullptr;
    if (const Json* it = m.at(BOX)) {
        init.box = read_box(*it);
        // A stored rectangle the reader cannot take (off the frame, written as text) is
        // the user's still: written back as it was until a writer gives the keyframe one.
        if (!init.box && !it->is_null()) {
            unread_box = Json::object();
            unread_box["box"] = *it;
            // The level is set aside exactly as stored, without checking its name, so the
            // rectangle and its level return together.
            if (const Json* level = m.at(BOX_LEVEL)) unread_box["box_level"] = *level;
        }
    }
    if (init.box) {
        if (const Json* it = m.at(BOX_LEVEL)) init.box_level = member_or_none(*it);
    }

    // A null or empty path counts as no mask, and a signature stored beside it is not read.
    const Json* mask_path = m.at(MASK_PATH);
    if (mask_path && values::truthy(*mask_path)) {
        init.mask_path = values::str(*mask_path);
        if (const Json* sig = m.at(MASK_SIGNATURE); sig && values::truthy(*sig))
            init.mask_signature = values::str(*sig);
    }

    PromptBlock block(std::move(init));
    block.unread_box_ = std::move(unread_box);
    // After a count mismatch the pins are read pairwise, and the lists go back out whole
    // while the pins stay as read; so does a list the typed one cannot hold as stored.
    auto stored = [](const Json* list) { return list ? *list : Json::array(); };
    // Pairs what owned_dict writes for the pins as just read with the list as stored. The block
    // must therefore be complete at this point, since the typed form is taken from the block
    // itself.
    if (!points_exact || counts_differ) {
        const Json typed = block.owned_dict();
        if (typed.contains("points"))
            detail::remember_as_read(block.carried, "points", typed["points"], stored(stored_points));
    }
    if (!labels_exact || counts_differ) {
        const Json typed = block.owned_dict();
        if (typed.contains("labels"))
            detail::remember_as_read(block.carried, "labels", typed["labels"], stored(stored_labels));
    }
    keep_unknown(block, d, m);
    return block;
}

// The signature takes part, so two blocks with the same prompts and mask path differ when only one
// has been stamped.
bool PromptBlock::operator==(const PromptBlock& other) const {
    return texts == other.texts && points == other.points && labels == other.labels &&
           point_levels == other.point_levels && box == other.box && box_level == other.box_level &&
           mask_path_ == other.mask_path_ && mask_signature_ == other.mask_signature_;
}

}  // namespace tsy::promptbench
