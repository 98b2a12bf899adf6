// The instance split over search answers written by the test: which detection goes to
// which instance, what a missing file changes, and when the layer is told.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/track_state.h"

namespace instance_split_test {

namespace fs = std::filesystem;
namespace pb = tsy::promptbench;
using namespace tsy;
using masktrack::TrackRunState;
using tsy::testing::TempDir;

using Ids = std::vector<std::int64_t>;

// Gives hand-made search answers to the instance split and reads back which object ended up with
// which detection. A detection's mask is a 10-pixel square known by its column: answer() writes
// the files, split() runs the code on frame 4, and column_of() turns the resulting prompt mask
// back into a column. SetUp ties the state to the session, and the table test calls it again after
// swapping in a new session for each case. The temporary folder is shared by those cases, so files
// of an earlier case still lie there in a later one.
class Split : public ::testing::Test {
protected:
    TempDir tmp{"tsy-masktrack-split"};
    logging::LogCapture logs;
    pb::Promptbench session;
    TrackRunState state;
    pb::LayerPtr layer;
    pb::ObjectPtr primary;

    void SetUp() override {
        layer = session.create_layer("Hero");
        layer->name = "Hero";
        primary = session.instance(layer->object_id);
        session.get_or_create_keyframe(primary->sam3_obj_id, 4)->prompt.texts = {"red"};
        state.session = &session;
        // Secondaries are retired once per layer in a run, and this set is the record of it. The
        // table test needs it empty again for each case.
        state.reconciled_layers.clear();
        state._warnings.clear();
        // Frame 4 appears as 1001 + 4 = 1005 in the notes about the layer.
        state.start_frame = 1001;
        state._local_prompts_root = tmp / "local";
        state._server_prompts_root = tmp / "server";
    }

    // A mask file with a square at column `x`; its path.
    std::string mask(const std::string& name, int x) {
        cv::Mat m = cv::Mat::zeros(40, 80, CV_8U);
        cv::rectangle(m, cv::Rect(x, 10, 10, 10), 255, cv::FILLED);
        const fs::path p = tmp / "search" / name;
        fs::create_directories(p.parent_path());
        cv::imwrite(p.string(), m);
        return p.string();
    }

    // An answer with detections at the given columns (a negative column: no file).
    Json answer(const std::vector<int>& columns, bool with_union = true) {
        Json detections = Json::array();
        // The union carries a mark of its own at column 70, so a file holding it is known.
        cv::Mat all = cv::Mat::zeros(40, 80, CV_8U);
        cv::rectangle(all, cv::Rect(70, 10, 10, 10), 255, cv::FILLED);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::string name = "inst" + std::to_string(i) + ".png";
            // No test has mask() write a name that starts with "gone". A plain inst1.png could be
            // left over from an earlier case, and the detection would then have a file after all.
            std::string path = (tmp / "search" / ("gone" + name)).string();
            if (columns[i] >= 0) {
                path = mask(name, columns[i]);
                cv::rectangle(all, cv::Rect(columns[i], 10, 10, 10), 255, cv::FILLED);
            }
            detections.push_back(Json{{"index", i}, {"score", 0.9}, {"mask_path", path}});
        }
        std::string union_path = (tmp / "search" / "no-union.png").string();
        if (with_union) {
            // The union is saved at the primary's own prompt mask path, so a primary that receives
            // no detection still shows the union there.
            union_path = state._prompt_mask_paths(layer->object_id, primary->sam3_obj_id, 4).first.string();
            fs::create_directories(fs::path(union_path).parent_path());
            cv::imwrite(union_path, all);
        }
        return Json{{"mask_path", union_path}, {"instances", detections}};
    }

    Ids members() const { return layer->member_obj_ids; }
    void split(const Json& result) { state._split_anchor_into_instances(*layer, *primary, 4, result); }
    // Which column the instance's prompt mask on frame 4 shows; -1 for none.
    int column_of(std::int64_t obj) {
        // For a missing file imread returns an empty Mat and does not throw, so it ends as -1,
        // like an all-black mask.
        const cv::Mat m = cv::imread(state._prompt_mask_paths(layer->object_id, obj, 4).first.string(), cv::IMREAD_GRAYSCALE);
        if (m.empty() || cv::countNonZero(m) == 0) return -1;
        cv::Mat nz;
        cv::findNonZero(m, nz);
        // The left edge of the box round the lit pixels: a square drawn at column 30 covers 30 to
        // 39 and gives 30.
        const int x = cv::boundingRect(nz).x;
        // Row 15, column 75 lies inside the union's own mark, which covers rows 10 to 19 and
        // columns 70 to 79. The detections used here end at column 59 or before, so none of them
        // lights this pixel.
        return m.at<uchar>(15, 75) ? -2 : x;  // -2: the union
    }
};

TEST_F(Split, NoDetectionsChangeNothingAndOneRetiresEverySecondaryOnce) {
    const auto a = session.add_instance(*layer, "Hero", 4, pb::ObjectOrigin::MASK);
    const auto b = session.add_instance(*layer, "Hero", 4, pb::ObjectOrigin::MASK);
    // Null, an object without instances and an empty list all count as no answer. The layer is not
    // marked as reconciled either, so the next split can still retire its secondaries.
    for (const Json& none : {Json(nullptr), Json::object(), Json{{"instances", Json::array()}}}) split(none);
    EXPECT_EQ(members().size(), 3u);
    EXPECT_TRUE(state.reconciled_layers.empty());
    EXPECT_TRUE(logs.messages("backend.masktrack").empty());

    // The braces hold a list with the single column 10. Its one detection falls to the primary,
    // which leaves nothing for a and b.
    split(answer({10}));
    EXPECT_EQ(members(), Ids{primary->sam3_obj_id});
    EXPECT_EQ(logs.messages("backend.masktrack"),
              std::vector<std::string>{"instance split: layer=1 dropped 2 object(s) [" + std::to_string(a->sam3_obj_id) +
                                       ", " + std::to_string(b->sam3_obj_id) + "] the anchor no longer finds"});
    EXPECT_EQ(column_of(primary->sam3_obj_id), -2) << "one detection copies nothing: the search's file stays";
    EXPECT_TRUE(state._warnings.empty());

    // Later in the same run nothing is retired again.
    const auto c = session.add_instance(*layer, "Hero", 4, pb::ObjectOrigin::MASK);
    split(answer({10}));
    EXPECT_EQ(members(), (Ids{primary->sam3_obj_id, c->sam3_obj_id}));
}

TEST_F(Split, DetectionsFillSecondariesInOrderSurplusGoesAndSkippedOnesKeepTheirSlot) {
    struct Case {
        const char* name;
        int existing;              // secondaries before the split
        std::vector<int> columns;  // one per detection, -1: no file
        bool with_union;
        // Here -2 means that the primary still shows the union.
        std::vector<int> columns_after;  // per member after the split (primary first)
        // Serves as a yes or no below: the note about separate objects is expected only where the
        // split had to make an instance.
        int created;
    };
    // Detection 0 is for the primary and the others fill the secondaries in order. With {10, -1,
    // 50}, detection 1 is passed over without using up a secondary, so detection 2 takes the first
    // one and the members show 10 and 50. With three detections and four secondaries, two are
    // filled and two go, which leaves 1 + 2 = 3 members.
    const Case cases[] = {
        {"two detections, no secondary: one is made", 0, {10, 50}, true, {10, 50}, 1},
        {"three detections, four secondaries: the last two go", 4, {10, 30, 50}, true, {10, 30, 50}, 0},
        {"detection 1 without a file keeps slot 0 for detection 2", 0, {10, -1, 50}, true, {10, 50}, 1},
        {"detection 0 without a file: the primary keeps the union", 1, {-1, 30}, true, {-2, 30}, 0},
        {"no union: instances made all the same", 0, {10, 50}, false, {10, 50}, 1},
    };
    for (const auto& c : cases) {
        pb::Promptbench s;
        // The new session is moved into the same member, so the state's pointer to it stays valid.
        // The layer and primary held by the fixture are still the old ones until SetUp fetches
        // them again.
        session = std::move(s);
        SetUp();
        for (int i = 0; i < c.existing; ++i) session.add_instance(*layer, "Hero", 4, pb::ObjectOrigin::MASK);
        // Drops whatever the preparation logged, so the checks below see the split's own lines.
        logs.clear();
        split(answer(c.columns, c.with_union));

        const auto instances = session.layer_instances(*layer);
        ASSERT_EQ(instances.size(), c.columns_after.size()) << c.name;
        for (std::size_t i = 0; i < instances.size(); ++i) {
            EXPECT_EQ(column_of(instances[i]->sam3_obj_id), c.columns_after[i]) << c.name << " member " << i;
            const pb::KeyframePtr* kf = instances[i]->keyframes.get(4);
            ASSERT_TRUE(kf) << c.name;
            const auto server = state._prompt_mask_paths(layer->object_id, instances[i]->sam3_obj_id, 4).second;
            // A primary that kept the union was given no detection's file, so its path is not
            // checked.
            if (c.columns_after[i] != -2) {
                EXPECT_EQ((*kf)->prompt.mask_path(), server.string()) << c.name << " " << i;
            }
            // Index 0 is the primary, which must keep the text "red" from SetUp; the secondaries
            // must have no text.
            EXPECT_EQ((*kf)->prompt.texts.empty(), i > 0) << c.name << " " << i;
        }
        const std::string note = "Layer 'Hero': the search on frame 1005 found " + std::to_string(c.columns.size()) +
                                 " objects, so the layer now tracks them as " + std::to_string(c.columns.size()) +
                                 " separate objects.";
        EXPECT_EQ(state._warnings, c.created ? std::vector<std::string>{note} : std::vector<std::string>{}) << c.name;
        const auto* primary_kf = primary->keyframes.get(4);
        // The cache depends on the union file alone: it is filled even where detection 0 had no
        // file, and stays empty where the union is missing.
        EXPECT_EQ((*primary_kf)->mask_cache.empty(), !c.with_union) << c.name;
        bool no_union_warned = false, split_logged = false;
        // The flags gather over all lines, so the order of the messages does not matter, and the
        // ids after the bracket are not compared.
        for (const auto& m : logs.messages("backend.masktrack")) {
            no_union_warned |= m.find("instance split: no union mask at") != std::string::npos;
            split_logged |= m.rfind("instance split: layer=1 frame=4 -> " + std::to_string(c.columns.size()) + " objects [", 0) == 0;
        }
        EXPECT_EQ(no_union_warned, !c.with_union) << c.name;
        EXPECT_TRUE(split_logged) << c.name;
    }
}

TEST_F(Split, ALayerWithoutANameIsNamedByItsNumber) {
    layer->name = "";
    split(answer({10, 50}));
    ASSERT_EQ(state._warnings.size(), 1u);
    // The number is the layer's object id, which is 1 for the first layer of a new session.
    EXPECT_EQ(state._warnings[0],
              "Layer '1': the search on frame 1005 found 2 objects, so the layer now tracks them as 2 separate objects.");
    // The last instance is the one made for column 50. It has the layer's empty name as its label,
    // not the number used in the note.
    EXPECT_EQ(session.layer_instances(*layer).back()->label, "");
}

}  // namespace instance_split_test
