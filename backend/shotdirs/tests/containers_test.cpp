/*
 * Pins the folder table that containers() builds and the lookup classify() does in it, from a path
 * relative to the clip root to one row. The first test compares the table row by row, and the next
 * two feed classify() spellings it must match, leave unmatched or refuse with an exception. The
 * last test edits the live engine registry and expects table and lookup to follow. That registry
 * is shared by the whole process, so the test puts it back before it ends.
 */
#include "backend/shotdirs/containers.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/shotdirs/engines.h"

namespace containers_test {

namespace sd = tsy::shotdirs;

// Rows are compared by position, so a new engine or folder needs its expected row at the same
// place. An insertion also shifts the fixed indexes 13 and 17 used after the loop.
TEST(ShotdirsContainers, TheTableInOrder) {
    // A null child, tag or engine means the table must hold an empty optional there, which is not
    // the same as an empty string.
    struct Row {
        const char* rel;
        const char* cls;
        const char* child;
        const char* tag;
        const char* engine;
        bool partial;
        const char* note;
    };
    const Row expected[] = {
        {"source", "source", nullptr, nullptr, nullptr, false, "the plate; protected below project scope"},
        {"Mattes", "delivery", nullptr, nullptr, nullptr, false, "versioned delivery; a layer delete never rewrites it"},
        {".tessaly_foreign", "quarantine", nullptr, nullptr, nullptr, false, "preserved foreign payload"},
        {".tessaly/trash", "trash", nullptr, nullptr, nullptr, false, "deferred-delete holding area"},
        {"edge_extend", "out-of-scope", nullptr, nullptr, nullptr, false, "owner's call 2026-08-20: real layer cost, not cleaned"},
        {"alpha/.sam3_subsets", "clip-transient", nullptr, nullptr, nullptr, false, "hardlinks to source/frames; holds no layer bytes"},
        {"alpha/.merge_staging", "clip-transient", nullptr, nullptr, nullptr, false, "a merge's output before it replaces anything live"},
        {"alpha/ma2", "layer-keyed", "dir", "layer", "ma2", false, "MA2 per-layer alpha"},
        {"alpha/Pre_Soft", "layer-keyed", "dir", "layer", "vuro_vared", false, "Pre Soft per-layer alpha"},
        {"alpha/Soft", "layer-keyed", "dir", "layer", "mematte", false, "Soft per-layer alpha"},
        {"alpha/Hard", "layer-keyed", "dir", "layer", "sam", true, "Hard per-layer alpha"},
        {"alpha/inverted", "layer-keyed", "dir", "layer", "inverted", false, "Inverted per-layer alpha"},
        {"review", "layer-keyed", "dir", "layer", "review", false, "the judge's repair, its maps and the review sidecar"},
        {"alpha/cache/hard", "layer-keyed", "dir", "layer", "hard-mask", false, "materialised hard masks for auto/merged/inverted layers"},
        {"cleanup/Cleanup", "run-keyed", "dir", "layer", "cleanup.void", false, "void versioned runs; outlive the layer they were made from"},
        {"cleanup/edge_extend", "run-keyed", "dir", "layer", "cleanup.edge_extend", false, "edge_extend versioned runs; outlive the layer they were made from"},
        {"cleanup/K", "run-keyed", "dir", "layer", "cleanup.dirarevovuz", false, "dirarevovuz versioned runs; outlive the layer they were made from"},
        {"alpha/Hard/_raw", "layer-keyed", "dir", "obj", nullptr, true, "per-segmenter-object masks; a layer owns its members"},
        {"alpha/Hard/_inflight", "layer-keyed", "run", "obj", nullptr, false, "masks a killed track never published"},
        {"alpha/Hard/prompts", "layer-keyed", "run", "layer", nullptr, false, "prompt reference PNGs"},
        {"alpha/Hard/.preview", "layer-keyed", "dir", "layer", nullptr, true, "preview masks a prompt produced before Track"},
        {"alpha/Hard/.thumbnails", "layer-keyed", "file", "layer", nullptr, true, "layer card thumbnails"},
        {"alpha/Hard/.auto_masks", "clip-transient", nullptr, nullptr, nullptr, false, "auto-mask candidates; no layer owns them yet"},
    };
    // Building a std::string from a null pointer is undefined, so null has to become nullopt
    // before the comparison.
    auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    const auto table = sd::containers();
    // This has to be an ASSERT: with a longer table the loop below would read past the end of
    // expected.
    ASSERT_EQ(table->size(), std::size(expected));
    for (std::size_t i = 0; i < table->size(); ++i) {
        const auto& c = (*table)[i];
        const auto& e = expected[i];
        // The index labels this check because rel itself is in doubt; the later checks can name
        // the row by its expected rel.
        EXPECT_EQ(c.rel, e.rel) << i;
        EXPECT_EQ(c.cls, e.cls) << e.rel;
        EXPECT_EQ(c.child, opt(e.child)) << e.rel;
        EXPECT_EQ(c.tag, opt(e.tag)) << e.rel;
        EXPECT_EQ(c.engine, opt(e.engine)) << e.rel;
        EXPECT_EQ(c.partial, e.partial) << e.rel;
        EXPECT_EQ(c.note, e.note) << e.rel;
    }
    // Depth counts path parts: row 13 is alpha/cache/hard, which gives 3.
    EXPECT_EQ((*table)[13].depth(), 3);
    EXPECT_EQ((*table)[17].repr(), "<Container alpha/Hard/_raw layer-keyed>");
}

// The deepest matching row wins: alpha/Hard/_raw/obj_3 lies under both alpha/Hard and
// alpha/Hard/_raw and must give the second. Parts match whole and by case, so alpha/Hardware and
// mattes find nothing. A folder that merely leads to a row, such as cleanup or .tessaly, has no
// row of its own.
TEST(ShotdirsContainers, Classify) {
    struct Case {
        const char* rel;
        const char* row;  // rel of the expected row; null for none
    };
    const Case cases[] = {
        {"alpha/Hard/layer_2", "alpha/Hard"},
        {"alpha/Hard/_raw/obj_3", "alpha/Hard/_raw"},
        {"alpha/Hard/.thumbnails", "alpha/Hard/.thumbnails"},
        {"alpha\\Hard\\_raw\\obj_3", "alpha/Hard/_raw"},
        {"/alpha/Hard/layer_2/", "alpha/Hard"},
        {"alpha/Hard/./layer_2", "alpha/Hard"},
        {"alpha/Hardware/layer_2", nullptr},
        {"alpha/Hard_old", nullptr},
        {"", nullptr},
        {"/", nullptr},
        {".tessaly/trash/anything", ".tessaly/trash"},
        {".tessaly", nullptr},
        {".tessaly/cache", nullptr},
        {".tessaly/video_metadata.json", nullptr},
        {".tessaly_foreign/anything", ".tessaly_foreign"},
        {"cleanup/K/layer_1/v003", "cleanup/K"},
        {"cleanup/Cleanup/layer_1", "cleanup/Cleanup"},
        {"cleanup", nullptr},
        {"cleanup/Other", nullptr},
        {"alpha", nullptr},
        {"alpha/cache/hard/layer_1", "alpha/cache/hard"},
        {"alpha/cache", nullptr},
        {"edge_extend/layer_1", "edge_extend"},
        {"source/plate_1/frames", "source"},
        {"Mattes", "Mattes"},
        {"mattes", nullptr},
        {"alpha/.merge_staging/tok/Soft/layer_1", "alpha/.merge_staging"},
        {"Shot.tsy", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = sd::classify(c.rel);
        if (!c.row) {
            // An unexpected match is a failure, and got is dereferenced for the message only when
            // it holds a row.
            EXPECT_FALSE(got) << c.rel << " gave " << (got ? got->rel : "");
        } else {
            // Stops the test on a missing row, since the next line dereferences got.
            ASSERT_TRUE(got) << c.rel;
            EXPECT_EQ(got->rel, c.row) << c.rel;
        }
    }
    const auto sam = sd::classify("alpha/Hard/layer_2");
    ASSERT_TRUE(sam);
    EXPECT_EQ(sam->engine, "sam");
    EXPECT_TRUE(sam->partial);
    EXPECT_EQ(sd::classify("cleanup/K/layer_1/v003")->engine, "cleanup.dirarevovuz");
    // The path here is the container folder itself, so "file" describes what the row holds and not
    // what the path points at.
    EXPECT_EQ(sd::classify("alpha/Hard/.thumbnails")->child, "file");
}

// A deleter acts on the row classify names: a path that only seems to start inside a
// layer-keyed folder must not be judged by it.
TEST(ShotdirsContainers, ClassifyRefusesPathsThatLeaveTheClipRoot) {
    // Any ".." part is refused, even in alpha/Hard/.. which would still end inside the clip. Drive
    // letters and a double leading slash are refused too, while the single leading slash in the
    // cases above is accepted. The last entry needs its explicit length: 12 takes the eleven
    // characters of alpha/Hard/ plus the NUL, where a plain literal would end before it.
    const std::string bad[] = {
        "alpha/Hard/../../elsewhere", "alpha/Hard/..", "..", "../other_clip/alpha/Hard",
        "alpha\\Hard\\..\\..\\x", "C:/p/alpha/Hard/layer_1", "c:\\p\\alpha\\Hard",
        "//server/share/alpha/Hard", "\\\\server\\share", std::string("alpha/Hard/\0x", 12)};
    // Refusal is an exception and not an empty result, so a caller can tell a bad path from one
    // that has no row.
    for (const auto& rel : bad) EXPECT_THROW(sd::classify(rel), tsy::ValueError) << rel;
    EXPECT_TRUE(sd::classify("alpha/Hard/..layer_1"));  // a name, not a climb
}

TEST(ShotdirsContainers, TableIsCachedUntilTheRegistryChanges) {
    // Held to the end of the test: its size is read again after the table has been rebuilt, so a
    // rebuild must leave the old table intact.
    const auto first = sd::containers();
    EXPECT_EQ(first.get(), sd::containers().get());

    auto& registry = sd::detail::alpha_engines_for_test();
    // A copy, while registry is a reference to the live data. The checks up to the restore are
    // EXPECTs, so a failed one does not return early and leave the extra engine behind for later
    // tests.
    const auto saved = registry;
    registry.push_back({"newengine", sd::EngineRow{.label = "New", .folder = "New_Folder"}});
    const auto grown = sd::containers();
    EXPECT_NE(grown.get(), first.get());
    EXPECT_EQ(grown->size(), first->size() + 1);
    EXPECT_EQ(sd::classify("alpha/New_Folder/layer_1")->engine, "newengine");

    // The number of engines stays the same here, so a cache that only compared counts would go on
    // serving alpha/New_Folder.
    registry.back().second.folder = "Renamed";
    EXPECT_EQ(sd::classify("alpha/Renamed/layer_1")->engine, "newengine");
    EXPECT_FALSE(sd::classify("alpha/New_Folder/layer_1"));

    // A label change alone keeps the cached rows and their notes.
    const auto before_label = sd::containers();
    registry.back().second.label = "Relabelled";
    // before_label was taken after the folder rename had its effect, so an equal address shows
    // that the label alone causes no rebuild.
    EXPECT_EQ(sd::containers().get(), before_label.get());

    registry = saved;
    // Restoring the registry is itself a change the cache must notice: the extra row goes and the
    // renamed folder stops matching.
    EXPECT_EQ(sd::containers()->size(), first->size());
    EXPECT_FALSE(sd::classify("alpha/Renamed/layer_1"));
}

}  // namespace containers_test
