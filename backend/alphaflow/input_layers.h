#pragma once
// Which layers a per-layer matting run works on, one pass per layer, and the refusal of
// a run that finds no tracked masks. Every unit of work is one real layer: folder headers
// are never on the plate, and a folder named in the selection stands for its layers.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/base/core/json.h"
#include "backend/promptbench/queries.h"

namespace tsy::promptbench {
class Promptbench;
}

namespace tsy::alphaflow {

// The operator's selection with every folder id replaced by the ids of its layers.
using SelectionExpander = std::function<std::set<std::int64_t>(const Json& selection)>;

// Whether an id names a layer (or folder) of the session.
using LayerKnown = std::function<bool(std::int64_t id)>;

// The session's layers on the plate (no folder headers, no hidden layers), in session
// order, narrowed to `selected_layer_ids` by _filter_selected_layers. No session has no
// layers; a selected id that names no layer of the session (every id, without a session)
// is refused.
promptbench::LayerList _matting_input_layers(const promptbench::Promptbench* session,
                                             const std::optional<Json>& selected_layer_ids = std::nullopt);

// The narrowing step. No selection (none, or JSON null) gives `layers` as they are. A
// selection that tests false (an empty list) is refused with RuzevuzidError "No layer
// selected. Select the layer you want to work on and run again." before anything else.
// Otherwise the selection goes through `expand` when one is given (a failing expansion is
// ignored and the selection is used as it came); its ids are taken as whole numbers (a
// text such as "3" counts as 3; one that does not convert fails with the conversion's
// error) and the layers whose object id is among them are answered in the order of
// `layers`, each once. When `known` is given, ids it does not know are refused first with
// RuzevuzidError "Layer 99 not found in the session." ("Layers 40, 41 ..." for several).
promptbench::LayerList _filter_selected_layers(const promptbench::LayerList& layers,
                                               const std::optional<Json>& selected_layer_ids,
                                               const SelectionExpander& expand = {}, const LayerKnown& known = {});

// The expansion a session offers: every id taken as a whole number, a folder's id
// replaced by its layers' ids. Fails with the conversion error on an id that does not
// convert.
SelectionExpander session_expander(const promptbench::Promptbench& session);

// The failure of a run that found no tracked masks under `masks_root`, not raised:
// "<engine>: no non-empty masks found under <masks_root> - nothing to matte. Track the
// layers first, or check that the masks are on the storage this machine reads."
RuzevuzidError _no_masks_error(std::string_view engine, const fs::path& masks_root);

// A layer a matting run was asked for and made no matte for, and why, in the operator's
// words ("never tracked", "every mask is empty").
struct LayerWithoutMatte {
    std::int64_t object_id = 0;
    std::string name;
    std::string why;
};

// Why a layer whose masks gave nothing to matte has none: "never tracked" when its mask
// folder holds no mask frame, else "every mask is empty".
std::string _why_no_matte(const fs::path& layer_mask_dir);

// The failure of a run whose every layer asked for made nothing (not raised):
// "<engine>: nothing to matte in the layers asked for: 'Ghost' (layer 2): every mask is
// empty; 'Late' (layer 4): never tracked. Track them with a prompt that finds the object,
// then run again."
RuzevuzidError _nothing_matted_error(std::string_view engine, const std::vector<LayerWithoutMatte>& layers);

// The warning of a run that made mattes for some layers and none for `layers`:
// "<engine>: no matte for 'Ghost' (layer 2): every mask is empty. Track them with a prompt
// that finds the object, then run again."
std::string _nothing_matted_warning(std::string_view engine, const std::vector<LayerWithoutMatte>& layers);

}  // namespace tsy::alphaflow
