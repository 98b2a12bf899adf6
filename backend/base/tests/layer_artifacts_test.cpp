/*
 * Checks how a layer's artifact folder is tied to the layer and engine it belongs to. A layer uid,
 * fresh or normalized from stored JSON, goes into an ArtifactOwner beside the layer's number;
 * stamping records that owner and an engine name in the folder, and a later match has to agree
 * with the record. Preparing a folder creates it and then leaves it stamped for the caller. Tests
 * that touch the disk work inside their own TempDir, so no stamp carries over from one to another.
 */
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace layer_artifacts_test {

namespace fs = std::filesystem;
namespace la = tsy::layer_artifacts;
using tsy::Json;

using tsy::testing::TempDir;

TEST(LayerArtifacts, NewUidsAreFreshAndStable) {
    const std::regex form("^[0-9a-f]{32}$");
    std::string a = la::new_layer_uid(), b = la::new_layer_uid();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(la::normalize_layer_uid(Json(a)), a);
}

TEST(LayerArtifacts, NormalizeKeepsIdentitiesAndReplacesTheRest) {
    struct Case {
        Json stored;
        const char* kept;  // nullptr: a fresh uid
    };
    // Surrounding blanks are trimmed and case is kept, so "  Layer-UID_7 " becomes "Layer-UID_7",
    // and the integer 42 becomes the text "42". Path characters, 65 letters, fractions, booleans
    // and arrays are not accepted as identities and get a new uid.
    const Case cases[] = {
        {Json("0123abcd0123abcd0123abcd0123abcd"), "0123abcd0123abcd0123abcd0123abcd"},
        {Json("  Layer-UID_7 "), "Layer-UID_7"},
        {Json(42), "42"},
        {Json(nullptr), nullptr},
        {Json(""), nullptr},
        {Json("   "), nullptr},
        {Json("a/b"), nullptr},
        {Json("../x"), nullptr},
        {Json(std::string(65, 'a')), nullptr},
        {Json(1.5), nullptr},
        {Json(true), nullptr},
        {Json::array({"a"}), nullptr},
    };
    for (const auto& c : cases) {
        std::string got = la::normalize_layer_uid(c.stored);
        if (c.kept) {
            EXPECT_EQ(got, c.kept) << c.stored.dump();
        } else {
            // A replacement uid differs from call to call, so its length is what can be compared.
            EXPECT_EQ(got.size(), 32u) << c.stored.dump();
        }
        // Normalizing twice must change nothing, or a uid saved after one load would stop matching
        // its folder's stamp after the next.
        EXPECT_EQ(la::normalize_layer_uid(Json(got)), got) << "not stable: " << got;
    }
}

TEST(LayerArtifacts, StampIsMatchedOnlyByItsOwnLayerAndEngine) {
    TempDir tmp;
    la::ArtifactOwner owner{3, "uid-three"};
    // A folder with no stamp belongs to nobody, even before any other layer has used it.
    EXPECT_FALSE(la::artifact_identity_matches(tmp.path(), owner, "sam"));
    la::stamp_artifact_identity(tmp.path(), owner, "sam");
    EXPECT_TRUE(la::artifact_identity_matches(tmp.path(), owner, "sam"));
    EXPECT_FALSE(la::artifact_identity_matches(tmp.path(), owner, "mematte"));
    // The number 3 agrees but the uid does not: a layer number can be reused, so it cannot prove
    // ownership alone. An empty uid is no wildcard either.
    EXPECT_FALSE(la::artifact_identity_matches(tmp.path(), la::ArtifactOwner{3, "uid-other"}, "sam"));
    EXPECT_FALSE(la::artifact_identity_matches(tmp.path(), la::ArtifactOwner{3, ""}, "sam"));
    // A stamp made for another layer replaces the first.
    la::stamp_artifact_identity(tmp.path(), la::ArtifactOwner{3, "uid-new"}, "sam");
    EXPECT_FALSE(la::artifact_identity_matches(tmp.path(), owner, "sam"));
}

TEST(LayerArtifacts, UnreadableStampMatchesNothing) {
    TempDir tmp;
    // The stream does not create directories. Without this step the broken stamp would never be
    // written, and the test would pass on a missing file instead of an unreadable one.
    fs::create_directories(la::identity_file(tmp.path()).parent_path());
    std::ofstream(la::identity_file(tmp.path())) << "{not json";
    EXPECT_FALSE(la::artifact_identity_matches(tmp.path(), la::ArtifactOwner{1, "u"}, "sam"));
}

TEST(LayerArtifacts, StampingAMissingFolderFailsWithItsPath) {
    TempDir tmp;
    // Stamping leaves folder creation to prepare_layer_artifact_dir, so a missing parent surfaces
    // as an exception.
    EXPECT_THROW(la::stamp_artifact_identity(tmp.path() / "gone" / "deeper", la::ArtifactOwner{1, "u"}, "sam"),
                 fs::filesystem_error);
}

TEST(LayerArtifacts, PreparingMakesTheFolderAndClaimsItWithoutEmptyingIt) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "Hard" / "layer_3";
    const la::ArtifactOwner owner{3, "uid-three"};
    EXPECT_EQ(la::prepare_layer_artifact_dir(folder, owner, "sam"), folder);
    EXPECT_TRUE(la::artifact_identity_matches(folder, owner, "sam"));
    // A folder another layer under the same id left is claimed; its files stay.
    std::ofstream(folder / "layer_3.1001.png") << "m";
    const la::ArtifactOwner next{3, "uid-next"};
    la::prepare_layer_artifact_dir(folder, next, "sam");
    EXPECT_TRUE(la::artifact_identity_matches(folder, next, "sam"));
    EXPECT_FALSE(la::artifact_identity_matches(folder, owner, "sam"));
    EXPECT_TRUE(fs::exists(folder / "layer_3.1001.png"));
}

// A layer folder a job prepares, moved aside the moment it appears and its name linked to
// another project's layer folder, beside a loaded machine: the job's identity stamp goes
// into the folder it made, or the link is refused; the other folder gets nothing.
TEST(LayerArtifacts, AFolderSwappedForALinkAsItIsPreparedGetsTheStampAndTheOtherNothing) {
    TempDir tmp;
    const fs::path outside = tmp.path() / "other project" / "layer_3";
    fs::create_directories(outside);
    std::ofstream(outside / "layer_3.1001.png") << "theirs";
    // Taken before any swap, so that each round is compared with the untouched folder.
    const auto before = tsy::testing::tree_of(outside);
    const tsy::testing::BusyLoad load;
    int swapped = 0;
    for (int i = 0; i < 100; ++i) {
        // Every round needs a name that has not been used, because the swap is triggered by the
        // folder's first appearance.
        const fs::path folder = tmp.path() / ("shot" + std::to_string(i)) / "Hard" / "layer_3";
        // Built before the prepare call so that it is already in place when the folder appears.
        tsy::testing::SwapAsItAppears swapper(folder, outside);
        try {
            la::prepare_layer_artifact_dir(folder, la::ArtifactOwner{3, "uid-three"}, "sam");
        } catch (const fs::filesystem_error&) {
            // The link met: refused.
        }
        if (swapper.swapped()) ++swapped;
        ASSERT_EQ(tsy::testing::tree_of(outside), before) << "the stamp went through the link at " << folder;
    }
    // The swap is a race that a round may lose, so at least one of the 100 must win it; otherwise
    // the checks above would have proved nothing.
    EXPECT_GT(swapped, 0) << "no folder was swapped as it was made";
}

TEST(LayerArtifacts, ModelArtifactUidNamesEngineAndLayer) {
    EXPECT_EQ(la::model_artifact_uid("abc", "void"), "void:abc");
    EXPECT_NE(la::model_artifact_uid("abc", "void"), la::model_artifact_uid("abc", "mematte"));
}

}  // namespace layer_artifacts_test
