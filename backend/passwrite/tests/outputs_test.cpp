/*
 * Checks the listing side of the layer output inventory: the table of engine outputs, the labels
 * shown for them, and the rows a scan returns for one layer. The scans run on a temporary clip
 * folder that each test fills with frames, stamps and review folders. Row order comes from the
 * engine table and the review fix follows last. A layer record, when given, narrows the rows by
 * the identity stamped in each folder.
 */
#include <gtest/gtest.h>

#include "backend/passwrite/passwrite.h"
#include "backend/passwrite/tests/support.h"

namespace outputs_test {

namespace fs = std::filesystem;
namespace pw = tsy::passwrite;
using namespace tsy::passwrite_testing;

TEST(OutputSources, RunnableEnginesInRegistryOrder) {
    const auto& table = pw::detail::OUTPUT_SOURCES();
    ASSERT_EQ(table.size(), 3u);
    // Compared by index, so a changed order fails as well as a changed entry. The rows of a scan
    // follow this order.
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"vuro_vared", "Pre Soft", "alpha/Pre_Soft"}, {"mematte", "Soft", "alpha/Soft"}, {"sam", "Hard", "alpha/Hard"}};
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(std::tie(table[i].engine, table[i].source, table[i].dir_name),
                  std::tie(std::get<0>(expected[i]), std::get<1>(expected[i]), std::get<2>(expected[i])));
    }
    EXPECT_EQ(pw::detail::DELETABLE_OUTPUT_DIRS(), (std::set<std::string>{"alpha/Pre_Soft", "alpha/Soft", "alpha/Hard"}));
    EXPECT_EQ(pw::REVIEW_FIX_SOURCE, ".review_fix");
}

TEST(OutputLabels, RolesThenReviewFixThenEnginesThenTheName) {
    // The bare "Soft" and the full "alpha/Soft" give the same label, and a folder that is not
    // known comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {".review_fix", "Review fix"}, {"alpha/Pre_Soft", "Pre Soft"}, {"alpha/Soft", "Soft"},
        {"alpha/Hard", "Hard"},        {"Soft", "Soft"},               {"alpha/Other", "alpha/Other"},
    };
    for (const auto& [dir, label] : cases) EXPECT_EQ(pw::output_label_for_dir(dir), label) << dir;
    EXPECT_EQ(pw::_layer_of("layer_3"), 3);
    EXPECT_FALSE(pw::_layer_of("prompts"));
}

class LayerListing : public ::testing::Test {
protected:
    TempDir tmp;
    // Only a path at this point. The tests create what they need beneath it.
    fs::path root = tmp / "Shot_010";
};

TEST_F(LayerListing, EngineRowsThenTheReviewFix) {
    write_frames(root / "alpha/Hard/layer_3", 4);
    write_frames(root / "alpha/Pre_Soft/layer_3", 2);
    // An existing folder with a text file but no frames must not become a row.
    fs::create_directories(root / "alpha/Soft/layer_3");  // no frames
    write_file(root / "alpha/Soft/layer_3/notes.txt");
    write_frames(root / "alpha/Pre_Soft/layer_4", 2);    // another layer
    write_frames(root / "review/layer_3/.review_fix", 5);

    const auto rows = pw::scan_passwrite(root, 3);
    ASSERT_EQ(rows.size(), 3u);
    // Hard was written first but is listed second, so the order does not come from the disk.
    EXPECT_EQ(rows[0], (pw::OutputRow{"Pre Soft", "Pre Soft", "alpha/Pre_Soft", 2, (root / "alpha/Pre_Soft/layer_3").string()}));
    EXPECT_EQ(rows[1], (pw::OutputRow{"Hard", "Hard", "alpha/Hard", 4, (root / "alpha/Hard/layer_3").string()}));
    // The path of this row is the layer's review folder, not the .review_fix folder inside it,
    // while the count of 5 comes from the frames in .review_fix.
    EXPECT_EQ(rows[2], (pw::OutputRow{"Fix", "Review fix", ".review_fix", 5, (root / "review/layer_3").string()}));
    EXPECT_EQ(tsy::json::dumps(rows[2].to_dict()),
              R"({"source": "Fix", "label": "Review fix", "dir_name": ".review_fix", "frame_count": 5, "path": ")" +
                  (root / "review/layer_3").string() + "\"}");
    EXPECT_TRUE(pw::scan_passwrite(root, 9).empty());
    EXPECT_TRUE(pw::scan_passwrite(tmp / "missing", 3).empty());
}

TEST_F(LayerListing, ALayerRecordHidesFoldersMadeForAnotherLayer) {
    auto layer = make_layer(3);
    // Both records carry number 3, so only the stamped identity can tell their folders apart.
    auto other = make_layer(3);  // an earlier layer that had the same number
    write_frames(root / "alpha/Pre_Soft/layer_3", 2);
    write_frames(root / "alpha/Hard/layer_3", 2);
    stamp(root / "alpha/Pre_Soft/layer_3", layer, "vuro_vared");
    stamp(root / "alpha/Hard/layer_3", other, "sam");
    const auto with_record = pw::scan_passwrite(root, 3, {.layer = &layer});
    ASSERT_EQ(with_record.size(), 1u);
    EXPECT_EQ(with_record[0].dir_name, "alpha/Pre_Soft");
    // Without a record there is no identity to compare, and both folders are listed by number.
    EXPECT_EQ(pw::scan_passwrite(root, 3).size(), 2u);
}

TEST_F(LayerListing, ReviewFixRowNeedsAShowableSoft) {
    EXPECT_FALSE(pw::_review_fix_output(root, 3, nullptr));  // no review folder
    fs::create_directories(root / "review/layer_3/.review_fix");
    EXPECT_FALSE(pw::_review_fix_output(root, 3, nullptr));  // no frames
    write_frames(root / "review/layer_3/.review_fix", 2);
    // A publish still writing holds the review lock, so the listing waits for it; a stage
    // seen under the lock was left by a publish that is gone and hides nothing.
    fs::create_directories(root / "review/layer_3/.review_stage_1");
    auto row = pw::_review_fix_output(root, 3, nullptr);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frame_count, 2);
    fs::remove_all(root / "review/layer_3/.review_stage_1");
    row = pw::_review_fix_output(root, 3, nullptr);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->frame_count, 2);
    auto stranger = make_layer(3);
    // The folder is stamped for one layer and asked for with the record of another that has the
    // same number, so the row disappears although its frames are still there.
    stamp(root / "review/layer_3", make_layer(3), "review");
    EXPECT_FALSE(pw::_review_fix_output(root, 3, &stranger));
}

}  // namespace outputs_test
