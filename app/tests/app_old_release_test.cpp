// Projects the release before left, worked by this release as a studio works them while it
// upgrades one workstation at a time. The projects in old_release/ were made by that
// release's build on the CPU engines (scripts/make-old-fixtures remakes them and says how);
// each case works a copy, its files given back the times they had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/tests/app_child.h"
#include "app/tests/delivered_frames.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "backend/project/project_file.h"

namespace app_old_release_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

using app_child::app;
using app_child::text_of;
using delivered_frames::newest;
using delivered_frames::read_delivered;

constexpr int kFrames = 6;

struct World {
    tsy::testing::TempDir tmp{"tsy-app-old-release"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                {"XDG_DATA_HOME", (tmp / "data").string()},
                                {"TMPDIR", (tmp / "tmp").string()}};

    World() {
        fs::create_directories(tmp / "tmp");
        const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                              .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                                             tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
    }

    // A copy of the fixture project `name` in the projects folder, every file with the
    // modification time the release before left it (its times.json).
    fs::path project(const std::string& name) const {
        const fs::path from = fs::path(TSY_OLD_FIXTURES) / name;
        const fs::path to = tmp / "Projects" / name;
        fs::remove_all(to);
        fs::create_directories(to.parent_path());
        fs::copy(from, to, fs::copy_options::recursive);
        fs::remove(to / "times.json");
        const Json times = tsy::json::loads(tsy::testing::read_file(from / "times.json"));
        for (auto it = times.begin(); it != times.end(); ++it) {
            const std::int64_t ns = it.value().get<std::int64_t>();
            const timespec at{.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000};
            const timespec both[2] = {at, at};
            EXPECT_EQ(::utimensat(AT_FDCWD, (to / it.key()).c_str(), both, 0), 0) << it.key();
        }
        return to;
    }
};

// A layer's mattes are current only while its record describes those very mattes: the
// release before matted the layer's masks of another keyframe, leaving this release's
// record of the first masks beside its own mattes. A continue makes again the mattes of
// masks changed back since (the record no longer describes the mattes there, and they are
// older than their masks), and keeps the mattes the release before made of the masks that
// are there.
TEST(OldReleaseProject, AMatteIsCurrentOnlyWhileItsRecordDescribesThatVeryMatte) {
    struct Case {
        const char* what;
        const char* fixture;
        bool remade;
    };
    const Case cases[] = {
        {"the masks changed back after the release before matted others", "changed_back", true},
        {"mattes the release before made again of the masks there", "rematted", false},
    };
    World w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path project = w.project(c.fixture);
        const fs::path soft = project / "alpha/Soft/layer_1";
        const auto before = tsy::testing::files_by_name(soft, ".png");
        ASSERT_EQ(before.size(), static_cast<std::size_t>(kFrames));
        const auto matte = [&](const char* mode) {
            return app({"run-job", project.string(), "--kind", "mematte_alpha", "--per-object", "--layers", "1",
                        "--matte-mode", mode});
        };
        const sp::RunResult r = matte("continue");
        ASSERT_EQ(r.exit_code, 0) << text_of(r);
        const auto continued = tsy::testing::files_by_name(soft, ".png");
        if (!c.remade) {
            EXPECT_NE((r.out + r.err).find("already covered"), std::string::npos) << text_of(r);
            tsy::testing::expect_same_files(continued, before, "the mattes the release before made");
            continue;
        }
        EXPECT_EQ((r.out + r.err).find("already covered"), std::string::npos) << text_of(r);
        for (const auto& [name, bytes] : continued) EXPECT_NE(bytes, before.at(name)) << name << " is matted again";
        const sp::RunResult again = matte("regenerate");
        ASSERT_EQ(again.exit_code, 0) << text_of(again);
        tsy::testing::expect_same_files(tsy::testing::files_by_name(soft, ".png"), continued,
                                        "the mattes a regenerate makes of the masks there");
    }
}

// The grey behind the layer as the 16-bit plate holds it, and as its 8-bit master does.
constexpr float kGrey16 = 23250.0f / 65535.0f;
constexpr float kGrey8 = 90.0f / 255.0f;

// A 16-bit TIFF plate the release before imported in place, with no record of its stills:
// a removal and an Edge Fix deliver it from its own folder in its 16-bit values, or fail
// naming that folder when it has moved; the master's 8-bit values only when asked for.
TEST(OldReleaseProject, ASixteenBitPlateWithoutARecordIsDeliveredFromItsOwnFolderOrRefused) {
    struct Road {
        const char* what;
        std::vector<std::string> argv;  // after "run-job <project>", the parameters left open
        const char* versions;
    };
    const Road roads[] = {
        {"removal",
         {"--kind", "void_cleanup", "--params", R"({"layer_id": 1, "prompt": "grey", "num_inference_steps": 2)"},
         "cleanup/Cleanup/layer_1"},
        {"Edge Fix",
         {"--kind", "edge_extend", "--params", R"({"layer_id": 1, "edge_slice": "colour", "soft_shift": 0, "soft_from": 4)"},
         "cleanup/edge_extend/layer_1"},
    };
    struct Case {
        const char* what;
        bool put_back;  // the plate's stills where the project names them
        bool display;   // "display_values": true
        std::optional<float> delivered;  // the grey delivered; none for a refusal
    };
    const Case cases[] = {
        {"the plate folder moved", false, false, std::nullopt},
        {"the plate folder moved, display values asked", false, true, kGrey8},
        {"the plate where the project names it", true, false, kGrey16},
    };
    World w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path project = w.project("plate16");
        const fs::path stills = project / "plate";
        const std::optional<Json> doc = tsy::project::read_project_json(project);
        ASSERT_TRUE(doc);
        const Json& source = doc->at("clip").at("source");
        ASSERT_FALSE(source.contains("plate")) << "the release before kept no record of the stills";
        fs::path folder = source.at("original_path").get<std::string>();
        if (c.put_back) {
            // The stills moved, and the project pointed at their new folder.
            folder = w.tmp / "plates" / "shot";
            fs::remove_all(folder);
            fs::create_directories(folder.parent_path());
            fs::rename(stills, folder);
            tsy::project::detail::_edit_project_json(
                project, [&](Json& edited) { edited["clip"]["source"]["original_path"] = folder.string(); });
        } else {
            fs::remove_all(stills);
            ASSERT_FALSE(fs::exists(folder)) << folder;
        }
        for (const Road& road : roads) {
            SCOPED_TRACE(road.what);
            std::vector<std::string> argv = {"run-job", project.string()};
            argv.insert(argv.end(), road.argv.begin(), road.argv.end());
            argv.back() += c.display ? R"(, "display_values": true})" : "}";
            const sp::RunResult r = app(argv);
            const fs::path versions = project / road.versions;
            if (!c.delivered) {
                EXPECT_NE(r.exit_code, 0) << text_of(r);
                for (const std::string& said : {folder.string(), std::string("cannot be read"),
                                                std::string("\"display_values\": true")})
                    EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << text_of(r);
                EXPECT_EQ(newest(versions), fs::path()) << "no version is left of the refused delivery";
                continue;
            }
            ASSERT_EQ(r.exit_code, 0) << text_of(r);
            const fs::path run = newest(versions);
            ASSERT_FALSE(run.empty());
            const std::vector<std::string> frames = tsy::testing::names_in(run / "frames");
            ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
            for (const std::string& name : frames) {
                const cv::Mat rgb = read_delivered(run / "frames" / name);
                ASSERT_FALSE(rgb.empty()) << name;
                // Far from both squares.
                const cv::Vec3f v = rgb.at<cv::Vec3f>(rgb.rows - 3, 2);
                for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(v[ch], *c.delivered, 0.0006) << name;
            }
        }
    }
}

}  // namespace app_old_release_test
