/*
 * Runs one scenario over a table of publishing functions: each writes once while the fence's hold
 * stands, then again after it is lost. The fence asks a callback for the reason the hold is gone,
 * and an empty reason means it still stands. The test steers that callback through a captured
 * string and counts the calls. A refused write must throw, leave the target as it was and leave no
 * stray file beside it, while paths outside the fenced folder stay writable.
 */
#include "backend/base/core/publish_fence.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/safe_rename.h"
#include "backend/base/tests/support.h"

namespace publish_fence_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;
namespace pf = tsy::publish_fence;

// Every way a file is published: over `target`, or (the rename that never replaces) beside
// it; the path it publishes to.
struct Road {
    const char* name;
    std::function<fs::path(const fs::path& target, const fs::path& scratch)> publish;
};

const Road kRoads[] = {
    {"write_text", [](const fs::path& t, const fs::path&) {
         tsy::atomic_io::write_text(t, "new");
         return t;
     }},
    {"json_state::write", [](const fs::path& t, const fs::path&) {
         tsy::json_state::write(t, Json("new"));
         return t;
     }},
    {"json_state::edit", [](const fs::path& t, const fs::path&) {
         // This road reads the target before changing it, so the target has to hold valid JSON
         // beforehand; the test seeds it with an object for that reason.
         tsy::json_state::edit(t, [](Json& d) { d["v"] = 2; });
         return t;
     }},
    {"write_image", [](const fs::path& t, const fs::path&) {
         tsy::atomic_io::write_image(t, cv::Mat(2, 2, CV_8UC1, cv::Scalar(9)));
         return t;
     }},
    {"replace_with", [](const fs::path& t, const fs::path&) {
         tsy::atomic_io::replace_with(t, [](const fs::path& tmp) { write_file(tmp, "new"); });
         return t;
     }},
    {"copy_file", [](const fs::path& t, const fs::path& s) {
         write_file(s / "src", "new");
         tsy::atomic_io::copy_file(s / "src", t);
         return t;
     }},
    {"link_or_copy", [](const fs::path& t, const fs::path& s) {
         write_file(s / "src", "new");
         tsy::atomic_io::link_or_copy(s / "src", t);
         return t;
     }},
    {"rename_no_replace", [](const fs::path& t, const fs::path& s) {
         write_file(s / "src", "new");
         const fs::path moved = t.parent_path() / ("moved" + t.extension().string());
         // The rename refuses an existing destination, so a file left from an earlier call has to
         // go first.
         fs::remove(moved);
         tsy::safe_rename::rename_no_replace(s / "src", moved);
         return moved;
     }},
};

TEST(PublishFence, AWriteUnderAFenceWhoseHoldIsLostPublishesNothingAndLeavesNoTemporaryFile) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir tmp;
        const fs::path project = tmp / "project", outside = tmp / "outside", scratch = project / "scratch";
        fs::create_directories(project / "layer");
        fs::create_directories(outside);
        fs::create_directories(scratch);
        const fs::path target = project / "layer" / "f.png";
        write_file(target, "{\"v\": 1}");
        std::string why;
        int asked = 0;
        // The folder is given in a roundabout form that resolves to the project itself, so the
        // fence must match by resolved path. The callback captures by reference, which lets later
        // changes to the reason reach it; both variables are declared before the fence and so
        // outlive it.
        const pf::Scope fence(project / "." / "layer" / "..", [&] {
            ++asked;
            return why;
        });
        // Held: the write goes through.
        const fs::path written = road.publish(target, scratch);
        // The roads write different bytes (text, JSON, an image), so the check is only that the
        // old content is gone.
        EXPECT_NE(read_file(written), "{\"v\": 1}");
        EXPECT_GE(asked, 1);
        if (written != target) fs::remove(written);

        fs::remove(target);  // the held write may have linked it to the scratch file
        write_file(target, "{\"v\": 1}");
        why = "taken over by host b";
        try {
            road.publish(target, scratch);
            ADD_FAILURE() << "published although the hold is lost";
        } catch (const pf::Fenced& e) {
            const std::string text = e.what();
            // Only the folder is compared, since the file name differs by road: the rename
            // publishes to another name than the target.
            EXPECT_TRUE(text.starts_with("not publishing " + (project / "layer").string() + "/")) << text;
            EXPECT_TRUE(text.ends_with(": taken over by host b")) << text;
        }
        EXPECT_EQ(read_file(target), "{\"v\": 1}");
        // The scratch folder is not searched, because a refused copy or rename rightly leaves its
        // source there.
        for (const auto& entry : fs::directory_iterator(project / "layer")) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(entry.path(), target) << "left behind: " << entry.path();
        }
        // A hold found lost stays lost, without being asked again; writes elsewhere go on.
        why.clear();
        const int before = asked;
        // The reason is empty again, yet the write is refused; the unchanged call count shows that
        // the first loss is remembered.
        EXPECT_THROW(road.publish(target, scratch), pf::Fenced);
        EXPECT_EQ(asked, before);
        write_file(outside / "f.png", "{\"v\": 1}");
        fs::create_directories(outside / "scratch");
        // The fence is still standing and lost here, so this write succeeds only because its path
        // lies outside the project.
        EXPECT_NE(read_file(road.publish(outside / "f.png", outside / "scratch")), "{\"v\": 1}");
    }
    // No fence stands once its scope is gone.
    TempDir tmp;
    EXPECT_FALSE(pf::lost(tmp / "f"));
}

}  // namespace publish_fence_test
