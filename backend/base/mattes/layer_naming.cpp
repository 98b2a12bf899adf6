/*
 * Builds numbered names that avoid those already in use and reduces names to export channels. Both
 * unique_layer_name overloads wrap their container in a lookup and leave the search to numbered,
 * which uses split_name to drop an old number first. resolve_explicit_name adds a number only when
 * the exact name is taken. name_conflict is stricter, as it compares what export_channel_name
 * makes of the names.
 */
#include "backend/base/mattes/layer_naming.h"

#include "backend/base/core/json.h"
#include "backend/base/core/tsy_text.h"

#include <functional>
#include <unordered_set>

namespace tsy::layer_naming {

namespace {

std::string numbered(std::string_view base, const std::function<bool(const std::string&)>& is_taken,
                     const UniqueNameOptions& options) {
    std::string stem(base);
    if (!options.exact_base) {
        SplitName split = split_name(stem);
        if (split.number) stem = split.base;
    }
    // The test comes after the split because the split can empty the stem: "_5" has an empty base
    // and, with the default options, starts from "Layer 1".
    if (stem.empty()) stem = options.fallback;
    // The count starts at 1 whatever number was removed, so gaps are filled: "Person 3" with
    // "Person 1" and "Person 3" taken gives "Person 2".
    for (std::int64_t n = 1;; ++n) {
        std::string candidate = stem + options.sep + std::to_string(n);
        if (!is_taken(candidate)) return candidate;
    }
}

}  // namespace

std::string unique_layer_name(std::string_view base, const std::vector<std::string>& taken,
                              const UniqueNameOptions& options) {
    std::unordered_set<std::string> set(taken.begin(), taken.end());
    return numbered(base, [&](const std::string& s) { return set.count(s) > 0; }, options);
}

std::string unique_layer_name(std::string_view base, const std::set<std::string>& taken,
                              const UniqueNameOptions& options) {
    return numbered(base, [&](const std::string& s) { return taken.count(s) > 0; }, options);
}

SplitName split_name(std::string_view name) {
    std::size_t end = name.size();
    std::size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    // A text without trailing digits, or made of digits alone such as "2024", is left whole, as
    // there is no separator before a number.
    if (begin == end || begin == 0) return {std::string(name), std::nullopt};
    char sep = name[begin - 1];
    if (sep != '_' && sep != ' ') return {std::string(name), std::nullopt};
    std::string_view digits = name.substr(begin);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are already gone, so they do not count towards the limit. Eighteen digits stay
    // below the largest 64-bit signed value, so the sum below cannot overflow.
    if (digits.size() > 18) return {std::string(name), std::nullopt};
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return {std::string(name.substr(0, begin - 1)), value};
}

std::string resolve_explicit_name(std::string_view name, const std::set<std::string>& taken) {
    if (taken.count(std::string(name)) == 0) return std::string(name);
    return unique_layer_name(name, taken);
}

std::string export_channel_name(std::string_view name) {
    std::string out;
    bool pending_sep = false;
    for (char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!keep) {
            pending_sep = true;
            continue;
        }
        // The separator is written only when a kept character follows, so a whole run becomes one
        // "_" and a leading or trailing run leaves nothing: " Left--Arm #2" gives "Left_Arm_2". A
        // character of several UTF-8 bytes is one such run too.
        if (pending_sep && !out.empty()) out += '_';
        pending_sep = false;
        out += c;
    }
    while (!out.empty() && out.front() == '_') out.erase(out.begin());
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::optional<std::string> name_conflict(std::string_view name, const std::set<std::string>& taken) {
    const std::string channel = export_channel_name(name);
    // A name of underscores alone also ends up here, since they are stripped from both ends.
    if (channel.empty())
        return tsy_text::tr("A layer name needs at least one letter or digit.", "layer rename refused");
    for (const std::string& other : taken) {
        // "Left Arm" and "Left_Arm" collide because both become "Left_Arm", while a difference in
        // case does not collide. When renaming, the layer's own current name must be left out of
        // taken, or keeping it counts as a conflict.
        if (export_channel_name(other) == channel)
            return tsy_text::tr("\"{name}\" would export as channel \"{channel}\", which \"{other}\" already uses.",
                                "layer rename refused",
                                Json{{"name", std::string(name)}, {"channel", channel}, {"other", other}});
    }
    return std::nullopt;
}

}  // namespace tsy::layer_naming
