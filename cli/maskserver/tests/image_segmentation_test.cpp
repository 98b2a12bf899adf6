// The single-frame pieces in process: the encoder cache's keys, hits, stores and
// evictions (a rewritten frame is a miss), interactive features on demand, the text cache
// handing out copies, the interactive head attached once per image model, and the
// threshold handoff to the processor.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <torch/torch.h>

#include "backend/base/tests/support.h"
#include "cli/maskserver/checkpoint.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/interactive/image_segmentation.h"
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/mask_tensors.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/tests/recorded_emits.h"
#include "cli/maskserver/tests/server_lines.h"
#include "engines/segmentation/model_folder.h"

namespace image_segmentation_test {

namespace fs = std::filesystem;
using namespace tsy::maskserver;
using tsy::Json;

using tsy::maskserver::test_support::server_lines;

// Matches a whole line exactly, for calls that may print other lines too. Where a test pins down
// the complete output it compares the vector itself.
bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The height stays at 48, so a rewrite with another width can be recognised by the decoded size
// and not just by its colours.
void write_frame(const fs::path& path, int shade, int width = 64) {
    cv::Mat bgr(48, width, CV_8UC3, cv::Scalar(shade, 40, 200));
    cv::imwrite(path.string(), bgr);
}

// Gives each test its own model folder and a server with the image model already loaded. Member
// order matters: dir is declared first, so the folder outlives the server that was built on it,
// and recorded_ comes after sent, the vector it was given.
class ImageSegmentation : public ::testing::Test {
protected:
    void SetUp() override {
        // Recording is in place before the server exists, and TearDown ends it before the server
        // is destroyed.
        recorded_.emplace(sent);
        checkpoint = tsy::segmentation::write_model_folder(dir.path() / "models");
        server = std::make_unique<SAM3Server>(checkpoint.parent_path());
        // Loading runs inside server_lines so that what it prints is collected here and does not
        // turn up in the exact line lists the tests compare.
        server_lines([&] { server->_ensure_model("image_text"); });
    }
    void TearDown() override { recorded_.reset(); }

    tsy::testing::TempDir dir{"tsy-seg"};
    fs::path checkpoint;
    std::unique_ptr<SAM3Server> server;
    std::vector<Json> sent;

private:
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

TEST(StateCacheKey, CropBeforeMargin) {
    const tsy::frame_margin::Margin margin{1, 2, 3, 4};
    struct Case {
        tsy::frame_margin::Margin margin;
        std::optional<FrameWindow> crop;
        std::string key;
    };
    // Presence decides the crop suffix, not its values: a crop starting at 0, 0 is still written
    // out, while NO_MARGIN adds nothing. The four margin values differ, so two swapped sides would
    // change the key and fail.
    const Case cases[] = {
        {tsy::frame_margin::NO_MARGIN, std::nullopt, "iv:/a.png"},
        {tsy::frame_margin::NO_MARGIN, FrameWindow{100, 40, 740, 680}, "iv:/a.png|crop100_40_740_680"},
        {margin, std::nullopt, "iv:/a.png|margin1_2_3_4"},
        {margin, FrameWindow{0, 0, 8, 8}, "iv:/a.png|crop0_0_8_8|margin1_2_3_4"},
    };
    for (const Case& c : cases) EXPECT_EQ(_state_cache_key("iv:/a.png", c.margin, c.crop), c.key);
}

TEST_F(ImageSegmentation, EncoderCacheHitsStoresAndEvictions) {
    const fs::path frame = dir.path() / "f.png";
    write_frame(frame, 10);
    std::shared_ptr<tsy::segmentation::ImageState> first;
    auto lines = server_lines([&] { first = _get_encoder_state(*server, frame.string(), "sf:" + frame.string()); });
    // The size in the line counts the entries after the store, so the first one reports 1.
    EXPECT_EQ(lines, std::vector<std::string>{"[ENCODER CACHE] STORED key=sf:" + frame.string() + ", size=1"});
    EXPECT_FALSE(server->_last_encoder_cache_hit);
    std::shared_ptr<tsy::segmentation::ImageState> again;
    lines = server_lines([&] { again = _get_encoder_state(*server, frame.string(), "sf:" + frame.string()); });
    EXPECT_EQ(lines, std::vector<std::string>{"[ENCODER CACHE] HIT key=sf:" + frame.string()});
    EXPECT_TRUE(server->_last_encoder_cache_hit);
    EXPECT_EQ(again.get(), first.get()) << "the cached state itself, not a copy";

    // A crop makes its own entry; no key neither looks up nor stores.
    lines = server_lines([&] { _get_encoder_state(*server, frame.string(), "sf:" + frame.string(), {}, FrameWindow{0, 0, 32, 32}); });
    // The caller passes the same key as before; the crop suffix is added inside the call, which is
    // what keeps the cropped picture apart from the whole frame.
    EXPECT_TRUE(holds(lines, "[ENCODER CACHE] STORED key=sf:" + frame.string() + "|crop0_0_32_32, size=2"));
    std::shared_ptr<tsy::segmentation::ImageState> loose;
    lines = server_lines([&] { loose = _get_encoder_state(*server, frame.string()); });
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(server->_last_encoder_cache_hit);
    EXPECT_EQ(server->_encoder_cache.size(), 2u);

    // The same path rewritten: its old picture is not handed out.
    write_frame(frame, 250, 80);
    std::shared_ptr<tsy::segmentation::ImageState> rewritten;
    lines = server_lines([&] { rewritten = _get_encoder_state(*server, frame.string(), "sf:" + frame.string()); });
    // The key is the same text as before, yet this is a store. The size stays at 2 because the new
    // state takes the old one's place beside the crop entry.
    EXPECT_EQ(lines, std::vector<std::string>{"[ENCODER CACHE] STORED key=sf:" + frame.string() + ", size=2"});
    EXPECT_FALSE(server->_last_encoder_cache_hit);
    // The first picture was 64 wide, so 80 proves that the rewritten file was decoded.
    EXPECT_EQ(rewritten->original_width, 80);

    // Twenty entries at most: a use keeps an entry, the least recently used one goes.
    for (int i = 0; i < 18; ++i) server_lines([&] { _get_encoder_state(*server, frame.string(), "k" + std::to_string(i)); });
    // The two entries above and k0 to k17 fill all twenty places. Asking for the whole frame again
    // makes it the most recently used, which leaves the crop entry as the oldest.
    server_lines([&] { _get_encoder_state(*server, frame.string(), "sf:" + frame.string()); });  // a use
    lines = server_lines([&] { _get_encoder_state(*server, frame.string(), "k18"); });
    // Adding k18 makes twenty-one entries for a moment; the crop entry goes and twenty remain. Had
    // the use above not counted, or had the order been something other than last use, another key
    // could be named here.
    EXPECT_TRUE(holds(lines, "[CACHE] Evicted key=sf:" + frame.string() + "|crop0_0_32_32, size=20")) << lines.front();
    EXPECT_TRUE(server->_encoder_cache.contains("sf:" + frame.string()));

    // After invalidate_cache the frame is encoded again.
    server->handle_invalidate_cache(1, Json::object());
    lines = server_lines([&] { _get_encoder_state(*server, frame.string(), "sf:" + frame.string()); });
    // A size of 1 shows that the invalidation dropped the other entries as well, not just the one
    // for this frame.
    EXPECT_TRUE(holds(lines, "[ENCODER CACHE] STORED key=sf:" + frame.string() + ", size=1"));
}

TEST_F(ImageSegmentation, InteractiveFeaturesOnDemandReplaceTheEntry) {
    const fs::path frame = dir.path() / "i.png";
    write_frame(frame, 90);
    const std::string key = "iv:" + frame.string();
    std::shared_ptr<tsy::segmentation::ImageState> plain, interactive, later;
    server_lines([&] { plain = _get_encoder_state(*server, frame.string(), key); });
    // A state stored by a plain request does not carry the interactive features; they are made
    // when a caller asks for them.
    EXPECT_FALSE(plain->entries.count(INTERACTIVE_FEATURES));
    // The last argument asks for the interactive features. An entry without them cannot serve this
    // request, so it counts as a miss even though the key is present, and a new state is built.
    auto lines = server_lines([&] { interactive = _get_encoder_state(*server, frame.string(), key, {}, std::nullopt, true); });
    EXPECT_FALSE(server->_last_encoder_cache_hit);
    EXPECT_TRUE(interactive->entries.count(INTERACTIVE_FEATURES));
    // The test still holds plain, so its address cannot have been reused and different pointers
    // really mean different states.
    EXPECT_NE(interactive.get(), plain.get());
    // The reverse is a hit: a request that does not need the features accepts the state that has
    // them. The richer state therefore stays in the cache and is not swapped back for a plain one.
    lines = server_lines([&] { later = _get_encoder_state(*server, frame.string(), key); });
    EXPECT_EQ(later.get(), interactive.get());
    EXPECT_TRUE(server->_last_encoder_cache_hit);
}

TEST_F(ImageSegmentation, TextFeaturesAreCopiesAndCaseMatters) {
    int calls = 0;
    // Takes the place of the text encoder. The counter tells an encoding from a cache hit, and the
    // size check holds the caller to one phrase per call.
    const ForwardText forward = [&](const std::vector<std::string>& texts, const torch::Device&) {
        ++calls;
        EXPECT_EQ(texts.size(), 1u);
        return LanguageFeatures{{"language_features", torch::ones({1, 3})}};
    };
    LanguageFeatures first, second;
    auto lines = server_lines([&] { first = _text_features(*server, "red car", forward); });
    EXPECT_EQ(lines, std::vector<std::string>{"[TEXT CACHE] STORED text='red car', size=1"});
    // mul_ writes in place. If the first caller had been given the stored tensor itself, these
    // zeros would come back from the second lookup.
    first["language_features"].mul_(0);
    lines = server_lines([&] { second = _text_features(*server, "red car", forward); });
    EXPECT_EQ(lines, std::vector<std::string>{"[TEXT CACHE] HIT text='red car'"});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(torch::equal(second["language_features"], torch::ones({1, 3}))) << "the stored features are untouched";
    // The phrase is used as the key without folding its case, so a capital letter means a new
    // encoding and a second entry.
    server_lines([&] { _text_features(*server, "Red car", forward); });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(server->_text_feature_cache.size(), 2u);
    server->handle_invalidate_cache(1, Json::object());
    lines = server_lines([&] { _text_features(*server, "red car", forward); });
    EXPECT_EQ(lines, std::vector<std::string>{"[TEXT CACHE] HIT text='red car'"}) << "the text cache keeps its entries";
}

TEST_F(ImageSegmentation, TheHeadIsAttachedOncePerImageModel) {
    std::shared_ptr<tsy::sam3_interactive_head::InteractiveHead> head, same;
    auto lines = server_lines([&] { head = _interactive_head(*server); });
    ASSERT_TRUE(head);
    ASSERT_EQ(lines.size(), 1u);
    // The elapsed time differs from run to run, so just the fixed beginning and the closing unit
    // are checked.
    EXPECT_EQ(lines[0].rfind("interactive head attached in ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].back(), 's');
    lines = server_lines([&] { same = _interactive_head(*server); });
    // Silence together with the same pointer shows that the second call did no attaching.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(same.get(), head.get());

    // A new image model gets a new head; with the checkpoint gone, the attach is refused.
    server_lines([&] { server->_unload(); });
    // With no image model loaded the answer is a null head, not an exception, so callers have to
    // test for it.
    EXPECT_EQ(_interactive_head(*server), nullptr);
    server_lines([&] { server->_ensure_model("image_text"); });
    // The file is moved away after the model has been loaded. The load thus succeeds, and it is
    // the attach that meets the absent checkpoint.
    fs::rename(checkpoint, checkpoint.string() + ".away");
    try {
        _interactive_head(*server);
        // ADD_FAILURE records the failure without leaving the test, so the rename that puts the
        // checkpoint back is still reached.
        ADD_FAILURE() << "attached without a checkpoint";
    } catch (const FileNotFoundError& e) {
        const std::string text = e.what();
        // rfind with position 0 is a starts-with test. The folders listed after this text depend
        // on the temporary directory, so they are not compared.
        EXPECT_EQ(text.rfind("SAM 3.1 checkpoint not found in the models folder (models/sam3.1/sam3.1_multiplex.pt); "
                             "the models folders searched: ", 0), 0u) << text;
        EXPECT_NE(text.find("tessaly-setup-models"), std::string::npos) << text;
    }
    fs::rename(checkpoint.string() + ".away", checkpoint);
    // The refused attach leaves nothing behind that blocks a retry: once the file is back, the
    // next call attaches to the same loaded model.
    lines = server_lines([&] { head = _interactive_head(*server); });
    EXPECT_TRUE(head);
    // same still owns the first head, which rules out a new head at a reused address.
    EXPECT_NE(head.get(), same.get());
    EXPECT_EQ(lines.size(), 1u);
}

// All cases run against one processor, so each starts from the threshold the previous one left and
// their order matters. The first relies on the processor starting at 0.5.
TEST_F(ImageSegmentation, ThresholdHandoff) {
    auto& processor = *server->processor->processor;
    struct Case {
        Json threshold;
        std::vector<std::string> lines;
        double after;
    };
    // A value equal to the current one, or off by as little as 1e-10, prints nothing and is not
    // assigned: after the third case the threshold is exactly 0.3. Numeric text such as "0.25" is
    // parsed, text that is no number leaves 0.25 standing, and the integer 1 is reported as 1.0.
    const Case cases[] = {
        {0.5, {}, 0.5},
        {0.3, {"confidence threshold: 0.5 -> 0.3"}, 0.3},
        {0.3 + 1e-10, {}, 0.3},
        {"0.25", {"confidence threshold: 0.3 -> 0.25"}, 0.25},
        {"abc", {"could not set the confidence threshold: 'abc' is not a number"}, 0.25},
        {1, {"confidence threshold: 0.25 -> 1.0"}, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_lines([&] { server->_apply_confidence_threshold(c.threshold); }), c.lines) << c.threshold.dump();
        EXPECT_EQ(processor.confidence_threshold, c.after);
    }
    // Without a processor the handoff returns silently. The reference taken at the top must not be
    // used after this reset.
    server->processor.reset();
    EXPECT_TRUE(server_lines([&] { server->_apply_confidence_threshold(0.9); }).empty());
}

TEST(MaskTensors, EveryElementTypeArrivesAsFloatsOfItsShape) {
    struct Case {
        const char* name;
        torch::Tensor tensor;
        std::vector<int> shape;
        float corner;  // the value at the first element
    };
    // Two leading axes of length one around a 2 x 2 diagonal: the corner is true and its neighbour
    // false, so both truth values can be followed into the file below.
    const torch::Tensor diagonal = torch::eye(2, torch::kBool).view({1, 1, 2, 2});
    // Values are converted, not rescaled: 255 stays 255.0 and 7 becomes 7.0. Tensors with fewer
    // than two axes are padded in front, so four values become one row of four and a scalar
    // becomes 1 x 1. Higher ranks keep their shape.
    const Case cases[] = {
        {"bool", diagonal, {1, 1, 2, 2}, 1.0f},
        {"uint8", torch::full({2, 3}, 255, torch::kUInt8), {2, 3}, 255.0f},
        {"float64", torch::full({3, 2, 2}, 0.25, torch::kDouble), {3, 2, 2}, 0.25f},
        {"int32", torch::full({2, 2}, 7, torch::kInt), {2, 2}, 7.0f},
        {"one axis", torch::ones({4}), {1, 4}, 1.0f},
        {"no axis", torch::tensor(0.5f), {1, 1}, 0.5f},
    };
    for (const Case& c : cases) {
        const HostArray array = _as_host_array(c.tensor);
        EXPECT_EQ(array.values.type(), CV_32F) << c.name;
        // Even the boolean tensor arrives as plain floats, without the truth-mask flag.
        EXPECT_FALSE(array.boolean) << c.name;
        EXPECT_EQ(array.shape(), c.shape) << c.name;
        // Reading through ptr reaches the first element whatever the number of axes; a two-index
        // access would not suit the arrays with three or four.
        EXPECT_EQ(array.values.ptr<float>()[0], c.corner) << c.name;
    }
    // A default-constructed tensor is undefined, with no element type to convert, and is refused
    // with a ValueError.
    EXPECT_THROW(_as_host_array(torch::Tensor()), tsy::ValueError);

    // A boolean mask reaches its file as 0 and 255, not as the nearly black 0 and 1 of an
    // 8-bit copy.
    tsy::testing::TempDir tmp;
    const fs::path file = tmp.path() / "diagonal.png";
    // The 1 x 1 x 2 x 2 array is reduced to its 2 x 2 plane before writing. A true element goes
    // from 1.0 in the array to 255 in the file.
    save_binary_mask(_mask_2d(_as_host_array(diagonal)), file);
    // IMREAD_UNCHANGED keeps the stored depth and channels. The default mode would convert to
    // 8-bit colour and hide a file written in another format.
    const cv::Mat written = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    // This has to stop the test on failure, because at<uchar> on another element type would read
    // the wrong bytes.
    ASSERT_EQ(written.type(), CV_8UC1);
    EXPECT_EQ(written.at<uchar>(0, 0), 255);
    EXPECT_EQ(written.at<uchar>(0, 1), 0);
    EXPECT_EQ(written.at<uchar>(1, 1), 255);
}

}  // namespace image_segmentation_test
