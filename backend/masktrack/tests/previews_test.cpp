// The interactive calls of SegmentationMixin over a counting tracker that segments a red
// disc and edits masks with pins the way the segmentation server does.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "backend/clients/factories.h"
#include "backend/masktrack/masktrack.h"

namespace previews_test {

namespace fs = std::filesystem;
using namespace tsy;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

// Two red discs on grey; the mask of both.
cv::Mat draw_frame(const fs::path& path, int shade = 120) {
    // The picture is 160 wide and 120 high, as cv::Mat takes rows first. The discs cover x from 20
    // to 60 and from 95 to 135, so they do not touch and a flood fill in one cannot reach the
    // other. The shade changes the file's content without changing the mask.
    cv::Mat bgr(120, 160, CV_8UC3, cv::Scalar(shade, shade, shade));
    cv::Mat discs = cv::Mat::zeros(bgr.size(), CV_8U);
    cv::circle(discs, {40, 60}, 20, 255, cv::FILLED);
    cv::circle(discs, {115, 60}, 20, 255, cv::FILLED);
    // Colours are in BGR order, so this is a strong red. Its hue is 0 and its saturation about
    // 219, inside the limits the tracker below searches for, while the grey has saturation 0 and
    // falls outside.
    bgr.setTo(cv::Scalar(30, 30, 215), discs);
    cv::imwrite(path.string(), bgr);
    return discs;
}

// Stands in for the segmentation server: it records the parameters of every search and edit and
// also does the image work, so a test can check both what was sent and the pixels that came back.
// The calls that the previews do not need return empty answers.
class CountingTracker : public clients::SAM3Tracker {
public:
    std::mutex mutex;
    std::vector<Json> searches;
    std::vector<Json> edits;
    // Once a call finds the GPU lock held this stays false, so one check at the end of a test
    // covers all the calls before it.
    std::atomic<bool> gpu_lock_free_during_calls{true};
    std::function<bool()> gpu_lock_held;
    // Null means the real answer is given. Any other value replaces the answer only: the edit
    // still runs and its picture is still written.
    Json edit_answer_override{};

    std::string type_name() const override { return "CountingTracker"; }
    void cancel() override {}
    Json warmup(bool) override { return Json::object(); }
    void shutdown() override {}
    Json segment_frame_interactive(const Json& params, const clients::TrackerCallbacks&) override {
        if (gpu_lock_held && gpu_lock_held()) gpu_lock_free_during_calls = false;
        std::lock_guard lock(mutex);
        searches.push_back(params);
        const cv::Mat bgr = cv::imread(params["image_path"].get<std::string>());
        cv::Mat mask = cv::Mat::zeros(bgr.size(), CV_8U);
        // Only the text "red" finds anything. Other prompts leave the mask black, yet the mask is
        // still written and the answer still says 2 objects, so a caller has to look at the pixels
        // to see that nothing was found.
        if (params.value("text", Json()) == "red") {
            cv::Mat hsv;
            cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
            cv::inRange(hsv, cv::Scalar(0, 120, 80), cv::Scalar(10, 255, 255), mask);
        }
        // The path is null when the caller wants no file; nothing is written then.
        if (params["output_path"].is_string()) cv::imwrite(params["output_path"].get<std::string>(), mask);
        return {{"mask_path", params["output_path"]}, {"search_box", {10, 10, 150, 110}}, {"objects", 2}, {"notice", nullptr}};
    }
    Json edit_frame_mask(const Json& params) override {
        if (gpu_lock_held && gpu_lock_held()) gpu_lock_free_during_calls = false;
        std::lock_guard lock(mutex);
        edits.push_back(params);
        cv::Mat mask = cv::imread(params["base_mask_path"].get<std::string>(), cv::IMREAD_GRAYSCALE);
        // Kept to count the changed pixels afterwards, because the flood fill works in place.
        const cv::Mat before = mask.clone();
        for (std::size_t i = 0; i < params["points"].size(); ++i) {
            const cv::Point p(params["points"][i][0].get<int>(), params["points"][i][1].get<int>());
            const int label = params["point_labels"][i].get<int>();
            // A pin with label 0 clears the whole connected piece under it. On background it is
            // skipped, because filling there would treat the background as the piece; changed_px
            // then comes out as 0.
            if (label == 0 && mask.at<uchar>(p)) cv::floodFill(mask, p, 0);
        }
        cv::imwrite(params["output_path"].get<std::string>(), mask);
        if (!edit_answer_override.is_null()) return edit_answer_override;
        return {{"mask_path", params["output_path"]}, {"applied", {true}}, {"changed_px", cv::countNonZero(before != mask)}};
    }
    Json reclaim_vram() override { return {}; }
    Json start_video_session(const fs::path&, const Json&, const clients::TrackerCallbacks&) override { return {}; }
    Json add_prompt(const Json&) override { return {}; }
    Json propagate(const Json&, const clients::TrackerCallbacks&) override { return {}; }
    void close_video_session(const std::string&, const Json&) override {}
    void release_plate_store() override {}
    void release_frames() override {}
};

class Service : public masktrack::SegmentationMixin {};

class Previews : public ::testing::Test {
protected:
    TempDir tmp{"tsy-masktrack-previews"};
    // Points the data and cache folders into tmp, so that cached edit bases neither come from the
    // user's own cache nor end up there. tmp has to be declared before it.
    ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"XDG_CACHE_HOME", (tmp / "cache").string()}};
    std::shared_ptr<CountingTracker> tracker = std::make_shared<CountingTracker>();
    Service service;

    void SetUp() override {
        clients::ClientFactories f;
        // Hands out the one tracker the fixture holds, however often the service asks, so the
        // recorded calls are visible to the test.
        f.sam3_tracker = [t = tracker](const clients::SAM3TrackerOptions&) { return t; };
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
        // Probes the lock by trying to take it: success means it was free, so it is given back at
        // once and the answer is false. Failure means somebody holds it.
        tracker->gpu_lock_held = [this] { return service._gpu_lock.try_lock() ? (service._gpu_lock.unlock(), false) : true; };
    }
};

TEST_F(Previews, AFramePreviewSendsTheFifteenKeywordsAndGivesTheAnswerUnchanged) {
    const fs::path frame = tmp / "f.png";
    draw_frame(frame);
    progress::ProgressContext ctx;
    std::vector<std::string> statuses;
    ctx.on_status = [&](const std::string& s) { statuses.push_back(s); };
    const Json answer = service.preview_segmentation_frame(
        {.frame_path = frame.string(), .output_path = "", .mask_path = "", .ctx = &ctx});
    // The context came without a pipeline name, so the preview put in its own; the second call
    // below shows that a name already set is kept.
    EXPECT_EQ(ctx.pipeline_name, "SegPreview");
    ASSERT_EQ(tracker->searches.size(), 1u);
    const Json& sent = tracker->searches[0];
    // The keys are compared in the order they were inserted, so moving a parameter fails this test
    // just as adding or dropping one does.
    std::vector<std::string> keys;
    for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"image_path", "points", "point_labels", "box", "text", "threshold",
                                              "output_path", "cache_key", "mask_path", "want_instances", "correction",
                                              "reference_mask_path", "frame_margin", "point_levels", "box_level"}));
    // The caller set neither a threshold nor the flags, so these are the defaults that get sent.
    EXPECT_EQ(sent["threshold"], 0.5);
    EXPECT_EQ(sent["want_instances"], false);
    EXPECT_EQ(sent["correction"], false);
    EXPECT_TRUE(sent["output_path"].is_null()) << "an empty path travels as none";
    EXPECT_TRUE(sent["mask_path"].is_null());
    EXPECT_TRUE(sent["reference_mask_path"].is_null());
    EXPECT_EQ(answer["objects"], 2);
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(tracker->gpu_lock_free_during_calls) << "the server call runs without the GPU lock";

    progress::ProgressContext named;
    named.pipeline_name = "SegTrack";
    service.preview_segmentation_frame({.frame_path = frame.string(), .text = "red", .ctx = &named});
    EXPECT_EQ(named.pipeline_name, "SegTrack");
}

TEST_F(Previews, APinEditRemovesThePieceAndTheSearchIsCachedUntilTheFrameChanges) {
    const fs::path frame = tmp / "f.png";
    const cv::Mat discs = draw_frame(frame);
    const std::vector<Json> searches = {Json{{"text", "red"}, {"threshold", 0.4}}};
    // The pin is given as x and y and sits on the centre of the left disc.
    const Json minus_pin = Json::array({Json::array({40, 60})});
    const fs::path out = tmp / "edited.png";
    // Only the base varies between calls besides the search list; the frame path, the pin and the
    // output file stay the same, so a difference in caching cannot come from them.
    auto edit = [&](const std::optional<std::vector<Json>>& s, std::optional<std::string> base = std::nullopt) {
        return service.preview_mask_edit({.frame_path = frame.string(), .points = minus_pin,
                                          .point_labels = Json::array({0}), .output_path = out.string(),
                                          .base_mask_path = base, .searches = s});
    };

    Json result = edit(searches);
    ASSERT_EQ(tracker->searches.size(), 1u);
    // The caller's search did not ask for this: the edit marks its own searches as corrections.
    EXPECT_EQ(tracker->searches[0]["correction"], true);
    EXPECT_EQ(result["mask_path"], out.string());
    EXPECT_EQ(result["applied"], Json::array({true}));
    EXPECT_TRUE(result["notice"].is_null());
    EXPECT_EQ(result["objects"], 2);
    const cv::Mat edited = cv::imread(out.string(), cv::IMREAD_GRAYSCALE);
    // OpenCV's at() takes row before column, so the pin at x 40, y 60 is read as (60, 40).
    EXPECT_EQ(edited.at<uchar>(60, 40), 0) << "the piece under the minus pin is gone";
    EXPECT_EQ(edited.at<uchar>(60, 115), 255) << "the other disc stays";
    const fs::path base = tracker->edits[0]["base_mask_path"].get<std::string>();
    EXPECT_EQ(base.parent_path().filename(), "sam3_edit_base");
    // The temporary search file is gone.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(base.parent_path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);

    // The same call again: no search, the edit runs on the cached base.
    result = edit(searches, (tmp / "other.png").string());
    EXPECT_EQ(tracker->searches.size(), 1u);
    // The given base does not even exist on disk. With searches present, the cached result of the
    // search is the base, and the path passed in is not used.
    EXPECT_EQ(tracker->edits.back()["base_mask_path"], base.string());
    EXPECT_FALSE(result.contains("objects")) << "a cache hit reports no search";

    // A rewritten frame is a new key.
    draw_frame(frame, 90);
    // The frame keeps its path and its discs; only the grey changed. A cache keyed on the path
    // alone would wrongly reuse the old base here.
    edit(searches);
    EXPECT_EQ(tracker->searches.size(), 2u);
    EXPECT_NE(tracker->edits.back()["base_mask_path"], base.string());
}

TEST_F(Previews, EditResultsWithoutBaseWithoutForegroundAndWithoutChange) {
    const fs::path frame = tmp / "f.png";
    draw_frame(frame);
    // The pin at (5, 5) lies on background in every mask this test uses, so an edit made with it
    // leaves the picture as it was.
    auto edit = [&](const std::optional<std::vector<Json>>& s, std::optional<std::string> base) {
        return service.preview_mask_edit({.frame_path = frame.string(), .points = Json::array({Json::array({5, 5})}),
                                          .point_labels = Json::array({0}), .output_path = (tmp / "o.png").string(),
                                          .base_mask_path = base, .searches = s});
    };
    // With neither a search nor an existing base there is nothing to edit. The result is then this
    // fixed shape, without "objects", and the tracker is not called.
    const Json empty = Json{{"mask_path", nullptr}, {"applied", Json::array()}, {"notice", nullptr}};
    EXPECT_EQ(edit(std::nullopt, std::nullopt), empty);
    EXPECT_EQ(edit(std::nullopt, (tmp / "missing.png").string()), empty);
    EXPECT_TRUE(tracker->edits.empty());

    // A search that finds nothing edits nothing, even with a base given.
    const fs::path published = tmp / "published.png";
    cv::imwrite(published.string(), draw_frame(tmp / "g.png"));
    // The tracker finds nothing for "blue", and the empty result must not fall back to the
    // published mask: the user asked to edit what the search finds.
    const Json none = edit(std::vector<Json>{Json{{"text", "blue"}}}, published.string());
    EXPECT_TRUE(none["mask_path"].is_null());
    // The count is handed on from the search's answer, which is 2 in this tracker whatever it
    // found.
    EXPECT_EQ(none["objects"], 2);
    EXPECT_TRUE(tracker->edits.empty());

    // A pin on background changes nothing: the notice says so.
    const Json unchanged = edit(std::nullopt, published.string());
    EXPECT_EQ(unchanged["notice"], pins_changed_nothing_message());
    // One pin of two was not applied, so the notice is due even though 12 pixels changed.
    tracker->edit_answer_override = {{"mask_path", "/x.png"}, {"applied", {true, false}}, {"changed_px", 12}};
    EXPECT_EQ(edit(std::nullopt, published.string())["notice"], pins_changed_nothing_message());
    // An empty list says nothing about a pin that failed, and pixels did change, so there is no
    // notice.
    tracker->edit_answer_override = {{"mask_path", "/x.png"}, {"applied", Json::array()}, {"changed_px", 12}};
    EXPECT_TRUE(edit(std::nullopt, published.string())["notice"].is_null());

    // The edit sets the correction flag itself, so a search that brings its own is refused, even
    // with the value false.
    EXPECT_THROW(edit(std::vector<Json>{Json{{"text", "red"}, {"correction", false}}}, std::nullopt), TypeError);
}

TEST(EditBaseKey, ChangesWithEveryInputButThePins) {
    TempDir tmp{"tsy-masktrack-key"};
    // The two variables are cleared because they are part of the key: a value set on the machine
    // running the test could otherwise equal one of the cases below.
    ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"XDG_CACHE_HOME", (tmp / "cache").string()},
                  {"TESSALY_SAM3_CROP_OVERSCAN", std::nullopt}, {"TESSALY_SAM3_FRAME_MARGIN", std::nullopt}};
    const fs::path frame = tmp / "f.png";
    draw_frame(frame);
    const fs::path ref = tmp / "ref.png";
    cv::imwrite(ref.string(), cv::Mat::zeros(4, 4, CV_8U));
    const Json base_search = {{"text", "red"}, {"box", {1, 2, 3, 4}}, {"threshold", 0.5}};
    const fs::path key = masktrack::detail::edit_base_cache_path(frame.string(), {base_search});
    // The same inputs must give the same path, or the cache would never be hit.
    EXPECT_EQ(key, masktrack::detail::edit_base_cache_path(frame.string(), {base_search}));
    EXPECT_EQ(key.stem().string().size(), std::string("base_").size() + 40);

    struct Case {
        const char* name;
        std::vector<Json> searches;
        std::vector<std::pair<std::string, std::string>> env;
    };
    Json with_ref = base_search;
    with_ref["reference_mask_path"] = ref.string();
    Json other_text = base_search;
    other_text["text"] = "blue";
    Json other_level = base_search;
    other_level["box_level"] = "fine";
    const Case cases[] = {
        {"another text", {other_text}, {}},
        {"a box level", {other_level}, {}},
        {"a reference mask", {with_ref}, {}},
        {"two searches", {base_search, other_text}, {}},
        {"the order of the searches", {other_text, base_search}, {}},
        {"the overscan", {base_search}, {{"TESSALY_SAM3_CROP_OVERSCAN", "0.5"}}},
        {"the frame margin", {base_search}, {{"TESSALY_SAM3_FRAME_MARGIN", "0"}}},
    };
    // Starts with the plain key and collects every new one, so each case must differ from all the
    // earlier cases and not only from the first.
    std::set<fs::path> seen{key};
    for (const auto& c : cases) {
        // Made anew for each case, so that its variables are restored before the next case
        // computes a key.
        ScopedEnv local;
        for (const auto& [n, v] : c.env) local.set(n, v);
        EXPECT_TRUE(seen.insert(masktrack::detail::edit_base_cache_path(frame.string(), c.searches)).second) << c.name;
    }
    // A rewritten reference mask is a new key too.
    const fs::path with_ref_key = masktrack::detail::edit_base_cache_path(frame.string(), {with_ref});
    // Leaves time for the rewritten file to get a later modification time. The new picture also
    // has another size, 6 by 6 in place of 4 by 4.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cv::imwrite(ref.string(), cv::Mat::ones(6, 6, CV_8U));
    EXPECT_NE(masktrack::detail::edit_base_cache_path(frame.string(), {with_ref}), with_ref_key);
}

}  // namespace previews_test
