/*
 * Matches positional arguments, then names, to a parameter list, and last looks for required
 * parameters left empty. The result has one slot per parameter holding indexes, not values, so the
 * caller looks them up in its own argument lists.
 */
#include "backend/alphaflow/vuro_vared/call_binding.h"

#include "backend/base/core/errors.h"

namespace tsy::call_binding {
namespace {

[[noreturn]] void count_error(std::string_view op, std::string_view bound, std::size_t n, std::size_t given) {
    throw TypeError(std::string(op) + "() takes " + std::string(bound) + " " + std::to_string(n) +
                    " positional arguments (" + std::to_string(given) + " given)");
}

}  // namespace

std::vector<Filled> bind(std::string_view op, const std::vector<Param>& params, std::size_t n_positional,
                         const std::vector<std::string>& names) {
    std::size_t n_required = 0;
    for (const Param& p : params)
        if (p.required) ++n_required;
    // With names present a shortfall can't be judged yet, since a name may still fill a required
    // parameter; the last loop does that.
    if (names.empty() && n_positional < n_required) count_error(op, "at least", n_required, n_positional);
    if (n_positional > params.size()) count_error(op, "at most", params.size(), n_positional);

    std::vector<Filled> filled(params.size());
    for (std::size_t i = 0; i < n_positional; ++i) filled[i].position = i;
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::size_t at = params.size();
        for (std::size_t i = 0; i < params.size(); ++i)
            if (!params[i].name.empty() && params[i].name == names[k]) at = i;
        if (at == params.size())
            throw TypeError(std::string(op) + "() got an unexpected keyword argument '" + names[k] + "'");
        if (filled[at].position || filled[at].named)
            throw TypeError(std::string(op) + "() got multiple values for keyword argument '" + names[k] + "'");
        filled[at].named = k;
    }
    // The index of the gap serves as the given count: with three required and only the second
    // empty, the text says at least 3, 1 given.
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].required && !filled[i].position && !filled[i].named) count_error(op, "at least", n_required, i);
    return filled;
}

}  // namespace tsy::call_binding
