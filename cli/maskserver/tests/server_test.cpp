// The server frame in-process: replies and what they gain, the memory report and the
// progress reporter, the bounded cache, the record, the loop's failure answers, the
// frame listing and the start-up choices.
#include "cli/maskserver/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/gpu/trt_plans.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/tests/recorded_emits.h"

namespace server_test {

namespace ms = tsy::maskserver;
namespace fs = std::filesystem;
using tsy::Json;
using tsy::device_probe::FakeProbe;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

constexpr std::uint64_t GiB = FakeProbe::GiB;

// Messages are compared as dumped text, so the order of the keys and the form of the numbers count
// as well as the values.
std::string dumps(const Json& j) { return tsy::json::dumps(j); }

// The server's messages land in `sent` instead of on a protocol channel.
class ServerTest : public ::testing::Test {
protected:
    // Fallback notes are kept outside the server object, so a note left behind by another test
    // would show up in this test's first response. Taking them and dropping the result empties the
    // list before anything is sent.
    void SetUp() override {
        tsy::trt_plans::take_fallbacks();
        // The recorder sits in an optional so that it starts here and ends in TearDown, while
        // `sent`, which it fills, is still alive.
        recorded_.emplace(sent);
    }
    void TearDown() override {
        recorded_.reset();
        tsy::trt_plans::take_fallbacks();
    }

    std::vector<std::string> sent_lines() const {
        std::vector<std::string> lines;
        for (const Json& j : sent) lines.push_back(dumps(j));
        return lines;
    }

    std::vector<Json> sent;
    // gtest builds a new fixture object for each test, so no test sees the mode, shelf or caches
    // that another one left in the server.
    ms::SAM3Server server{"/ckpt"};

private:
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

// Each figure is different, so a report that mixes up two fields cannot pass. Reserved and free
// add up to the total (4 + 20 = 24 GiB), which lets the fallback that works out free memory as
// total minus reserved give the same 20 GiB.
std::shared_ptr<FakeProbe> card() {
    auto fake = std::make_shared<FakeProbe>();
    fake->allocated_bytes = 2 * GiB;
    fake->peak_allocated_bytes = 3 * GiB;
    fake->reserved_bytes = 4 * GiB;
    fake->free_bytes = 20 * GiB;
    fake->total_bytes = 24 * GiB;
    return fake;
}

// ---------------------------------------------------------------------------------------
// Replies

TEST_F(ServerTest, IdLeadsEveryMessageAndFieldsKeepTheirOrder) {
    server._respond(7, Json{{"type", "progress"}, {"current", 1}, {"total", 2}, {"message", "m"}});
    // The id argument wins over an "id" inside the message, even when the argument is null: the
    // reply says null and "ignored" is gone.
    server._respond(nullptr, Json{{"type", "frame_mask"}, {"id", "ignored"}, {"frame_idx", 3}});
    const std::vector<std::string> want = {
        R"({"id": 7, "type": "progress", "current": 1, "total": 2, "message": "m"})",
        R"({"id": null, "type": "frame_mask", "frame_idx": 3})",
    };
    EXPECT_EQ(sent_lines(), want);
}

TEST_F(ServerTest, OnlyResponsesGainTheReportAndTheFallbacks) {
    auto fake = card();
    tsy::device_probe::ScopedProbe scoped(fake);
    ::testing::internal::CaptureStderr();
    // At this point there is neither a baseline nor a fallback note, so this message and the
    // response after it pass unchanged although a card is present.
    server._respond("p", Json{{"type", "progress"}, {"current", 0}, {"total", 1}, {"message", ""}});
    server._respond("a", Json{{"type", "response"}, {"success", true}, {"data", Json{{"k", 1}}}});
    // Setting the baseline by hand puts the server in the state of a running prompt. While it is
    // set, a response gains the "vram" entry.
    server._prompt_vram_before = GiB;
    tsy::trt_plans::note_fallback("plan-a");
    // A progress message must neither show the waiting note nor use it up: "plan-a" has to be
    // there still for response "b", which carries it although it reports a failure.
    server._respond("p", Json{{"type", "progress"}, {"current", 0}, {"total", 1}, {"message", ""}});
    server._respond("b", Json{{"type", "response"}, {"success", false}, {"data", Json{{"error", "No active video session"}}}});
    // With the baseline gone, the next response has no "vram" entry. It also comes without "data",
    // so the object is created to hold the note, and it lists "plan-b" alone because "b" already
    // took "plan-a".
    server._prompt_vram_before.reset();
    tsy::trt_plans::note_fallback("plan-b");
    server._respond("c", Json{{"type", "response"}, {"success", true}});
    tsy::trt_plans::note_fallback("plan-c");
    // A "trt_fallbacks" the handler put there itself is overwritten where it stands, so it stays
    // ahead of "z".
    server._respond("d", Json{{"type", "response"}, {"success", true}, {"data", Json{{"trt_fallbacks", 0}, {"z", 1}}}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The first figure is the baseline of 1 GiB (1073741824 bytes) and the others come from
    // card(), for example the peak of 3 GiB as 3221225472. The reply gives bytes; the line on
    // standard error gives the same figures in GiB.
    const std::string vram =
        R"({"allocated_before": 1073741824, "peak_allocated": 3221225472, "allocated": 2147483648, )"
        R"("reserved": 4294967296, "free": 21474836480, "total": 25769803776})";
    const std::vector<std::string> want = {
        R"({"id": "p", "type": "progress", "current": 0, "total": 1, "message": ""})",
        R"({"id": "a", "type": "response", "success": true, "data": {"k": 1}})",
        R"({"id": "p", "type": "progress", "current": 0, "total": 1, "message": ""})",
        R"({"id": "b", "type": "response", "success": false, "data": {"error": "No active video session", "vram": )" +
            vram + R"(, "trt_fallbacks": ["plan-a"]}})",
        R"({"id": "c", "type": "response", "success": true, "data": {"trt_fallbacks": ["plan-b"]}})",
        R"({"id": "d", "type": "response", "success": true, "data": {"trt_fallbacks": ["plan-c"], "z": 1}})",
    };
    EXPECT_EQ(sent_lines(), want);
    // The whole captured text is compared, which also proves that the one response sent with a
    // baseline printed one line and the other messages printed none.
    EXPECT_EQ(err,
              "[sam3_cli] [VRAM] prompt: before=1.00GB peak=3.00GB allocated=2.00GB reserved=4.00GB free=20.00GB\n");
}

TEST_F(ServerTest, WithoutCudaNothingIsMeasuredOrReported) {
    ::testing::internal::CaptureStderr();
    // A baseline of 0 is still a set baseline, so it is the lack of CUDA that stops the report
    // here. No fake probe is installed in this test.
    server._prompt_vram_before = 0;
    EXPECT_EQ(server._sample_vram(), std::nullopt);
    EXPECT_EQ(server._prompt_vram_report(0), std::nullopt);
    server._respond(1, Json{{"type", "response"}, {"success", true}, {"data", Json::object()}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sent_lines(), std::vector<std::string>{R"({"id": 1, "type": "response", "success": true, "data": {}})"});
}

TEST_F(ServerTest, ReportLineShowsTwoDecimalsAndItsLabel) {
    // With nothing allocated the report must still be made: a baseline or peak of 0 is a
    // measurement, not a missing value.
    auto fake = card();
    fake->allocated_bytes = 0;
    fake->peak_allocated_bytes = 0;
    tsy::device_probe::ScopedProbe scoped(fake);
    ::testing::internal::CaptureStderr();
    // The second argument replaces the label "prompt" that the line carries when a response
    // triggers it.
    const auto report = server._prompt_vram_report(0, "reclaim");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report);
    EXPECT_EQ(err, "[sam3_cli] [VRAM] reclaim: before=0.00GB peak=0.00GB allocated=0.00GB reserved=4.00GB free=20.00GB\n");
}

TEST_F(ServerTest, SnapshotFallsBackToThePropertiesTotal) {
    auto fake = card();
    // When the free and total query fails, the total is taken from the device properties and free
    // becomes total minus reserved: 24 - 4 = 20 GiB.
    fake->fail_mem_info = true;
    tsy::device_probe::ScopedProbe scoped(fake);
    auto snap = server._sample_vram();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->total_bytes, 24 * GiB);
    EXPECT_EQ(snap->free_bytes, 20 * GiB);
    // Reserving more than the total would make the difference negative (24 - 30), so it is held at
    // 0.
    fake->reserved_bytes = 30 * GiB;
    EXPECT_EQ(server._sample_vram()->free_bytes, 0u) << "never below 0";
    // With both sources failing there is still a snapshot: total and free read 0, while the
    // allocated figure, which comes from neither, stays at 2 GiB.
    fake->fail_properties = true;
    snap = server._sample_vram();
    EXPECT_EQ(snap->total_bytes, 0u);
    EXPECT_EQ(snap->free_bytes, 0u);
    EXPECT_EQ(snap->allocated_gib(), 2.0);
}

TEST_F(ServerTest, PromptMeasurementResetsThePeaksAndAlwaysCloses) {
    auto fake = card();
    tsy::device_probe::ScopedProbe scoped(fake);
    // Empty params make the call fail with a KeyError that reaches the caller. By then the peaks
    // have been reset once, and the baseline must be cleared on the way out, or every later
    // response would carry a report for a prompt that is over.
    EXPECT_THROW(server._add_prompt_measured(1, Json::object()), tsy::KeyError);
    EXPECT_EQ(fake->peak_resets.load(), 1);
    EXPECT_EQ(server._prompt_vram_before, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Progress reporter

TEST_F(ServerTest, ReporterSharesInThousandthsHalvesToEven) {
    // The 7 is the total for messages without a share. As soon as a share is given, the message
    // counts in thousandths and its total is 1000.
    const auto report = server._build_reporter("r", 7);
    report("loading");
    struct Case {
        double share;
        std::int64_t current;
    };
    // 0.0625 and 0.1875 are exact in binary, so they give true ties: 62.5 goes down to 62 and
    // 187.5 goes up to 188, each to the even neighbour. Shares outside 0 to 1 are passed on
    // unclamped, 1.2 as 1200 and -0.1 as -100.
    const Case cases[] = {{0.5, 500}, {0.0625, 62}, {0.1875, 188}, {1.2, 1200}, {-0.1, -100}, {0.0, 0}};
    for (const Case& c : cases) report("plan", c.share);
    // A share given as text is converted to a number first, so "0.25" becomes 250.
    report("text share", "0.25");
    // The two extra messages are "loading" at the front and "text share" at the end, which is why
    // case i is found at sent[i + 1] below.
    ASSERT_EQ(sent.size(), 2u + std::size(cases));
    EXPECT_EQ(dumps(sent[0]), R"({"id": "r", "type": "progress", "current": 0, "total": 7, "message": "loading"})");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sent[i + 1].at("current"), cases[i].current) << cases[i].share;
        EXPECT_EQ(sent[i + 1].at("total"), 1000);
    }
    EXPECT_EQ(sent.back().at("current"), 250);
    // An array cannot be turned into a number, and the conversion has to fail before the message
    // goes out.
    EXPECT_ANY_THROW(report("bad", Json::array()));
    EXPECT_EQ(sent.size(), 2u + std::size(cases)) << "a failed call sends nothing";
}

// ---------------------------------------------------------------------------------------
// The bounded cache

TEST(LRUCache, EvictsTheLeastRecentlyUsedEntry) {
    ::testing::internal::CaptureStderr();
    ms::LRUCache cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    // Reading "a" makes it newer than "b", although "b" was stored later. The next put goes over
    // the limit of 2 and therefore evicts "b".
    EXPECT_EQ(std::any_cast<int>(cache.get("a")), 1);
    cache.put("c", 3);
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_TRUE(cache.contains("a"));
    cache.put("c", 30);  // a key already present at full size: replaced, nothing evicted
    EXPECT_EQ(std::any_cast<int>(cache.get("c")), 30);
    EXPECT_EQ(cache.size(), 2u);
    // The logged size is the one after the eviction. There is a single line, so replacing "c"
    // evicted nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sam3_cli] [CACHE] Evicted key=b, size=2\n");
}

TEST(LRUCache, UseCountMissesStoredNoneAndInvalidation) {
    ::testing::internal::CaptureStderr();
    ms::LRUCache cache;
    EXPECT_EQ(cache.max_size(), 5);
    EXPECT_FALSE(cache.get("missing").has_value());
    EXPECT_EQ(cache.counter(), 0) << "a miss is no use";
    // A stored empty value reads just like a miss, so the result of get alone cannot tell the two
    // apart; the counter does. The put counts 1 and the hit 2, while the miss before them counted
    // nothing.
    cache.put("none", std::any());
    EXPECT_FALSE(cache.get("none").has_value());
    EXPECT_EQ(cache.counter(), 2) << "a hit on a stored none is a use";
    cache.invalidate();
    ms::LRUCache empty(3);
    empty.invalidate();
    // The count was 2 before the clearing, so this put makes it 3. Starting again from 0 would
    // give 1.
    cache.put("x", 1);
    EXPECT_EQ(cache.counter(), 3) << "the count goes on after invalidate";
    // With no room at all, the entry just stored is itself the one evicted, so put succeeds and
    // the cache stays empty.
    ms::LRUCache none(0);
    none.put("k", 1);
    EXPECT_EQ(none.size(), 0u);
    // Clearing is logged even when there was nothing to clear.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[sam3_cli] [CACHE] Cleared all (1 entries)\n"
              "[sam3_cli] [CACHE] Cleared all (0 entries)\n"
              "[sam3_cli] [CACHE] Evicted key=k, size=0\n");
}

// ---------------------------------------------------------------------------------------
// The record

TEST_F(ServerTest, ANewServerHoldsNoModelAndEmptyCaches) {
    EXPECT_EQ(server.checkpoint_dir, fs::path("/ckpt"));
    EXPECT_EQ(server.max_num_objects, 16);
    EXPECT_EQ(server.output_prob_thresh, 0.5);
    // No mode is an empty optional rather than an empty string; ping passes it on as null.
    EXPECT_EQ(server.current_mode, std::nullopt);
    EXPECT_TRUE(server._shelf.empty());
    EXPECT_TRUE(server._ram_weights.empty());
    EXPECT_FALSE(server._parked);
    EXPECT_FALSE(server._tower_plan_refused);
    EXPECT_EQ(server._encoder_cache.size(), 0u);
    EXPECT_EQ(server._encoder_cache.max_size(), 20);
    EXPECT_EQ(server._text_feature_cache.max_size(), 8);
    EXPECT_EQ(server._prompt_vram_before, std::nullopt);
}

TEST_F(ServerTest, PingNamesTheResidentMode) {
    // An empty string is a valid id and comes back as a string, just as 3 comes back as a number.
    server.handle_ping("", Json::object());
    // No model is loaded in this test: ping reads this field alone and does not look at the shelf
    // or the weights.
    server.current_mode = "image_text";
    server.handle_ping(3, Json::object());
    const std::vector<std::string> want = {
        R"({"id": "", "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})",
        R"({"id": 3, "type": "response", "success": true, "data": {"status": "ok", "model_loaded": "image_text"}})",
    };
    EXPECT_EQ(sent_lines(), want);
}

TEST_F(ServerTest, UnloadKeepingIdleModelsKeepsOnlyTheirRamOriginals) {
    ::testing::internal::CaptureStderr();
    server.current_mode = "video_track";
    server._parked = true;
    // One idle mode is on the shelf and it uses "image_model". The RAM copies below also hold
    // "video_predictor", which belongs to no shelved mode.
    server._shelf["image_text"] = {{"image_model", std::make_shared<int>(1)}, {"processor", nullptr}};
    server._ram_weights = {{"image_model", std::make_shared<int>(2)}, {"video_predictor", std::make_shared<int>(3)}};
    server._mask_edit_features = std::make_pair(std::string("f"), std::any(1));
    // Keeping idle models drops the current mode, the parked flag, the mask edit features and the
    // RAM copies that no shelved mode names. Thus "image_model" stays and "video_predictor" goes.
    server._unload(true);
    EXPECT_EQ(server.current_mode, std::nullopt);
    EXPECT_FALSE(server._parked);
    EXPECT_EQ(server._shelf.size(), 1u);
    ASSERT_EQ(server._ram_weights.size(), 1u);
    EXPECT_TRUE(server._ram_weights.count("image_model"));
    EXPECT_EQ(server._mask_edit_features, std::nullopt);
    // Without the argument the shelf and the remaining RAM copies go too.
    server._unload();
    EXPECT_TRUE(server._shelf.empty());
    EXPECT_TRUE(server._ram_weights.empty());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the end of the output is compared: the clean-up message has to be the last thing
    // printed, whatever comes before it.
    EXPECT_EQ(err.substr(err.size() - std::string("[sam3_cli] VRAM cleaned up\n").size()),
              "[sam3_cli] VRAM cleaned up\n");
}

// ---------------------------------------------------------------------------------------
// The loop's own answers

// Runs the loop over `input` with the server's table, `ping` replaced by `ping`.
void run_lines(ms::SAM3Server& server, const std::string& input, ms::SAM3Server::Handler ping = {}) {
    // The loop reads from a descriptor, so a pipe stands in for standard input, with the read end
    // in fds[0] and the write end in fds[1].
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so writing a long input before the loop starts reading could
    // block for good; hence the thread. Closing the write end gives the loop its end of input,
    // without which it would wait for more after the last line.
    std::thread writer([&] {
        [[maybe_unused]] ssize_t n = ::write(fds[1], input.data(), input.size());
        ::close(fds[1]);
    });
    tsy::base_server::CommandLines lines({.fd = fds[0], .max_line_bytes = ms::MAX_LINE_BYTES});
    // This is a local copy, so putting in another handler does not change the server. An empty
    // `ping` tests false and leaves the server's own handler in place.
    auto table = server.handler_table();
    if (ping)
        for (auto& [name, handler] : table)
            if (name == "ping") handler = ping;
    server.run_loop(lines, table);
    // The thread uses `fds` and `input` by reference and a std::thread destroyed while joinable
    // ends the program, so it has to be joined before this function returns.
    writer.join();
    ::close(fds[0]);
}

TEST_F(ServerTest, AHandlerFailureWithoutMessageIsNamedByItsType) {
    ::testing::internal::CaptureStderr();
    int call = 0;
    run_lines(server, "{\"id\": 1, \"command\": \"ping\"}\n{\"id\": 2, \"command\": \"ping\"}\n"
                      "{\"id\": 3, \"command\": \"ping\"}\n",
              [&](const Json&, const Json&) {
                  ++call;
                  // An empty message would tell the client nothing, so the reply names the type
                  // instead. The project's own error gives "ValueError", while a standard
                  // exception becomes plain "Exception".
                  if (call == 1) throw tsy::ValueError("");
                  if (call == 2) throw std::runtime_error("");
                  // A message that is not empty goes into the reply as it is, without the type.
                  throw tsy::EngineError("card busy");
              });
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Three answers show that the loop goes on after each failure. Two of the raw strings need the
    // delimiter j because their text contains a closing bracket followed by a quote, which would
    // end a plain raw string.
    const std::vector<std::string> want = {
        R"({"type": "server_ready"})",
        R"j({"id": 1, "type": "response", "success": false, "data": {"error": "ValueError (no message)"}})j",
        R"j({"id": 2, "type": "response", "success": false, "data": {"error": "Exception (no message)"}})j",
        R"({"id": 3, "type": "response", "success": false, "data": {"error": "card busy"}})",
    };
    EXPECT_EQ(sent_lines(), want);
    // Unlike the reply, the log puts the type in front of the message.
    EXPECT_NE(err.find("[sam3_cli] Command 'ping' failed:\nEngineError: card busy\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[sam3_cli] Server loop ended\n"), std::string::npos) << err;
}

TEST_F(ServerTest, ShutdownWithParamsThatAreNoObjectIsRefusedAndTheLoopGoesOn) {
    ::testing::internal::CaptureStderr();
    // The params are checked before the handler is called, so the shutdown with a list is refused
    // and does not end the loop. The second line has no command and is reported as unknown with an
    // empty name; the third has extra keys that ping ignores.
    run_lines(server, "{\"id\": 1, \"command\": \"shutdown\", \"params\": [1]}\n{\"id\": 2}\n"
                      "{\"id\": 3, \"command\": \"ping\", \"params\": {\"cpu\": {}}, \"cpu\": 4}\n");
    ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> want = {
        R"({"type": "server_ready"})",
        R"({"id": 1, "type": "response", "success": false, "data": {"error": "params must be an object"}})",
        R"({"id": 2, "type": "response", "success": false, "data": {"error": "Unknown command: "}})",
        R"({"id": 3, "type": "response", "success": true, "data": {"status": "ok", "model_loaded": null}})",
    };
    EXPECT_EQ(sent_lines(), want);
}

TEST_F(ServerTest, EveryCommandIsInTheTableInItsOrder) {
    std::vector<std::string> names;
    for (const auto& [name, handler] : server.handler_table()) names.push_back(name);
    // The table is a sequence of pairs, so the order is fixed here as well as the names. A command
    // added, removed or moved has to be changed in this list too.
    const std::vector<std::string> want = {
        "ping", "warmup", "load_model", "segment_frame", "segment_frame_multi", "start_video_session", "add_prompt",
        "reclaim_vram", "segment_frame_interactive", "edit_frame_mask", "propagate", "reset_video_session",
        "remove_object", "close_video_session", "invalidate_cache", "release_plate_store", "release_frames",
        "configure", "offload", "unload", "shutdown"};
    EXPECT_EQ(names, want);
}

// ---------------------------------------------------------------------------------------
// Module helpers and start-up choices

TEST(SortedFrames, SequenceFramesFirstThenAnyPngInPathOrder) {
    TempDir dir;
    const fs::path plain = dir / "plain";
    fs::create_directories(plain);
    for (const char* n : {"1.png", "2.png", "10.png", "notes.txt"}) tsy::testing::write_file(plain / n, "x");
    // No file here is named after the folder, so all PNG files count and the text file is left
    // out. The order is that of the path text, not of the numbers: "10.png" comes before "2.png".
    EXPECT_EQ(ms::get_sorted_frames(plain),
              (std::vector<fs::path>{plain / "1.png", plain / "10.png", plain / "2.png"}));

    const fs::path seq = dir / "shot";
    fs::create_directories(seq);
    // Files named folder, number, "png" form a sequence. Once there are some, other PNG files are
    // left out, including "shot.1001.tmp.png", which only begins like a frame. The later frame is
    // written first, so the result has to be sorted.
    for (const char* n : {"shot.1002.png", "shot.1001.png", "thumb.png", "shot.1001.tmp.png"})
        tsy::testing::write_file(seq / n, "x");
    EXPECT_EQ(ms::get_sorted_frames(seq), (std::vector<fs::path>{seq / "shot.1001.png", seq / "shot.1002.png"}));
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(ms::get_sorted_frames(dir / "missing").empty());
}

TEST(StartUp, DeviceChoiceAndTheTf32Switches) {
    auto fake = std::make_shared<FakeProbe>();
    tsy::device_probe::ScopedProbe scoped(fake);
    // A new FakeProbe reports CUDA, which is the first choice. Choosing it also turns on the two
    // switches, in the order listed below.
    EXPECT_EQ(ms::choose_device(), "cuda");
    const std::vector<std::pair<std::string, bool>> on = {{"matmul", true}, {"cudnn", true}};
    EXPECT_EQ(fake->tf32_switches(), on);
    fake->cuda = false;
    // MPS is asked for only after CUDA, and the CPU is what remains when both are missing.
    fake->mps = true;
    EXPECT_EQ(ms::choose_device(), "mps");
    fake->mps = false;
    EXPECT_EQ(ms::choose_device(), "cpu");
    EXPECT_EQ(fake->tf32_switches(), on) << "left as they are without CUDA";
}

TEST(StartUp, SwitchDefaultsAndTheLookupList) {
    // A nullopt removes the variable, so the defaults are tested whatever the environment of the
    // test run holds. The last variable is set to show that "1" turns a switch on.
    ScopedEnv env({{"TESSALY_SEG_LATENCY", std::nullopt},
                   {"TESSALY_SAM3_SUPPORT", std::nullopt},
                   {"TESSALY_SAM3_VRAM_CENSUS", std::nullopt},
                   {"TESSALY_SAM3_KEEP_IDLE_MODEL", std::nullopt},
                   {"TESSALY_SAM3_KEEP_RAM_ORIGINAL", std::nullopt},
                   {"TESSALY_SAM3_VERIFY_RAM_ORIGINAL", "1"}});
    // The variables are read during this call, so it has to come after the scoped environment.
    const ms::Settings s = ms::read_settings();
    EXPECT_FALSE(s.SEG_LATENCY_SYNC);
    EXPECT_TRUE(s.SUPPORT_CAPTURE);
    EXPECT_FALSE(s.VRAM_CENSUS);
    EXPECT_TRUE(s.KEEP_IDLE_MODEL);
    EXPECT_TRUE(s.KEEP_RAM_ORIGINAL);
    EXPECT_TRUE(s.VERIFY_RAM_ORIGINAL);

    std::vector<fs::path> list = {"/other", "/runtime"};
    // A new entry goes to the front, where a lookup finds it first. The second call names an entry
    // already present, which is not moved forward.
    ms::add_to_lookup_list(list, "/root");
    ms::add_to_lookup_list(list, "/runtime");
    EXPECT_EQ(list, (std::vector<fs::path>{"/root", "/other", "/runtime"})) << "an entry keeps its place";
    std::vector<fs::path> same;
    ms::add_to_lookup_list(same, "/root");
    ms::add_to_lookup_list(same, "/root");
    EXPECT_EQ(same.size(), 1u);
}

TEST(StartUp, PhaseSyncWaitsOnlyWhenSwitchedOnWithCuda) {
    auto fake = std::make_shared<FakeProbe>();
    tsy::device_probe::ScopedProbe scoped(fake);
    // The settings are shared by the whole process, so this test works on the real ones through a
    // reference and has to put them back.
    ms::Settings& settings = ms::module_state().settings;
    const ms::Settings saved = settings;
    // This call relies on the switch being off at the start.
    ms::phase_sync();
    EXPECT_EQ(fake->synchronizations.load(), 0);
    settings.SEG_LATENCY_SYNC = true;
    ms::phase_sync();
    EXPECT_EQ(fake->synchronizations.load(), 1);
    // The switch is still on here, so the unchanged count shows that CUDA is needed as well.
    fake->cuda = false;
    ms::phase_sync();
    EXPECT_EQ(fake->synchronizations.load(), 1);
    // The checks above are EXPECTs, which carry on after a failure, so this line is reached. An
    // ASSERT would return early and leave the switch on for later tests.
    settings = saved;
}

}  // namespace server_test
