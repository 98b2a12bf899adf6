// Every road that writes a file tells a full disk by the system's words, names the file,
// and leaves nothing half-written under the file's name.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/tests/small_disk.h"
#include "backend/base/tests/support.h"

namespace full_disk_test {

namespace fs = std::filesystem;
using tsy::testing::TempDir;

// Each road runs against a small file system that is already full, and its failure is caught as
// text. The sources lie outside that file system, so reading them still works.
TEST(FullDisk, EveryRoadSaysTheDiskIsFull) {
    TempDir tmp;
    const fs::path small = tmp / "project";
    // At 1 MiB the empty disk would hold either 400000-byte source, so the copies fail only
    // because of the filler written before the roads run.
    tsy::testing::SmallFileSystem disk(small, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    tsy::testing::write_file(tmp / "source/plate.mp4", std::string(400000, 'm'));
    tsy::testing::write_file(tmp / "source/shot/a.1001.png", std::string(400000, 'p'));
    // Pictures of noise: no codec packs them into the room that is left.
    cv::Mat noise(512, 512, CV_32FC3), picture(512, 512, CV_8UC3);
    // The float noise is 512 x 512 x 12 bytes = 3 MiB and the 8-bit picture 786432 bytes before
    // encoding; random samples keep the encoded files large too.
    cv::randu(noise, 0.0f, 1.0f);
    cv::randu(picture, 0, 256);
    struct Road {
        const char* name;
        std::string file;  // what the message names
        std::function<std::string()> write;  // the message of the failure
    };
    // A write that succeeds gives "(no failure)", which holds neither the system's words nor a
    // file name, so the checks below fail and print it.
    const auto thrown = [](const std::function<void()>& write) -> std::string {
        try {
            write();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    };
    const Road roads[] = {
        {"a copy (an import with --copy, a cached movie)", "plate.mp4",
         [&] { return thrown([&] { tsy::atomic_io::copy_file(tmp / "source/plate.mp4", small / "plate.mp4"); }); }},
        {"a copy of a folder (the trash across volumes, a snapshot)", "a.1001.png",
         [&] { return thrown([&] { tsy::atomic_io::copy_tree(tmp / "source/shot", small / "shot"); }); }},
        {"an image write", "frame_1002.png",
         [&] { return thrown([&] { tsy::atomic_io::write_image(small / "frame_1002.png", picture); }); }},
        {"a published matte", "layer_1.1005.png",
         [&] {
             const fs::path path = small / "layer_1.1005.png";
             return thrown([&] {
                 try {
                     tsy::alpha_publish::write_alpha_frame(path.string(), noise);
                 } catch (const std::exception& e) {
                     // The text checked for this road is the one publish_failure builds from the
                     // path and the caught error, so it must keep the system's words as well as
                     // the file name.
                     throw std::runtime_error(tsy::alpha_publish::publish_failure(path, e));
                 }
             });
         }},
        {"a delivered frame", "TSY_void_Red_1_v001_001001.exr",
         [&] {
             return thrown([&] { tsy::frame_io::write_exr((small / "TSY_void_Red_1_v001_001001.exr").string(), noise); });
         }},
    };
    // Must come before the loop: the roads are expected to fail for want of room.
    ASSERT_TRUE(disk.fill(small / "filler", 64 * 1024));
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string said = road.write();
        EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
        EXPECT_NE(said.find(road.file), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(small / road.file));
    }
    // Counts what lies directly in the small file system, hidden names included, so a temporary
    // file or a shot folder left behind by the folder copy would raise the count above the
    // filler's one.
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(small)) ++left;
    EXPECT_EQ(left, 1u) << "only the filler: no temporary file stays";
}

}  // namespace full_disk_test
