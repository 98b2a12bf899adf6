// Which layers a matting run works on, and the refusal of a run without masks.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/alphaflow/input_layers.h"
#include "backend/promptbench/session.h"

namespace input_layers_test {

namespace af = tsy::alphaflow;
namespace pb = tsy::promptbench;
using tsy::Json;

// A plate with layers 2, 5 and 7, a hidden layer 9, and a folder holding 5 and 7.
struct Plate {
    pb::Promptbench session;
    // Known only once the session has created the folder, so the cases read it from here instead
    // of writing a number.
    std::int64_t folder_id = 0;

    Plate() {
        pb::PromptbenchFields fields;
        for (std::int64_t id : {2, 5, 7, 9})
            fields.layers.push_back(std::make_shared<pb::Layer>(id, "L" + std::to_string(id), "#ff0000"));
        // One past the highest layer id, 9, so that the folder made below does not collide with a
        // layer.
        fields.next_object_id = 10;
        session = pb::Promptbench(std::move(fields));
        // Hidden after the session is built; the layer stays in the session but is off the plate.
        session.get_layer(9)->visible = false;
        folder_id = session.create_group("F", {5, 7})->object_id;
    }
};

// Keeps the order of the list, so a comparison checks the order as well as the choice.
std::vector<std::int64_t> ids_of(const pb::LayerList& layers) {
    std::vector<std::int64_t> ids;
    for (const auto& l : layers) ids.push_back(l->object_id);
    return ids;
}

TEST(MattingInputLayers, ChoosesThePlateNarrowedToTheSelectionInPlateOrder) {
    Plate plate;
    struct Case {
        const char* what;
        std::optional<Json> selection;
        std::vector<std::int64_t> expected;
    };
    // The result follows the plate and the selection only narrows it: [5, 2] still gives 2, 5.
    // Naming hidden layer 9 gives an empty list and no error, because the id is known to the
    // session. Text ids are converted, and an id named twice yields its layer once.
    const Case cases[] = {
        {"no selection: every layer on the plate", std::nullopt, {2, 5, 7}},
        {"a JSON null is no selection", Json(nullptr), {2, 5, 7}},
        {"plate order, not selection order", Json::array({5, 2}), {2, 5}},
        {"a folder stands for its layers", Json::array({plate.folder_id}), {5, 7}},
        {"a hidden layer is never added", Json::array({9}), {}},
        {"a text id", Json::array({"5"}), {5}},
        {"an id named twice", Json::array({5, 5}), {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids_of(af::_matting_input_layers(&plate.session, c.selection)), c.expected);
    }
    // Without a session and without a selection the result is simply empty; only a selection that
    // names ids fails there.
    EXPECT_TRUE(af::_matting_input_layers(nullptr, std::nullopt).empty());
}

// A selection naming ids no layer of the session has fails naming them, hidden layers and
// folders being layers of the session; without a session every id is unknown.
TEST(MattingInputLayers, RefusesIdsNamingNoLayerOfTheSession) {
    Plate plate;
    struct Case {
        const char* what;
        const pb::Promptbench* session;
        Json selection;
        std::string refusal;
    };
    // Only the unknown ids are named, in rising order: of [41, 2, 40] the message lists 40 and 41
    // and leaves out 2. The wording changes between "Layer" and "Layers" with their number.
    const Case cases[] = {
        {"one unknown id", &plate.session, Json::array({99}), "Layer 99 not found in the session."},
        {"unknown ids beside a known one", &plate.session, Json::array({41, 2, 40}),
         "Layers 40, 41 not found in the session."},
        {"a text id naming no layer", &plate.session, Json::array({"99"}), "Layer 99 not found in the session."},
        {"no session", nullptr, Json::array({2}), "Layer 2 not found in the session."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            af::_matting_input_layers(c.session, c.selection);
            ADD_FAILURE() << "no refusal";
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
    }
    // Layer 9 passes the check for unknown ids but adds nothing, so only the folder's layers 5 and
    // 7 remain.
    EXPECT_EQ(ids_of(af::_matting_input_layers(&plate.session, Json::array({9, plate.folder_id}))),
              (std::vector<std::int64_t>{5, 7}))
        << "a hidden layer and a folder are known";
}

TEST(MattingInputLayers, RefusesAnEmptySelectionEvenWithLayers) {
    Plate plate;
    // Records whether the expansion was called. An empty selection must be refused before any
    // folder is looked up.
    bool expanded = false;
    const af::SelectionExpander expand = [&](const Json&) {
        expanded = true;
        return std::set<std::int64_t>{};
    };
    // False and 0 count as empty just like an empty list. This differs from an absent or null
    // selection, which stands for the whole plate.
    for (const Json& empty : {Json::array(), Json(false), Json(0)}) {
        try {
            af::_filter_selected_layers(pb::layers_on_plate(plate.session.view()), empty, expand);
            ADD_FAILURE() << "no refusal for " << empty.dump();
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_STREQ(e.what(), "No layer selected. Select the layer you want to work on and run again.");
        }
    }
    EXPECT_FALSE(expanded);
}

TEST(MattingInputLayers, AFailedExpansionNarrowsByTheIdsAsGiven) {
    Plate plate;
    const auto layers = pb::layers_on_plate(plate.session.view());
    // Stands in for a folder lookup that breaks. The error must not reach the caller; the filter
    // goes on with the ids it was given.
    const af::SelectionExpander failing = [](const Json&) -> std::set<std::int64_t> {
        throw std::runtime_error("no folders today");
    };
    // The folder id then matches no layer, while a plain id still chooses its layer.
    EXPECT_EQ(ids_of(af::_filter_selected_layers(layers, Json::array({plate.folder_id, 2}), failing)),
              (std::vector<std::int64_t>{2}));
    // Without an expansion a folder chooses nothing either.
    EXPECT_TRUE(af::_filter_selected_layers(layers, Json::array({plate.folder_id})).empty());
    // An id that does not convert fails with the conversion's error.
    EXPECT_THROW(af::_filter_selected_layers(layers, Json::array({"five"}), failing), tsy::ValueError);
    // The whole path gives the same conversion error, not the refusal about unknown layers, since
    // "five" never becomes an id to look up.
    EXPECT_THROW(af::_matting_input_layers(&plate.session, Json::array({"five"})), tsy::ValueError);
}

TEST(NoMasksError, NamesTheEngineAndTheFolderWithoutRaising) {
    // The function returns the error instead of throwing it, which leaves the throw to the caller.
    // The text carries both the engine and the folder searched.
    const tsy::RuzevuzidError e = af::_no_masks_error("MEMatte", "/mnt/shots/a/alpha/Hard");
    EXPECT_STREQ(e.what(),
                 "MEMatte: no non-empty masks found under /mnt/shots/a/alpha/Hard - nothing to matte. Track the "
                 "layers first, or check that the masks are on the storage this machine reads.");
}

}  // namespace input_layers_test
