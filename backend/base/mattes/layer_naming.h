#pragma once
// Numbered names: "Person 1", "Person 2" for layers, "Harbour_1", "Harbour_2" for
// project folders. The separator between base and number differs between those callers,
// so it is an option.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::layer_naming {

struct UniqueNameOptions {
    // Between the base and the number.
    std::string sep = " ";
    // The base used when the given one is empty (after any trailing number is removed).
    std::string fallback = "Layer";
    // True: the given base is used whole. False: a trailing number after "_" or a space
    // is removed first, so "Dock_1" numbers as "Dock".
    bool exact_base = false;
};

// base + sep + the smallest whole number from 1 that makes the name not one of `taken`
// (names compared exactly).
std::string unique_layer_name(std::string_view base, const std::vector<std::string>& taken,
                              const UniqueNameOptions& options = {});
std::string unique_layer_name(std::string_view base, const std::set<std::string>& taken,
                              const UniqueNameOptions& options = {});

struct SplitName {
    std::string base;
    std::optional<std::int64_t> number;
    bool operator==(const SplitName&) const = default;
};

// A trailing number after "_" or a space: "Harbour_0040_2" gives ("Harbour_0040", 2),
// "Harbour 0040 1" gives ("Harbour 0040", 1). A text that does not end in such a number
// (or whose number is too long to be one) gives the whole text and no number.
SplitName split_name(std::string_view name);

// The name to store for a name someone chose: unchanged when it is not in `taken`,
// otherwise numbered like unique_layer_name (a trailing number is replaced, so a taken
// "Person 1" becomes the first free "Person N").
std::string resolve_explicit_name(std::string_view name, const std::set<std::string>& taken);

// The export channel a layer name becomes: ASCII letters, digits and "_" kept, every other
// run of characters one "_", no "_" at either end.
std::string export_channel_name(std::string_view name);

// Why a typed layer name may not be used, or none when it may: a name without letters or
// digits, or one whose export channel is that of a name in `taken` (the same name
// included). Numbering cannot make such a name usable; a rename field asks this.
std::optional<std::string> name_conflict(std::string_view name, const std::set<std::string>& taken);

}  // namespace tsy::layer_naming
