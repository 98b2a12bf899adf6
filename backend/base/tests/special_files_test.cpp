// A received project may hold a FIFO or a link to a device where a file belongs. Every
// reader of a project's files refuses such a thing at once, naming it: none blocks in the
// open, none reads without end.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "backend/base/clip/ffmpeg_tools.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/small_file.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/track_record.h"
#include "backend/base/tests/support.h"

namespace special_files_test {

namespace fs = std::filesystem;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// Puts a FIFO or a symlink to /dev/zero at the path a reader opens and checks how the reader
// answers. The first test walks a table of readers, each wrapped in a callback that turns its own
// way of refusing into true. The second looks at the text of the exception, and the third calls
// the small_file helpers directly on regular, empty, linked and missing files. Nothing here opens
// the writing end of a FIFO, so a reader that blocks shows up as a run that hangs, not as a failed
// expectation.
enum class Plant { fifo, dev_zero };

// Returns void because ASSERT_EQ leaves by a plain return. A failed mkfifo is therefore recorded,
// but the calling test goes on.
void plant(const fs::path& at, Plant kind) {
    fs::create_directories(at.parent_path());
    switch (kind) {
        case Plant::fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            break;
        case Plant::dev_zero:
            fs::create_symlink("/dev/zero", at);
            break;
    }
}

struct Reader {
    std::string name;
    // The file the reader opens, relative to the clip root.
    std::string file;
    // Reads it; true when the reader refused (threw or answered "nothing there").
    std::function<bool(const fs::path& root)> refuses;
};

// Discards what f returns, so it suits only readers that report by throwing. An exception not
// derived from std::exception passes through to the test.
template <class F>
bool throws(F&& f) {
    try {
        f();
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

TEST(SpecialFiles, EveryReaderOfAProjectRefusesFifosAndDevicesAtOnce) {
    namespace tr = tsy::track_record;
    // The file of a row and the path inside its callback must agree. If they drift apart, the
    // reader meets a missing file and may refuse for that reason, and the row passes without
    // touching the planted one.
    const std::vector<Reader> readers = {
        {"whole-file read", "a.json", [](const fs::path& r) { return throws([&] { tsy::atomic_io::read_bytes(r / "a.json"); }); }},
        {"JSON record", "a.json", [](const fs::path& r) { return throws([&] { tsy::json_state::read(r / "a.json"); }); }},
        {"run settings", "alpha/Soft/layer_1.run_settings.json",
         [](const fs::path& r) { return throws([&] { tsy::run_settings::read(r / "alpha/Soft/layer_1", "mematte"); }); }},
        {"track record", "alpha/Hard/layer_1/.track_record.json",
         [](const fs::path& r) {
             // An unreadable record is started afresh: nothing settled comes of it.
             tr::FrameStateOptions o;
             // With lo below hi the range itself is not empty, so it cannot be what makes the
             // answer empty.
             o.lo = 0;
             o.hi = 3;
             o.keys_for = [](std::int64_t) { return tsy::Json::array(); };
             return tr::layer_settled_frames(r / "alpha/Hard/layer_1", {1}, o).empty();
         }},
        {"identity stamp", "alpha/Hard/layer_1/.tessaly/artifact_identity.json",
         [](const fs::path& r) { return tsy::layer_artifacts::read_identity_stamp(r / "alpha/Hard/layer_1").empty(); }},
        {"frame bit depth", "source/plate_1/frames/frame_1001.png",
         [](const fs::path& r) {
             return throws([&] { tsy::frame_io::png_file_bit_depth(r / "source/plate_1/frames/frame_1001.png"); });
         }},
        {"frame size", "source/plate_1/frames/frame_1001.png",
         [](const fs::path& r) { return !tsy::frame_io::probe_image_size((r / "source/plate_1/frames/frame_1001.png").string()); }},
        {"frame picture", "source/plate_1/frames/frame_1001.png",
         [](const fs::path& r) {
             // Refusal here is a result that tests false. An exception would escape the callback
             // and end the whole test.
             return !tsy::frame_io::read_image_frame((r / "source/plate_1/frames/frame_1001.png").string());
         }},
        {"movie probe", "source/shot.mov", [](const fs::path& r) { return throws([&] { tsy::ffmpeg_tools::probe_video(r / "source/shot.mov"); }); }},
        {"movie packets", "source/shot.mov",
         [](const fs::path& r) { return throws([&] { tsy::ffmpeg_tools::count_video_packets(r / "source/shot.mov"); }); }},
    };
    for (const Reader& reader : readers) {
        for (const Plant kind : {Plant::fifo, Plant::dev_zero}) {
            SCOPED_TRACE(reader.name + (kind == Plant::fifo ? " / FIFO" : " / link to /dev/zero"));
            // A fresh folder each round, since mkfifo and create_symlink both fail on an existing
            // path: three rows share frame_1001.png, which makes six plantings of that name.
            TempDir tmp;
            plant(tmp / reader.file, kind);
            EXPECT_TRUE(reader.refuses(tmp.path()));
        }
    }
}

TEST(SpecialFiles, TheRefusalNamesTheFileAndWhatItIs) {
    TempDir tmp;
    plant(tmp / "pipe.json", Plant::fifo);
    plant(tmp / "zero.json", Plant::dev_zero);
    struct Case {
        std::string file;
        std::string kind;
    };
    // For zero.json the message must give the link's own path but the kind of its target.
    for (const Case& c : {Case{"pipe.json", "a FIFO"}, Case{"zero.json", "a character device"}}) {
        SCOPED_TRACE(c.file);
        try {
            tsy::json_state::read(tmp / c.file);
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find((tmp / c.file).string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.kind), std::string::npos) << e.what();
        }
    }
}

TEST(SpecialFiles, TheHeadOfAFileIsItsFirstBytesWhateverItsSize) {
    TempDir tmp;
    write_file(tmp / "big.bin", std::string(10000, 'x') + "tail");
    write_file(tmp / "small.bin", "abc");
    write_file(tmp / "empty.bin", "");
    namespace sf = tsy::small_file;
    EXPECT_EQ(sf::read_file_head(tmp / "big.bin", 16, true, "f"), std::string(16, 'x'));
    // Asking for 16 bytes of a 3-byte file gives those 3, without padding or an error.
    EXPECT_EQ(sf::read_file_head(tmp / "small.bin", 16, true, "f"), "abc");
    EXPECT_EQ(sf::read_file_head(tmp / "empty.bin", 16, true, "f"), "");
    EXPECT_NO_THROW(sf::check_regular_file(tmp / "big.bin", true, "f"));
    plant(tmp / "pipe", Plant::fifo);
    EXPECT_THROW(sf::read_file_head(tmp / "pipe", 16, true, "f"), tsy::ValueError);
    EXPECT_THROW(sf::check_regular_file(tmp / "pipe", true, "f"), tsy::ValueError);
    fs::create_symlink(tmp / "small.bin", tmp / "link.bin");
    EXPECT_EQ(sf::read_file_head(tmp / "link.bin", 16, true, "f"), "abc");
    // The read above followed this same link; with false it is refused, although its target is a
    // regular file.
    EXPECT_THROW(sf::check_regular_file(tmp / "link.bin", false, "f"), tsy::ValueError);
    // Absence raises filesystem_error where the FIFO gave ValueError, so the two can be caught
    // apart.
    EXPECT_THROW(sf::check_regular_file(tmp / "missing", true, "f"), fs::filesystem_error);
}

}  // namespace special_files_test
