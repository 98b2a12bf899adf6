// The host's residency: warmup with its library loads and build-ahead, load (the engine
// built ahead, the allocator cap, load status, a failed load), unload and shutdown, the
// card cap ahead of each command, and the first-request watcher during a load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/children/proc_handles.h"
#include "backend/base/gpu/device_probe.h"
#include "cli/alphahost/tests/host_fixture.h"

namespace residency_test {

using namespace host_fixture;

// An engine with a build-ahead step; counts what was asked of it.
class BuildingEngine final : public ah::Engine {
public:
    std::string name() const override { return "builder"; }
    Json load(const Json&) override {
        if (on_load_status) {
            on_load_status("reading weights", std::nullopt);
            on_load_status("reading weights", 0.4);
        }
        loaded_ = true;
        return Json{{"built", built}};
    }
    bool loaded() const override { return loaded_; }
    void unload() override { loaded_ = false; }
    bool offers_prebuild() const override { return true; }
    void prebuild(const Json& params) override {
        if (params.contains("fail")) throw tsy::ValueError("no checkpoint");
        built = true;
    }
    bool offers_load_status() const override { return true; }
    bool built = false;

private:
    bool loaded_ = false;
};

class Residency : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"alphahost"};
    std::unique_ptr<Host> host = std::make_unique<Host>(tmp.path());
    std::vector<std::string> libraries_asked;
    std::set<std::string> missing;
    bool cuda_context = false;
    Lines lines;
    ReadingEngine* reader = nullptr;  // the last reading engine made
    int readers_made = 0;

    void SetUp() override { tune({}); }
    // The server goes before the lines its debug sink writes into.
    void TearDown() override { host.reset(); }
    void tune(ah::MattingServer::Tuning t) {
        t.load_library = [this](const std::string& lib) {
            libraries_asked.push_back(lib);
            if (missing.count(lib)) throw tsy::Error(lib + ": cannot open shared object file");
        };
        t.has_cuda_context = [this] { return cuda_context; };
        t.extra_engines = {{"builder", [] { return std::make_unique<BuildingEngine>(); }},
                           {"reader_engine", [this] {
                                auto e = std::make_unique<ReadingEngine>();
                                reader = e.get();
                                ++readers_made;
                                return e;
                            }}};
        host->server->tune(std::move(t));
        host->server->set_host_debug([this](const std::string& l) { lines.add(l); });
    }
    ah::MattingServer& server() { return *host->server; }
};

TEST_F(Residency, WarmupLoadsTheLibrariesAndBuildsAhead) {
    struct Case {
        const char* label;
        Json params;
        bool resident;
        bool built;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no engine", Json::object(), false, false, {}},
        {"unknown engine", Json{{"engine", "nope"}}, false, false, {}},
        {"an engine without a build-ahead", Json{{"engine", "fake_gradient"}}, false, false, {}},
        {"an engine resident", Json{{"engine", "builder"}}, true, false, {}},
        {"a failing build-ahead", Json{{"engine", "builder"}, {"fail", true}}, false, false,
         {"warmup: builder could not be built ahead (no checkpoint)"}},
        {"a build-ahead", Json{{"engine", "builder"}}, false, true, {}},
    };
    for (const auto& c : cases) {
        server()._release();
        if (c.resident) server()._engine = std::make_shared<ah::FakeGradientEngine>();
        lines.all.clear();
        server().handle_warmup("w", c.params);
        const Json data = host->answer();
        EXPECT_EQ(tsy::testing::keys_of(data["imported"]),
                  (std::vector<std::string>{"torch", "torchvision", "diffusers", "transformers"}))
            << c.label;
        for (const auto& [name, seconds] : data["imported"].items()) EXPECT_GE(seconds.get<double>(), 0.0) << c.label;
        EXPECT_EQ(data["built_ahead"].is_number(), c.built) << c.label;
        EXPECT_EQ(server()._prebuilt != nullptr, c.built) << c.label;
        EXPECT_EQ(data["cuda_initialised"], false) << c.label;
        EXPECT_EQ(lines.get(), c.lines) << c.label;
    }
    // The load takes the engine built ahead; loading another one drops it.
    const std::shared_ptr<ah::Engine> built = server()._prebuilt;
    server().handle_load("l", Json{{"engine", "builder"}});
    EXPECT_EQ(server()._engine, built);
    EXPECT_EQ(host->answer(), (Json{{"status", "loaded"}, {"built", true}}));
    server()._release();
    server().handle_warmup("w", Json{{"engine", "builder"}});
    server().handle_load("l", Json{{"engine", "fake_gradient"}});
    EXPECT_FALSE(server()._prebuilt);
    EXPECT_EQ(server()._engine->name(), "fake_gradient");
}

TEST_F(Residency, WarmupReportsAMissingLibraryAndACudaContext) {
    missing = {"libtorchvision.so"};
    cuda_context = true;
    server().handle_warmup("w", Json::object());
    const Json data = host->answer();
    EXPECT_EQ(data["imported"]["torchvision"], -1.0);
    EXPECT_GE(data["imported"]["transformers"].get<double>(), 0.0);  // the others still load
    EXPECT_EQ(data["cuda_initialised"], true);
    EXPECT_EQ(lines.get(),
              (std::vector<std::string>{"warmup: torchvision did not import (libtorchvision.so: cannot open shared "
                                        "object file)",
                                        "WARNING: warmup created a CUDA context; that must not happen"}));
}

TEST_F(Residency, UnloadForgetsTheEngineFirst) {
    // Nothing resident: the caches go, no clean-up runs, the answer is the same.
    server()._load_params = Json::object();
    server().handle_unload("u", Json::object());
    EXPECT_EQ(host->answer(), (Json{{"status", "unloaded"}}));
    EXPECT_EQ(host->server->cleanups, 0);
    EXPECT_FALSE(server()._load_params);

    auto engine = std::make_shared<ReadingEngine>();
    engine->fail_unload = true;
    engine->load(Json::object());
    server()._engine = engine;
    EXPECT_TRUE(server().is_loaded());
    EXPECT_EQ(server().snapshot(), "reader_engine");
    server().handle_unload("u", Json::object());
    EXPECT_EQ(host->answer(), (Json{{"status", "unloaded"}}));
    EXPECT_EQ(lines.get(), (std::vector<std::string>{"engine unload failed: driver went away"}));
    EXPECT_EQ(host->server->cleanups, 1);
    EXPECT_FALSE(server().is_loaded());
    EXPECT_EQ(server().snapshot(), nullptr);
}

TEST_F(Residency, TheCardCapIsSkippedForCardFreeWork) {
    auto probe = std::make_shared<tsy::device_probe::FakeProbe>();
    tsy::device_probe::ScopedProbe scoped(probe);
    tsy::testing::ScopedEnv env("TESSALY_CUDA_MEM_FRACTION", "0.5");
    struct Case {
        const char* command;
        Json params;
        bool capped;
    };
    const Case cases[] = {
        {"warmup", Json{{"engine", "mematte"}}, false},
        {"recover", nullptr, false},
        {"temporal_smooth", Json::object(), false},
        {"load", Json{{"engine", "fake_gradient"}}, false},
        {"load", Json{{"engine", "strands_mix"}}, false},
        {"load", nullptr, true},  // the empty name is not card-free
        {"load", Json{{"engine", "mematte"}}, true},
        {"run", Json{{"frames", Json::array()}}, true},
    };
    for (const auto& c : cases) {
        const std::size_t before = probe->fractions().size();
        server()._cap_before(c.command, c.params);
        EXPECT_EQ(probe->fractions().size() > before, c.capped) << c.command << " " << c.params.dump();
    }
}

TEST_F(Residency, LoadCapsTheAllocatorAndReportsItsStatus) {
    auto probe = std::make_shared<tsy::device_probe::FakeProbe>();
    tsy::device_probe::ScopedProbe scoped(probe);
    server().handle_load("l", Json{{"engine", "builder"}, {"vram_fraction", 0.5}});
    EXPECT_EQ(probe->fractions(), (std::vector<std::pair<double, int>>{{0.5, 0}}));
    EXPECT_EQ(lines.get(), (std::vector<std::string>{"allocator capped at 50% of VRAM"}));
    const auto stages = host->of_type("stage");
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[1]["message"], "reading weights");
    const auto progress = host->of_type("progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["current"], 400);
    EXPECT_EQ(progress[0]["total"], 1000);
    EXPECT_FALSE(server()._engine->on_load_status);  // detached after the load
    lines.all.clear();
    server()._release();
    server().handle_load("l", Json{{"engine", "builder"}, {"vram_fraction", "half"}});
    ASSERT_EQ(lines.get().size(), 1u);
    EXPECT_EQ(lines.get()[0].rfind("could not cap the allocator: ", 0), 0u);
    lines.all.clear();
    server()._release();
    server().handle_load("l", Json{{"engine", "fake_gradient"}, {"vram_fraction", 0.5}});  // card-free
    EXPECT_TRUE(lines.get().empty());
}

TEST_F(Residency, LoadReportHalvesToEven) {
    struct Case {
        std::optional<double> share;
        std::int64_t done;  // -1: a stage line
    };
    const Case cases[] = {{0.25, 250}, {1.0, 1000}, {std::nullopt, -1}, {0.0125, 12}, {0.0015, 2}};
    for (const auto& c : cases) {
        const std::size_t stages = host->of_type("stage").size();
        server()._load_report("l", "loading", c.share);
        if (c.done < 0) {
            EXPECT_EQ(host->of_type("stage").size(), stages + 1);
        } else {
            const Json last = host->of_type("progress").back();
            EXPECT_EQ(last["current"], c.done) << *c.share;
            EXPECT_EQ(last["message"], "loading");
        }
    }
}

TEST_F(Residency, AFailedLoadLetsGoOfAnEngineThatIsNotLoaded) {
    server().handle_load("l", Json{{"engine", "reader_engine"}});
    server()._release();
    // Fails and stays unloaded: let go, and the next load makes a new one.
    server().handle_load("l", Json{{"engine", "reader_engine"}});
    reader->fail_load = true;
    server()._engine->unload();
    EXPECT_THROW(server().handle_load("l", Json{{"engine", "reader_engine"}, {"x", 1}}), tsy::EngineError);
    EXPECT_FALSE(server()._engine);
    EXPECT_FALSE(server()._load_params);
    const int made = readers_made;
    server().handle_load("l", Json{{"engine", "reader_engine"}});
    EXPECT_EQ(readers_made, made + 1);
}

// The first-request watcher.
class Watcher : public Residency {
protected:
    fs::path stop_file = tmp / "child.stop";
    fs::path note = *tsy::proc_handles::first_request_file(stop_file.string());
    std::unique_ptr<tsy::testing::ScopedEnv> env;
    FakeFrames frames;

    void SetUp() override {
        env = std::make_unique<tsy::testing::ScopedEnv>(tsy::proc_handles::STOP_FILE_ENV, stop_file.string());
        tune({.join_timeout = 1.0, .load_batch = frames.loader(), .stop_poll_s = 0.02});
    }
    Json request(int n) const {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back("f" + std::to_string(i) + ".png");
        return Json{{"frames", names}, {"frames_dir", tmp.path().string()}, {"out_dir", (tmp / "out").string()}};
    }
    // Waits at most thirty seconds for the note to go.
    // The note as the engine proxy leaves it: written whole under a temporary name and
    // renamed, so the watcher never reads it half-written.
    void put_note(const std::string& text) const { tsy::atomic_io::write_text(note, text); }
    bool note_taken() const {
        return tsy::testing::eventually([&] { return !fs::exists(note); });
    }
    // Loads the reading engine; `during` runs inside its load.
    void load(std::function<void()> during) {
        tune({.join_timeout = tuning_bound, .load_batch = frames.loader(), .stop_poll_s = 0.02});
        // The maker is called by the load; the engine's load then runs `during`.
        auto engine = std::make_shared<ReadingEngine>();
        engine->on_load = [during](const Json&) {
            if (during) during();
        };
        engine->ahead_delay_ms = ahead_delay_ms;
        reader = engine.get();
        server()._engine = engine;  // held, not yet loaded: the load loads it
        server().handle_load("l", Json{{"engine", "reader_engine"}});
    }
    std::optional<Json> held() const { return host->server->read_ahead_slot()->held_params(); }
    double tuning_bound = 10.0;  // a loaded machine can be slow to start the read-ahead; passing tests never wait it out
    int ahead_delay_ms = 0;
};

TEST_F(Watcher, ANoteLeftBeforeTheLoadIsTakenAtTheFirstLook) {
    Json note_params = request(3);
    note_params["read_ahead"] = request(5);
    put_note(tsy::json::dumps(note_params));
    bool gone = false;
    load([&] { gone = note_taken(); });
    EXPECT_TRUE(gone);
    EXPECT_EQ(held(), std::optional<Json>(request(3)));  // its own read_ahead removed
    EXPECT_EQ(reader->settings.size(), 1u);               // the settings came before the weights
    EXPECT_TRUE(lines.get().empty());
    // A watcher that has reported its end holds neither the slot nor the engine: nothing
    // of it is left to take them apart once the server has gone.
    EXPECT_EQ(host->server->read_ahead_slot().use_count(), 1);
    EXPECT_EQ(server()._engine.use_count(), 1);
}

TEST_F(Watcher, ANoteWrittenLaterIsTakenAtTheNextLook) {
    load([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        put_note(tsy::json::dumps(request(2)));
        note_taken();
    });
    EXPECT_EQ(held(), std::optional<Json>(request(2)));
}

// A load can end before the watcher has looked, or just after a note was left during it:
// the watcher looks once more as the load ends, so the note is taken either way.
TEST_F(Watcher, ANoteLeftBeforeTheLoadAnsweredIsTakenHoweverQuicklyItEnds) {
    const std::vector<std::pair<const char*, bool>> cases = {{"left before a load that ends at once", true},
                                                             {"left as the load ends", false}};
    for (const auto& [what, before] : cases) {
        SCOPED_TRACE(what);
        if (before) put_note(tsy::json::dumps(request(2)));
        load([&] {
            if (!before) put_note(tsy::json::dumps(request(2)));
        });
        EXPECT_FALSE(fs::exists(note));
        EXPECT_EQ(held(), std::optional<Json>(request(2)));
        host->server->read_ahead_slot()->drop();
    }
}

TEST_F(Watcher, UnreadableAndForeignNotesAreRemovedAndTheWatchGoesOn) {
    load([&] {
        put_note("{\"frames\": ");
        note_taken();
        put_note("[1, 2]");
        note_taken();
        EXPECT_FALSE(held());
        put_note(tsy::json::dumps(request(2)));
        note_taken();
    });
    const auto said = lines.get();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("the first request's note could not be read: ", 0), 0u) << said[0];
    EXPECT_EQ(held(), std::optional<Json>(request(2)));
}

TEST_F(Watcher, ANoteThatIsNoFileIsRefusedUnopenedAndTheWatchGoesOn) {
    // A FIFO would block the watcher's open; a link would have it read, and act on, a
    // request from somewhere else.
    const fs::path elsewhere = tmp / "elsewhere.json";
    tsy::atomic_io::write_text(elsewhere, tsy::json::dumps(request(3)));
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }},
        {"a link", [&] { fs::create_symlink(elsewhere, note); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        const std::size_t before = lines.get().size();
        load([&] {
            make();
            EXPECT_TRUE(note_taken());
            EXPECT_FALSE(held());
            put_note(tsy::json::dumps(request(2)));
            note_taken();
        });
        const auto said = lines.get();
        ASSERT_EQ(said.size(), before + 1);
        EXPECT_EQ(said.back().rfind("the first request's note could not be read: ", 0), 0u) << said.back();
        EXPECT_EQ(held(), std::optional<Json>(request(2)));
        server()._release();
    }
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(Watcher, ANoteWrittenAfterTheLoadStaysOnDisk) {
    load({});
    put_note(tsy::json::dumps(request(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(note));
    EXPECT_FALSE(held());
}

TEST_F(Watcher, NoWatchWithoutAStopFileOrForALoadedEngine) {
    put_note(tsy::json::dumps(request(2)));
    {
        tsy::testing::ScopedEnv unset(tsy::proc_handles::STOP_FILE_ENV, "");
        load({});
        EXPECT_TRUE(reader->settings.empty());
    }
    // Loaded already: a second load watches nothing.
    server().handle_load("l", Json{{"engine", "reader_engine"}});
    EXPECT_TRUE(reader->settings.empty());
    EXPECT_TRUE(fs::exists(note));
    // An engine that does not read ahead gets no watch either.
    server()._release();
    server().handle_load("l", Json{{"engine", "fake_gradient"}});
    EXPECT_TRUE(fs::exists(note));
}

TEST_F(Watcher, FailingSettingsEndTheLoadWithTheEngineHeld) {
    auto engine = std::make_shared<ReadingEngine>();
    engine->fail_settings = true;
    server()._engine = engine;
    EXPECT_THROW(server().handle_load("l", Json{{"engine", "reader_engine"}}), tsy::ValueError);
    EXPECT_EQ(server()._engine, engine);
    EXPECT_FALSE(engine->loaded());
    EXPECT_FALSE(server()._load_params);
}

TEST_F(Watcher, AFailedLoadDropsWhatTheWatcherStarted) {
    put_note(tsy::json::dumps(request(2)));
    auto engine = std::make_shared<ReadingEngine>();
    engine->fail_load = true;
    engine->on_load = [this](const Json&) { note_taken(); };
    server()._engine = engine;
    EXPECT_THROW(server().handle_load("l", Json{{"engine", "reader_engine"}}), tsy::EngineError);
    EXPECT_FALSE(held());
}

TEST_F(Watcher, AWatcherPastTheBoundInstallsNothingOnceTheLoadAnswered) {
    tuning_bound = 0.05;
    ahead_delay_ms = 300;  // the watcher is still working out its frames when the load ends
    put_note(tsy::json::dumps(request(3)));
    load([&] { note_taken(); });
    EXPECT_EQ(host->answer()["status"], "loaded");
    // The server may even go while the watcher still runs: it holds what it reads.
    auto slot = host->server->read_ahead_slot();
    host.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_FALSE(slot->holds());
}

}  // namespace residency_test
