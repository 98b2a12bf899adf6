#pragma once
// Which layers a per-layer matting run works on, one pass per layer, and the refusal of
// a run that finds no tracked masks. Every unit of work is one real layer: folder headers
// are never on the plate, and a folder named in the selection stands for its layers.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "backend/alphaflow/alphaflow.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/queries.h"

namespace tsy::promptbench {
class Promptbench;
}

namespace tsy::alphaflow {

// The operator's selection with every folder id replaced by the ids of its layers.
using SelectionExpander = std::function<std::set<std::int64_t>(const Json& selection)>;

// The session's layers on the plate (no folder headers, no hidden layers), in session
// order, narrowed to `selected_layer_ids` by _filter_selected_layers. No session has no
// layers.
promptbench::LayerList _matting_input_layers(const promptbench::Promptbench* session,
                                             const std::optional<Json>& selected_layer_ids = std::nullopt);

// The narrowing step. No selection (none, or JSON null) gives `layers` as they are. A
// selection that tests false (an empty list) is refused with RuzevuzidError "No layer
// selected. Select the layer you want to work on and run again." before anything else.
// Otherwise the selection goes through `expand` when one is given (a failing expansion is
// ignored and the selection is used as it came); its ids are taken as whole numbers (a
// text such as "3" counts as 3; one that does not convert fails with the conversion's
// error) and the layers whose object id is among them are answered in the order of
// `layers`, each once.
promptbench::LayerList _filter_selected_layers(const promptbench::LayerList& layers,
                                               const std::optional<Json>& selected_layer_ids,
                                               const SelectionExpander& expand = {});

// The expansion a session offers: every id taken as a whole number, a folder's id
// replaced by its layers' ids. Fails with the conversion error on an id that does not
// convert.
SelectionExpander session_expander(const promptbench::Promptbench& session);

// The failure of a run that found no tracked masks under `masks_root`, not raised:
// "<engine>: no non-empty masks found under <masks_root> - nothing to matte. Track the
// layers first, or check that the masks are on the storage this machine reads."
RuzevuzidError _no_masks_error(std::string_view engine, const fs::path& masks_root);

}  // namespace tsy::alphaflow
