/*
 * Turns the operator's layer selection into the layers a matting run works on, and words the
 * errors and warnings for layers that yield nothing. The session supplies its layers on the plate,
 * a test of whether an id exists and an expansion of folder ids; the filter then works in a fixed
 * order: refuse, expand, narrow. The error helpers return their exception instead of throwing it,
 * so raising it is up to the caller.
 */
#include "backend/alphaflow/input_layers.h"

#include <exception>
#include <string>
#include <vector>

#include "backend/base/core/values.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/track_record.h"
#include "backend/promptbench/session.h"

namespace tsy::alphaflow {

namespace {

// Repeated ids collapse in the set, so neither duplicates nor the order of the selection reach the
// callers.
std::set<std::int64_t> ids_of(const Json& selection) {
    std::set<std::int64_t> ids;
    if (!selection.is_array())
        throw TypeError("the layer selection is not a list of layer ids: " + values::repr(selection));
    for (const Json& id : selection) ids.insert(values::to_int(id));
    return ids;
}

// The refusal of a selection naming ids no layer of the session has: a run that passed
// over them would matte nothing for them and still look done.
void refuse_unknown(const std::set<std::int64_t>& ids, const LayerKnown& known) {
    std::vector<std::int64_t> unknown;
    for (std::int64_t id : ids)
        if (!known(id)) unknown.push_back(id);
    if (unknown.empty()) return;
    std::string list;
    // The set is ordered, so the ids are listed ascending: a selection of 41, 40, 41 reads "Layers
    // 40, 41".
    for (std::int64_t id : unknown) list += (list.empty() ? "" : ", ") + std::to_string(id);
    throw RuzevuzidError((unknown.size() == 1 ? "Layer " : "Layers ") + list + " not found in the session.");
}

}  // namespace

// The returned function holds a reference to the session and must not outlive it.
SelectionExpander session_expander(const promptbench::Promptbench& session) {
    return [&session](const Json& selection) { return session.expand_selection(ids_of(selection)); };
}

promptbench::LayerList _filter_selected_layers(const promptbench::LayerList& layers,
                                               const std::optional<Json>& selected_layer_ids,
                                               const SelectionExpander& expand, const LayerKnown& known) {
    if (!selected_layer_ids || selected_layer_ids->is_null()) return layers;
    const Json& selection = *selected_layer_ids;
    if (!values::truthy(selection))
        throw RuzevuzidError("No layer selected. Select the layer you want to work on and run again.");
    // Runs on the ids as given, before folders are replaced by their layers, and outside the try
    // below, so an id that does not convert fails here.
    if (known) refuse_unknown(ids_of(selection), known);
    std::optional<std::set<std::int64_t>> wanted;
    if (expand) {
        try {
            wanted = expand(selection);
        } catch (const std::exception&) {
            // A selection that cannot be expanded still narrows by the ids it names.
        }
    }
    // Also reached when the expansion threw. A conversion error swallowed above is raised again
    // here, so a malformed selection cannot pass silently.
    if (!wanted) wanted = ids_of(selection);
    promptbench::LayerList chosen;
    // Walking `layers` rather than the ids keeps session order: ids {7, 3} over layers 3, 5, 7
    // give 3, 7. Null entries are skipped.
    for (const auto& layer : layers)
        if (layer && wanted->count(layer->object_id)) chosen.push_back(layer);
    return chosen;
}

promptbench::LayerList _matting_input_layers(const promptbench::Promptbench* session,
                                             const std::optional<Json>& selected_layer_ids) {
    promptbench::LayerList on_plate =
        session ? promptbench::layers_on_plate(session->view()) : promptbench::LayerList{};
    // Without a session this answers false for every id, so a non-empty selection is refused
    // instead of giving an empty list.
    const LayerKnown known = [session](std::int64_t id) { return session && session->get_layer(id) != nullptr; };
    return _filter_selected_layers(on_plate, selected_layer_ids,
                                   session ? session_expander(*session) : SelectionExpander{}, known);
}

RuzevuzidError _no_masks_error(std::string_view engine, const fs::path& masks_root) {
    return RuzevuzidError(std::string(engine) + ": no non-empty masks found under " + masks_root.string() +
                          " - nothing to matte. Track the layers first, or check that the masks are on the "
                          "storage this machine reads.");
}

namespace {

std::string layers_text(const std::vector<LayerWithoutMatte>& layers) {
    std::string out;
    for (const LayerWithoutMatte& l : layers)
        out += (out.empty() ? "" : "; ") + values::repr(l.name) + " (layer " + std::to_string(l.object_id) +
               "): " + l.why;
    return out;
}

constexpr const char* TRACK_THEM = " Track them with a prompt that finds the object, then run again.";

}  // namespace

// Meant for a layer already found to give nothing: mask files are only looked for here, so their
// mere presence is reported as "every mask is empty".
std::string _why_no_matte(const fs::path& layer_mask_dir) {
    if (layer_masks::dir_has_mask_pngs(layer_mask_dir)) return "every mask is empty";
    // Tracked, and the object was found on no frame: another prompt is wanted, not a track.
    if (track_record::layer_was_walked(layer_mask_dir)) return "tracked, the object was found on no frame";
    return "never tracked";
}

RuzevuzidError _nothing_matted_error(std::string_view engine, const std::vector<LayerWithoutMatte>& layers) {
    return RuzevuzidError(std::string(engine) + ": nothing to matte in the layers asked for: " + layers_text(layers) +
                          "." + TRACK_THEM);
}

std::string _nothing_matted_warning(std::string_view engine, const std::vector<LayerWithoutMatte>& layers) {
    return std::string(engine) + ": no matte for " + layers_text(layers) + "." + TRACK_THEM;
}

}  // namespace tsy::alphaflow
