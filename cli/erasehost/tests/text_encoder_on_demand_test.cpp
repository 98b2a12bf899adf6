// The text encoder held back during a build and loaded on demand, and the prompt
// embeddings kept on disk: the key, hits and misses, damaged entries, an unwritable cache
// folder, failing encodings, and what attach leaves alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <torch/csrc/jit/serialization/pickle.h>
#include <torch/torch.h>

#include "backend/base/gpu/void_vram_estimate.h"
#include "cli/erasehost/tests/support.h"
#include "cli/erasehost/text_encoder_on_demand.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/text_encoder.h"
#include "engines/erase_cpu/transformer.h"

namespace text_encoder_on_demand_test {

using namespace erasehost_test;
using Holder = eh::detail::TextEncoderOnDemand;

// The error-code forms are used for opening and for stepping, so a folder that does not exist
// gives an empty list instead of an exception. The failing-encode test relies on this, as its
// cache folder may not have been created.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

// Each test starts with an empty cache under its own temporary folder, so whether a prompt is a
// hit or a miss depends on what that test has encoded itself.
class PromptCache : public ModelFolderTest {
protected:
    // A holder with the request the engine's loader makes, as recorded in held_back.
    std::shared_ptr<Holder> recorded_holder() {
        auto holder = std::make_shared<Holder>();
        {
            // The loader is replaced for as long as this object lives. The inner scope ends that
            // before the holder is returned, so later loads reach the real loader.
            auto held = holder->held_back();
            // While held back, the loader returns an empty pointer and the holder records both
            // arguments. The folder and the torch_dtype given here later become part of the cache
            // key.
            EXPECT_FALSE(ec::T5EncoderModel::from_pretrained(
                Json::array({base().string()}), Json{{"subfolder", "text_encoder"}, {"torch_dtype", "bfloat16"}}));
        }
        return holder;
    }
    // A pipeline whose prompt encoding goes through the cache.
    std::unique_ptr<ec::CogVideoXFunInpaintPipeline> attached(const std::string& mode = "") {
        auto pipeline = std::make_unique<ec::CogVideoXFunInpaintPipeline>();
        // The shared pointer returned by recorded_holder() ends with this statement, so the
        // encoding that attach installs has to keep the holder alive itself.
        recorded_holder()->attach(*pipeline, mode);
        return pipeline;
    }
    // Returns the embedding and, if asked, everything written to standard error during this one
    // call. The string is overwritten each time, so tests reuse one variable without seeing older
    // lines.
    torch::Tensor encode(ec::CogVideoXFunInpaintPipeline& p, ec::EncodePromptArgs args, std::string* lines = nullptr) {
        CapturedStderr err;
        torch::Tensor out = p.encode_prompt(args);
        if (lines) *lines = err.text();
        return out;
    }
    // Read from the module state on every call, so it follows a test that moves the cache folder.
    fs::path cache() const { return eh::module_state().PROMPT_CACHE_ROOT; }
    fs::path encoder_dir() const { return base() / "text_encoder"; }
};

TEST_F(PromptCache, HeldBackRecordsTheLastRequestAndRestoresTheLoader) {
    auto holder = std::make_shared<Holder>();
    try {
        auto held = holder->held_back();
        // This first request must not survive: the next one replaces it. The exception then leaves
        // the scope with the loader still held back, which checks that unwinding restores it as
        // well.
        ec::T5EncoderModel::from_pretrained(Json::array({"first"}), Json::object());
        EXPECT_FALSE(ec::T5EncoderModel::from_pretrained(Json::array({base().string()}), Json{{"subfolder", "text_encoder"}}));
        throw std::runtime_error("the loader failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(holder->_request);
    EXPECT_EQ(holder->_request->first, Json::array({base().string()}));
    EXPECT_EQ(holder->_request->second, Json({{"subfolder", "text_encoder"}}));
    // The class's own loader again: it reads the encoder.
    EXPECT_TRUE(ec::T5EncoderModel::from_pretrained(holder->_request->first, holder->_request->second));

    CapturedStderr err;
    EXPECT_TRUE(holder->_load());
    // The second call loads and reports again, which shows that the holder does not keep the
    // encoder between calls. The time in the line has one decimal.
    EXPECT_TRUE(holder->_load());
    EXPECT_EQ(err.count("[void_cli] text encoder loaded for a new prompt in "), 2u);
    EXPECT_TRUE(std::regex_search(err.text(), std::regex(R"(in \d+\.\ds\n)")));

    // With no recorded request there is nothing to load from, so _load throws with a fixed message
    // instead of returning an empty pointer.
    Holder never;
    try {
        never._load();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "the text encoder was never asked for");
    }
}

TEST_F(PromptCache, SwitchOffOrNoRequestAttachesNothing) {
    {
        tsy::testing::ScopedEnv off(Holder::ENV, "0");
        auto holder = std::make_shared<Holder>();
        {
            auto held = holder->held_back();
            // The class's own loader answers while the switch is off.
            EXPECT_TRUE(ec::T5EncoderModel::from_pretrained(Json::array({base().string()}),
                                                            Json{{"subfolder", "text_encoder"}}));
        }
        EXPECT_FALSE(holder->_request);
        // The request is filled in by hand so that the switch alone is left to stop attach. The
        // pipeline then fails with its own error, because its encoder slot is empty.
        holder->_request = std::make_pair(Json::array({base().string()}), Json::object());
        ec::CogVideoXFunInpaintPipeline p;
        holder->attach(p, "");
        EXPECT_THROW(p.encode_prompt({.prompt = "x"}), ec::RuntimeError);  // its own, with no encoder
    }
    // The switch is unset again here, so this time the missing request is what makes attach do
    // nothing.
    auto holder = std::make_shared<Holder>();
    ec::CogVideoXFunInpaintPipeline p;
    holder->attach(p, "");
    EXPECT_THROW(p.encode_prompt({.prompt = "x"}), ec::RuntimeError);
    EXPECT_EQ(holder.use_count(), 1);  // nothing holds it
}

TEST_F(PromptCache, KeyText) {
    auto holder = recorded_holder();
    const std::string text = holder->key_text({"a cat", "caf\u00e9 \U0001F600 \"q\"\\\t"}, 226);
    const std::string folder = encoder_dir().string();
    EXPECT_EQ(text.rfind("[[\"a cat\", \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\\\\\\t\"], 226, \"bfloat16\", \"" +
                             folder + "\", [\"config.json:",
                         0),
              0u)
        << text;
    // The loop variable is unsigned on purpose: where char is signed, bytes of 0x80 and above
    // would be negative and pass the comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_TRUE(std::regex_match(holder->_key({"a cat"}, 226), std::regex("[0-9a-f]{32}")));

    // What enters the key, one change at a time.
    const std::string k = holder->_key({"a", "b"}, 226);
    // The order of the prompts and the length both change the key, while repeating the same input
    // gives the same key.
    EXPECT_NE(k, holder->_key({"b", "a"}, 226));
    EXPECT_NE(k, holder->_key({"a", "b"}, 256));
    EXPECT_EQ(k, holder->_key({"a", "b"}, 226));
    // Hidden files count as part of the encoder folder too, so adding one changes the key.
    tsy::testing::write_file(encoder_dir() / ".hidden", "x");
    const std::string added = holder->_key({"a", "b"}, 226);
    EXPECT_NE(k, added);
    // The first entry is the access time, left alone by UTIME_OMIT; the second sets the
    // modification time to 12345 s and 678 ns. Name and size stay the same, so the time alone must
    // change the key.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (encoder_dir() / ".hidden").c_str(), times, 0), 0);
    EXPECT_NE(added, holder->_key({"a", "b"}, 226));
    // Files are listed as name:size:time in nanoseconds. The one-byte file set to 12345 s and 678
    // ns gives 12345 x 10^9 + 678 = 12345000000678.
    EXPECT_NE(holder->key_text({"a"}, 1).find("\".hidden:1:12345000000678\""), std::string::npos);

    // No dtype and no subfolder: still a key, the folder is the model folder itself.
    Holder bare;
    // The trailing "//./" must vanish, so that different spellings of one folder lead to the same
    // key.
    bare._request = std::make_pair(Json::array({base().string() + "//./"}), Json::object());
    EXPECT_EQ(bare.encoder_folder(), base().string());
    EXPECT_NE(bare.key_text({"a"}, 226).find(", 226, \"None\", \"" + base().string() + "\", ["), std::string::npos);
    // With no request at all, key_text still gives a text: the type reads "None" and the folder
    // ".".
    Holder none;
    EXPECT_EQ(none.key_text({"a"}, 226).find("[[\"a\"], 226, \"None\", \".\", "), 0u) << none.key_text({"a"}, 226);
}

TEST(PromptCachePaths, Normalised) {
    // Works on the text alone, as the paths need not exist. In a/../../b the first ".." cancels a
    // and the second has nothing left to cancel, so it stays: ../b. At the root an extra ".." is
    // dropped, and repeated leading slashes become one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."}, {"a//b/./c/", "a/b/c"}, {"./a", "a"}, {"/x/../y", "/y"}, {"a/../../b", "../b"}, {"/..", "/"},
        {"//m///t", "/m/t"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(eh::detail::normpath(in), out) << in;
}

TEST_F(PromptCache, MissThenHitAndOneVideoPerPromptOnly) {
    auto p = attached();
    std::string lines;
    const torch::Tensor first = encode(*p, {.prompt = "a red car"}, &lines);
    EXPECT_NE(lines.find("text encoder loaded for a new prompt"), std::string::npos) << lines;
    EXPECT_FALSE(p->text_encoder);  // emptied after every call
    ASSERT_EQ(files_in(cache()).size(), 1u);
    const fs::path entry = files_in(cache())[0];
    EXPECT_TRUE(std::regex_match(entry.filename().string(), std::regex("[0-9a-f]{32}\\.pt")));

    // Old times, to see the hit touch them.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), old, 0), 0);
    // A one-element list finds the entry stored for the plain string, and the requested type is
    // applied to the result without being part of the key.
    const torch::Tensor again = encode(*p, {.prompt = Json::array({"a red car"}), .dtype = torch::kFloat64}, &lines);
    // Comparing the full text, not a fragment, proves that no line about loading the encoder was
    // written.
    EXPECT_EQ(lines, "[void_cli] prompt embedding taken from " + entry.filename().string() + "; text encoder not loaded\n");
    EXPECT_EQ(again.scalar_type(), torch::kFloat64);
    EXPECT_TRUE(torch::allclose(again.to(torch::kFloat32), first));
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr) - 3600);  // touched by the hit
    // The float64 request above did not rewrite the entry: with no type asked, the stored one
    // comes back.
    EXPECT_EQ(encode(*p, {.prompt = "a red car"}).scalar_type(), first.scalar_type());  // stored dtype when none asked

    // Two videos per prompt: the encoder runs every time and nothing is kept or read.
    for (int i = 0; i < 2; ++i) {
        // The same prompt is already in the cache, so the load line shows that the entry is
        // bypassed. The file count checked afterwards shows that nothing was added.
        const torch::Tensor two = encode(*p, {.prompt = "a red car", .num_videos_per_prompt = 2}, &lines);
        EXPECT_NE(lines.find("text encoder loaded"), std::string::npos);
        EXPECT_EQ(two.size(0), 2);
    }
    EXPECT_EQ(files_in(cache()).size(), 1u);
    EXPECT_THROW(p->encode_prompt({.prompt = 5}), tsy::TypeError);
}

TEST_F(PromptCache, UnreadableEntriesAreEncodedAndReplaced) {
    auto holder = recorded_holder();
    ec::CogVideoXFunInpaintPipeline p;
    holder->attach(p, "");
    // The test works out the entry's name itself. The length 226 has to equal the one
    // encode_prompt uses by default, otherwise the damaged file would be passed over and the test
    // would see a plain miss.
    const fs::path entry = cache() / (holder->_key({"dusk"}, 226) + ".pt");
    fs::create_directories(cache());
    // A valid pickle holding a tuple of two tensors where one tensor is expected. It shows that an
    // entry which can be parsed but has the wrong shape of content is also treated as unreadable.
    const std::vector<char> two = torch::jit::pickle_save(
        c10::ivalue::Tuple::create({c10::IValue(torch::ones({2})), c10::IValue(torch::zeros({2}))}));
    // The pickle is binary and may contain zero bytes, so the string is built from a range and not
    // from a C string.
    const std::vector<std::string> contents = {"", "garbage", std::string(two.begin(), two.end())};
    for (const std::string& content : contents) {
        tsy::testing::write_file(entry, content);
        std::string lines;
        encode(p, {.prompt = "dusk"}, &lines);
        EXPECT_NE(lines.find("[void_cli] kept prompt embedding unreadable ("), std::string::npos) << lines;
        EXPECT_NE(lines.find("); encoding\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("text encoder loaded"), std::string::npos);
        encode(p, {.prompt = "dusk"}, &lines);
        EXPECT_NE(lines.find("prompt embedding taken from"), std::string::npos) << lines;  // replaced
    }
}

TEST_F(PromptCache, AnUncreatableCacheFolderStillReturnsTheEmbedding) {
    // A regular file as the parent makes creating the folder fail for any user, whereas permission
    // bits would not stop root.
    tsy::testing::write_file(tmp.path() / "blocker", "a file where a folder should be");
    eh::module_state().PROMPT_CACHE_ROOT = tmp.path() / "blocker" / "void_prompt_embeds";
    auto p = attached();
    // The second round repeats the prompt: it loads the encoder again, so a failed write does not
    // leave a copy in memory either.
    for (int i = 0; i < 2; ++i) {
        std::string lines;
        const torch::Tensor e = encode(*p, {.prompt = "a boat"}, &lines);
        EXPECT_EQ(e.dim(), 3);
        EXPECT_NE(lines.find("[void_cli] prompt embedding not kept: "), std::string::npos) << lines;
        EXPECT_NE(lines.find("text encoder loaded"), std::string::npos);  // encoded again
    }
}

TEST_F(PromptCache, AFailingEncodeEmptiesTheSlotAndKeepsNothing) {
    auto pipeline = std::make_unique<ec::CogVideoXFunInpaintPipeline>();
    bool had_encoder = false;
    // Installed before attach, so attach wraps this function. It notes whether the encoder is in
    // its slot at the moment of encoding, then fails.
    pipeline->encode_prompt = [&](const ec::EncodePromptArgs&) -> torch::Tensor {
        had_encoder = static_cast<bool>(pipeline->text_encoder);
        throw ec::RuntimeError("CUDA out of memory");
    };
    recorded_holder()->attach(*pipeline, "");
    CapturedStderr err;
    EXPECT_THROW(pipeline->encode_prompt({.prompt = "x"}), ec::RuntimeError);
    EXPECT_TRUE(had_encoder);
    // The slot is emptied on the failure path as well, so a failed encoding does not leave the
    // encoder in memory, and the original error still reaches the caller.
    EXPECT_FALSE(pipeline->text_encoder);
    EXPECT_TRUE(files_in(cache()).empty());
}

TEST_F(PromptCache, TheSequentialModeOffloadsTheEncoderAndOtherPipelinesKeepTheirOwn) {
    for (const std::string& mode : {std::string(tsy::void_vram_estimate::MODE_SEQUENTIAL), std::string("model_cpu_offload"),
                                   std::string("")}) {
        auto pipeline = std::make_unique<ec::CogVideoXFunInpaintPipeline>();
        std::optional<bool> offloaded;
        // The original function is copied out and captured by value. Calling
        // pipeline->encode_prompt inside the lambda instead would call the lambda itself without
        // end.
        auto own = pipeline->encode_prompt;
        pipeline->encode_prompt = [&, own](const ec::EncodePromptArgs& a) {
            offloaded = pipeline->text_encoder->cpu_offloaded() && pipeline->text_encoder->offloads_buffers();
            return own(a);
        };
        recorded_holder()->attach(*pipeline, mode);
        // The prompt differs for each mode because the mode is not part of the key. With the same
        // prompt the second round would be a hit, the wrapped function would not run and
        // `offloaded` would stay empty.
        encode(*pipeline, {.prompt = "tree " + mode});
        ASSERT_TRUE(offloaded.has_value());
        EXPECT_EQ(*offloaded, mode == tsy::void_vram_estimate::MODE_SEQUENTIAL) << mode;
    }
    // attach changes one pipeline object, not the class: another pipeline made afterwards still
    // fails for want of an encoder while the attached one works.
    auto attached_one = attached();
    ec::CogVideoXFunInpaintPipeline other;
    EXPECT_THROW(other.encode_prompt({.prompt = "x"}), ec::RuntimeError);  // still the class's own
    EXPECT_EQ(encode(*attached_one, {.prompt = "x"}).dim(), 3);
}

TEST_F(PromptCache, ABuiltPipelineEncodesThroughTheCache) {
    auto s = server();
    {
        CapturedStderr err;
        // Building has its own capture, so `lines` below holds what the encoding calls wrote and
        // nothing from the build.
        s->_ensure_pipeline(Json::object());
    }
    std::string lines;
    encode(*s->_pipeline, {.prompt = "an empty street"}, &lines);
    EXPECT_NE(lines.find("text encoder loaded for a new prompt"), std::string::npos) << lines;
    encode(*s->_pipeline, {.prompt = "an empty street"}, &lines);
    EXPECT_NE(lines.find("prompt embedding taken from"), std::string::npos) << lines;
    // A swap keeps the pipeline and with it the installed encoding.
    {
        CapturedStderr err;
        // Changing to Pass 2 exchanges the transformer weights, which do not enter the prompt key,
        // so the entry written under Pass 1 is expected to be a hit.
        s->_ensure_pipeline(Json{{"pass", "pass2"}});
    }
    encode(*s->_pipeline, {.prompt = "an empty street"}, &lines);
    EXPECT_NE(lines.find("prompt embedding taken from"), std::string::npos) << lines;
}

}  // namespace text_encoder_on_demand_test
