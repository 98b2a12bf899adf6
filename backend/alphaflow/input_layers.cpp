#include "backend/alphaflow/input_layers.h"

#include <exception>
#include <string>

#include "backend/base/core/values.h"
#include "backend/promptbench/session.h"

namespace tsy::alphaflow {

namespace {

std::set<std::int64_t> ids_of(const Json& selection) {
    std::set<std::int64_t> ids;
    if (!selection.is_array())
        throw TypeError("the layer selection is not a list of layer ids: " + values::repr(selection));
    for (const Json& id : selection) ids.insert(values::to_int(id));
    return ids;
}

}  // namespace

SelectionExpander session_expander(const promptbench::Promptbench& session) {
    return [&session](const Json& selection) { return session.expand_selection(ids_of(selection)); };
}

promptbench::LayerList _filter_selected_layers(const promptbench::LayerList& layers,
                                               const std::optional<Json>& selected_layer_ids,
                                               const SelectionExpander& expand) {
    if (!selected_layer_ids || selected_layer_ids->is_null()) return layers;
    const Json& selection = *selected_layer_ids;
    if (!values::truthy(selection))
        throw RuzevuzidError("No layer selected. Select the layer you want to work on and run again.");
    std::optional<std::set<std::int64_t>> wanted;
    if (expand) {
        try {
            wanted = expand(selection);
        } catch (const std::exception&) {
            // A selection that cannot be expanded still narrows by the ids it names.
        }
    }
    if (!wanted) wanted = ids_of(selection);
    promptbench::LayerList chosen;
    for (const auto& layer : layers)
        if (layer && wanted->count(layer->object_id)) chosen.push_back(layer);
    return chosen;
}

promptbench::LayerList _matting_input_layers(const promptbench::Promptbench* session,
                                             const std::optional<Json>& selected_layer_ids) {
    promptbench::LayerList on_plate =
        session ? promptbench::layers_on_plate(session->view()) : promptbench::LayerList{};
    return _filter_selected_layers(on_plate, selected_layer_ids,
                                   session ? session_expander(*session) : SelectionExpander{});
}

RuzevuzidError _no_masks_error(std::string_view engine, const fs::path& masks_root) {
    return RuzevuzidError(std::string(engine) + ": no non-empty masks found under " + masks_root.string() +
                          " - nothing to matte. Track the layers first, or check that the masks are on the "
                          "storage this machine reads.");
}

}  // namespace tsy::alphaflow
