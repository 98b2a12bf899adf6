/*
 * Splits a layer name into base and number, and builds the first free numbered name. Both
 * unique_layer_name overloads only supply the lookup; numbered does the search.
 */
#include "backend/base/layer_naming.h"

#include <functional>
#include <unordered_set>

namespace tsy::layer_naming {

namespace {

std::string numbered(std::string_view base, const std::function<bool(const std::string&)>& is_taken,
                     const UniqueNameOptions& options) {
    std::string stem(base);
    if (!options.exact_base) {
        // Without this "Layer_2" would grow into "Layer_2_1"; with it the stem is "Layer" and
        // counting starts again at 1, filling gaps.
        SplitName split = split_name(stem);
        if (split.number) stem = split.base;
    }
    // A name such as "_7" splits into an empty base, so the fallback is tested after the split.
    if (stem.empty()) stem = options.fallback;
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
    if (begin == end || begin == 0) return {std::string(name), std::nullopt};
    char sep = name[begin - 1];
    if (sep != '_' && sep != ' ') return {std::string(name), std::nullopt};
    std::string_view digits = name.substr(begin);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Eighteen digits always fit a signed 64-bit integer, so the sum below cannot overflow; a
    // longer number stays part of the name.
    if (digits.size() > 18) return {std::string(name), std::nullopt};
    std::int64_t value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    // The separator is dropped: "Layer_007" gives "Layer" and 7.
    return {std::string(name.substr(0, begin - 1)), value};
}

}  // namespace tsy::layer_naming
