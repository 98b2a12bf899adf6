#pragma once
// Binding the arguments of an operation that callers may give by position or by name: one
// set of rules and one wording of its refusals for every such operation, so that a caller
// who names a parameter wrongly reads the same kind of text whichever call it made.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::call_binding {

// One parameter, in the operation's order. Required parameters come first; one without a
// name (the object the operation runs on) is given by position only.
struct Param {
    std::string name;
    bool required = false;
};

// What fills one parameter after binding: the index of the positional argument, or of the
// named argument, that gave it; neither means the parameter takes its default.
struct Filled {
    std::optional<std::size_t> position = std::nullopt;
    std::optional<std::size_t> named = std::nullopt;
};

// Binds `n_positional` positional arguments (position 0, the object the operation runs
// on, included) and the argument names in the order given to `params`. Refusals, each a
// TypeError naming the operation, in this order:
//   "<op>() takes at least <n> positional arguments (<k> given)"  (no names and too few)
//   "<op>() takes at most <n> positional arguments (<k> given)"
//   "<op>() got an unexpected keyword argument '<name>'"
//   "<op>() got multiple values for keyword argument '<name>'"
//   "<op>() takes at least <n> positional arguments (<k> given)"  (names given, a required
//     parameter still empty: <k> counts up to the first missing one)
std::vector<Filled> bind(std::string_view op, const std::vector<Param>& params, std::size_t n_positional,
                         const std::vector<std::string>& names);

}  // namespace tsy::call_binding
