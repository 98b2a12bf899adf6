// The matting host program as the parent drives it: started by Hostlink with its four-
// argument command line, over real pipes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/engine_host/hostlink.h"

namespace {

namespace fs = std::filesystem;
using tsy::Json;

class HostPipes : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"alphahost"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}};

    tsy::hostlink::HostlinkOptions options(std::optional<std::map<std::string, std::string>> extra = std::nullopt) {
        const fs::path program(TSY_ALPHAHOST);
        return {.env = "mattingenv",
                .python_exe = program,
                .server_script = program.parent_path() / "matting_server.py",
                .repo_root = tmp.path(),
                .startup_timeout = 20.0,
                .extra_env = std::move(extra)};
    }

    static std::string failure(tsy::hostlink::Hostlink& link, const std::string& command, const Json& params) {
        try {
            link.request(command, params);
        } catch (const tsy::ServerError& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(HostPipes, LoadsTheGradientEngineAfterOneStage) {
    tsy::hostlink::Hostlink link(options());
    std::vector<std::string> stages;
    const Json data = link.request("load", Json{{"engine", "fake_gradient"}},
                                   {.on_stage = [&](const std::string& m) { stages.push_back(m); }});
    EXPECT_EQ(data.dump(), R"({"status":"loaded","engine":"fake_gradient","weights":null})");
    EXPECT_EQ(stages, (std::vector<std::string>{"Warming up fake_gradient..."}));
    // Loading the same engine again answers again; the preflight of an engine without
    // one is an empty map, whatever form the numbers come in.
    EXPECT_EQ(link.request("load", Json{{"engine", "fake_gradient"}, {"x", 1}})["status"], "loaded");
    EXPECT_EQ(link.request("memory_preflight", Json{{"width", "1920"}, {"height", 1080.0}, {"total", 48}}),
              Json::object());
    link.close();
}

TEST_F(HostPipes, RefusesWhatItCannotDo) {
    tsy::hostlink::Hostlink link(options());
    EXPECT_EQ(failure(link, "memory_preflight", Json{{"width", 4}, {"height", 4}, {"total", 1}}),
              "memory preflight before load");
    EXPECT_EQ(failure(link, "run", Json{{"frames", Json::array({"a.png"})}}), "run before load");
    EXPECT_EQ(failure(link, "load", Json::object()),
              "unknown engine ''; have: fake_gradient, mematte, strands_mix, vuro_vared");
    EXPECT_EQ(failure(link, "load", Json{{"engine", "nope"}}),
              "unknown engine 'nope'; have: fake_gradient, mematte, strands_mix, vuro_vared");
    EXPECT_EQ(failure(link, "warmup", Json::object()), "NotImplementedError: warmup is not built into this host yet");

    // The strands mix host: loads with its status alone, publishes no frames, and keeps
    // its engine when asked to swap.
    EXPECT_EQ(link.request("load", Json{{"engine", "strands_mix"}}), (Json{{"status", "loaded"}}));
    EXPECT_EQ(failure(link, "run", Json::object()), "strands_mix publishes no frames");
    EXPECT_EQ(failure(link, "load", Json{{"engine", "fake_gradient"}}),
              "this host holds 'strands_mix' and cannot swap to 'fake_gradient' in place; the parent must recycle "
              "the process");
    EXPECT_EQ(link.request("memory_preflight", Json{{"width", 4}, {"height", 4}, {"total", 1}}), Json::object());
    link.close();
}

TEST_F(HostPipes, ABadPrefetchSettingEndsTheHostAtStart) {
    tsy::hostlink::Hostlink link(options(std::map<std::string, std::string>{{"TESSALY_MATTING_PREFETCH", "eight"}}));
    const std::string text = failure(link, "load", Json{{"engine", "fake_gradient"}});
    EXPECT_NE(text, "no failure");
    EXPECT_FALSE(link.has_live_child());
}

}  // namespace
