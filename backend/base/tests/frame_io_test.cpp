#include "backend/base/clip/frame_io.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/support_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/mattes/adaptive_trimap.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace frame_io_test {

namespace fs = std::filesystem;
namespace fio = tsy::frame_io;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(FrameIo, PngBitDepthFromTheHeader) {
    TempDir tmp;
    cv::imwrite((tmp / "8.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    cv::imwrite((tmp / "16.png").string(), cv::Mat(2, 2, CV_16UC1, cv::Scalar(40000)));
    EXPECT_EQ(fio::png_file_bit_depth(tmp / "8.png"), 8);
    EXPECT_EQ(fio::png_file_bit_depth(tmp / "16.png"), 16);
    write_file(tmp / "fake.png", "not a png at all, just text");
    EXPECT_THROW(fio::png_file_bit_depth(tmp / "fake.png"), tsy::ValueError);
    write_file(tmp / "short.png", "\x89PNG");
    EXPECT_THROW(fio::png_file_bit_depth(tmp / "short.png"), tsy::ValueError);
    EXPECT_THROW(fio::png_file_bit_depth(tmp / "missing.png"), fs::filesystem_error);
}

TEST(FrameIo, Png8ContractMarkerIsValidForItsCountOnly) {
    TempDir tmp;
    EXPECT_FALSE(fio::png8_contract_marker_valid(tmp.path(), 0));
    fio::write_png8_contract_marker(tmp.path(), 3);
    EXPECT_TRUE(fio::png8_contract_marker_valid(tmp.path(), 3));
    EXPECT_FALSE(fio::png8_contract_marker_valid(tmp.path(), 4));
    for (const char* stored : {R"({"bit_depth": 16, "png_count": 3})", R"({"png_count": 3})", "[3]", "{oops"}) {
        write_file(tmp / ".png8_contract.json", stored);
        EXPECT_FALSE(fio::png8_contract_marker_valid(tmp.path(), 3)) << stored;
    }
    fio::clear_png8_contract_marker(tmp.path());
    fio::clear_png8_contract_marker(tmp.path());
    EXPECT_FALSE(fs::exists(tmp / ".png8_contract.json"));
}

TEST(FrameIo, DoneMarker) {
    TempDir tmp;
    EXPECT_FALSE(fio::has_done_marker(tmp.path()));
    fio::write_done_marker(tmp.path());
    EXPECT_TRUE(fio::has_done_marker(tmp.path()));
    fio::clear_done_marker(tmp.path());
    EXPECT_FALSE(fio::has_done_marker(tmp.path()));
    EXPECT_THROW(fio::write_done_marker(tmp / "missing"), fs::filesystem_error);
}

TEST(FrameIo, ReadCvImageKeepsTheFileOrAnswersNone) {
    TempDir tmp;
    cv::imwrite((tmp / "16.png").string(), cv::Mat(2, 3, CV_16UC3, cv::Scalar(1, 2, 40000)));
    cv::imwrite((tmp / "rgba.png").string(), cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
    auto deep = fio::read_cv_image((tmp / "16.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->type(), CV_16UC3);
    EXPECT_EQ(deep->at<cv::Vec3w>(1, 2), cv::Vec3w(1, 2, 40000));
    auto four = fio::read_cv_image((tmp / "rgba.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_TRUE(four);
    EXPECT_EQ(four->type(), CV_8UC4);
    auto grey = fio::read_cv_image((tmp / "rgba.png").string(), cv::IMREAD_GRAYSCALE);
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->type(), CV_8UC1);

    write_file(tmp / "text.png", "not an image");
    fs::create_directories(tmp / "folder.png");
    for (const char* name : {"missing.png", "text.png", "folder.png", ""})
        EXPECT_FALSE(fio::read_cv_image(name[0] ? (tmp / name).string() : std::string(), cv::IMREAD_UNCHANGED))
            << name;
}

TEST(FrameIo, WriteExrKeepsFloatValuesAndChannels) {
    tsy::testing::TempDir dir;
    cv::Mat bgr(4, 5, CV_32FC3, cv::Scalar(0.25f, -0.5f, 3.5f));
    bgr.at<cv::Vec3f>(1, 2) = cv::Vec3f(1.0f / 3.0f, 7.0f, 0.0f);
    const fs::path out = dir.path() / "shot_000001.exr";
    ASSERT_TRUE(fio::write_exr(out.string(), bgr));
    const cv::Mat back = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_32FC3);
    EXPECT_EQ(cv::norm(back, bgr, cv::NORM_INF), 0.0);  // 32-bit, not half floats
    // Nothing but the frame is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fio::write_exr((dir.path() / "empty.exr").string(), cv::Mat()));
    EXPECT_FALSE(fs::exists(dir.path() / "empty.exr"));
}

// A frame folder the job pinned, moved aside by a colleague with a link to a folder outside
// put at its name: every marker written or cleared and every frame written by path reaches
// the folder pinned. Nothing outside changes (its own markers stay), and the folder held gets
// what each call writes and loses what each call clears.
TEST(FrameIo, MarkersAndFramesReachThePinnedFolderWhateverItsNameLeadsTo) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> run;
        std::string file;
        bool written;  // the file is made (else removed)
    };
    const cv::Mat frame(4, 4, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
    const std::vector<Case> cases = {
        {"the done marker cleared", [](const fs::path& f) { fio::clear_done_marker(f); }, ".frames_done", false},
        {"the 8-bit marker cleared", [](const fs::path& f) { fio::clear_png8_contract_marker(f); },
         ".png8_contract.json", false},
        {"the done marker written", [](const fs::path& f) { fio::write_done_marker(f); }, ".frames_done", true},
        {"the 8-bit marker written", [](const fs::path& f) { fio::write_png8_contract_marker(f, 3); },
         ".png8_contract.json", true},
        {"an OpenEXR frame", [&](const fs::path& f) { EXPECT_TRUE(fio::write_exr((f / "f.1001.exr").string(), frame)); },
         "f.1001.exr", true},
        {"an OpenEXR frame laid out", [&](const fs::path& f) { EXPECT_TRUE(fio::write_exr_frame(f / "f.1001.exr", frame, {})); },
         "f.1001.exr", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path folder = tmp / "clip/frames", outside = tmp / "outside";
        for (const char* name : {".frames_done", ".png8_contract.json", "f.1001.exr"}) {
            write_file(folder / name, "ours");
            write_file(outside / name, "theirs");
        }
        if (c.written) fs::remove(folder / c.file);
        const tsy::held_folder::Pin pin(tsy::held_folder::HeldFolder::open(folder));
        const fs::path held = tsy::testing::swap_for_link(folder, outside);
        const auto before = tsy::testing::tree_of(outside);
        c.run(folder);
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        EXPECT_EQ(fs::exists(held / c.file), c.written);
    }
}

// A folder of pictures a job holds (pinned as it was checked): every read by path below it
// reaches the folder held, whatever its name leads to since, and a file that is a link, a
// FIFO or a device is refused at once, never followed or waited on. The picture outside
// (white) is never read as the folder's own (black).
// A FIFO, or a link to a FIFO or a device, at a file that a reader of a project's files
// opens (a track's support sidecar, a matte's support sidecar, an EXR frame's header): the
// reader answers at once that there is nothing to read there, and never waits on it.
TEST(FrameIo, AFifoOrADeviceWhereAProjectReaderOpensAFileIsRefusedAtOnce) {
    struct Reader {
        const char* name;
        std::string file;  // below the folder
        std::function<bool(const fs::path& file, const fs::path& folder)> reads_nothing;
    };
    const Reader readers[] = {
        {"a track's support sidecar", ".support/logits/obj_1.1003.sup",
         [](const fs::path& f, const fs::path&) { return !tsy::support_io::read_obj_frame(f).has_value(); }},
        {"a matte's support sidecar", ".support/layer_1.1003.json",
         [](const fs::path&, const fs::path& folder) {
             tsy::adaptive_trimap::SupportReader reader;
             return !reader.edge_px(folder / "layer_1.1003.png").has_value();
         }},
        {"an EXR frame's header", "layer_1.1003.exr",
         [](const fs::path& f, const fs::path&) { return !fio::exr_string_attribute(f, "tessaly").has_value(); }},
    };
    const char* kinds[] = {"a FIFO", "a link to a FIFO", "a link to a device"};
    for (const Reader& r : readers) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(r.name) + ": " + kind);
            TempDir tmp;
            const fs::path folder = tmp / "alpha/Hard/layer_1";
            const fs::path file = folder / r.file;
            fs::create_directories(file.parent_path());
            const fs::path fifo = std::string(kind) == "a FIFO" ? file : tmp / "fifo";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
            if (std::string(kind) == "a link to a FIFO") fs::create_symlink(fifo, file);
            if (std::string(kind) == "a link to a device") fs::create_symlink("/dev/zero", file);
            std::future<bool> read = std::async(std::launch::async, [&] { return r.reads_nothing(file, folder); });
            if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                // Let the reader go: a writer at the FIFO's other end ends its wait.
                const int end = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (end >= 0) ::close(end);
                ADD_FAILURE() << "the reader waited on " << kind;
            }
            EXPECT_TRUE(read.get());
        }
    }
}

TEST(FrameIo, APictureOfAHeldFolderIsReadFromTheFolderHeldAndNeverThroughALink) {
    struct Case {
        const char* name;
        std::string done;  // after the pin: "swap" the folder for a link, "link" the file, "fifo", "device"
        bool read;         // the folder's own picture read, else refused
    };
    const Case cases[] = {
        {"the folder as it was", "", true},
        {"the folder moved aside and linked outside", "swap", true},
        {"the picture replaced by a link outside", "link", false},
        {"the picture replaced by a link inside the folder", "link-in", false},
        {"the picture replaced by a FIFO", "fifo", false},
        {"the picture replaced by a link to a device", "device", false},
    };
    const cv::Mat black(4, 6, CV_8UC1, cv::Scalar(0)), white(4, 6, CV_8UC1, cv::Scalar(255));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path folder = tmp / "clip/alpha/Hard/layer_1", outside = tmp / "outside";
        fs::create_directories(folder);
        fs::create_directories(outside);
        ASSERT_TRUE(cv::imwrite((folder / "layer_1.1001.png").string(), black));
        ASSERT_TRUE(cv::imwrite((folder / "other.png").string(), black));
        ASSERT_TRUE(cv::imwrite((outside / "layer_1.1001.png").string(), white));
        const tsy::held_folder::Pin pin(tsy::held_folder::HeldFolder::open(folder));
        const fs::path file = folder / "layer_1.1001.png";
        if (c.done == "swap") tsy::testing::swap_for_link(folder, outside);
        if (c.done.starts_with("link") || c.done == "fifo" || c.done == "device") fs::remove(file);
        if (c.done == "link") fs::create_symlink(outside / "layer_1.1001.png", file);
        if (c.done == "link-in") fs::create_symlink("other.png", file);
        if (c.done == "fifo") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        }
        if (c.done == "device") fs::create_symlink("/dev/zero", file);
        std::optional<cv::Mat> read;
        std::string refusal;
        try {
            read = fio::read_mask_u8(file.string());
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        if (c.read) {
            ASSERT_TRUE(read.has_value()) << refusal;
            EXPECT_EQ(cv::countNonZero(*read), 0) << "the folder's own picture";
        } else {
            EXPECT_FALSE(read.has_value() && cv::countNonZero(*read) > 0) << "never the picture outside";
            if (c.done.starts_with("link") || c.done == "device") {
                EXPECT_NE(refusal.find(file.string()), std::string::npos) << refusal;
            }
        }
    }
}

}  // namespace frame_io_test

namespace tsy::frame_io {
namespace exr_attribute_test {

namespace fs = std::filesystem;

// A text attribute joins the header of every kind of scanline EXR the image library
// writes, its chunks moved along: the pixels read back as before, more than one chunk
// and a last short chunk included, and a second call changes nothing.
TEST(FrameIo, AnExrHeaderTakesATextAttribute) {
    tsy::testing::TempDir tmp;
    struct Case {
        const char* name;
        int compression;
        int type;
    };
    const std::vector<Case> cases = {
        {"none", cv::IMWRITE_EXR_COMPRESSION_NO, cv::IMWRITE_EXR_TYPE_FLOAT},
        {"rle", cv::IMWRITE_EXR_COMPRESSION_RLE, cv::IMWRITE_EXR_TYPE_FLOAT},
        {"zips", cv::IMWRITE_EXR_COMPRESSION_ZIPS, cv::IMWRITE_EXR_TYPE_FLOAT},
        {"zip", cv::IMWRITE_EXR_COMPRESSION_ZIP, cv::IMWRITE_EXR_TYPE_HALF},
        {"piz", cv::IMWRITE_EXR_COMPRESSION_PIZ, cv::IMWRITE_EXR_TYPE_HALF},
        {"pxr24", cv::IMWRITE_EXR_COMPRESSION_PXR24, cv::IMWRITE_EXR_TYPE_FLOAT},
        {"b44", cv::IMWRITE_EXR_COMPRESSION_B44, cv::IMWRITE_EXR_TYPE_HALF},
        {"dwaa", cv::IMWRITE_EXR_COMPRESSION_DWAA, cv::IMWRITE_EXR_TYPE_HALF},
        {"dwab", cv::IMWRITE_EXR_COMPRESSION_DWAB, cv::IMWRITE_EXR_TYPE_HALF},
    };
    cv::Mat picture(300, 21, CV_32FC4);
    cv::randu(picture, 0.0, 4.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp / (std::string(c.name) + ".exr");
        ASSERT_TRUE(cv::imwrite(file.string(), picture,
                                {cv::IMWRITE_EXR_TYPE, c.type, cv::IMWRITE_EXR_COMPRESSION, c.compression}));
        const cv::Mat before = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        EXPECT_FALSE(exr_string_attribute(file, "plate_encoding"));
        ASSERT_TRUE(add_exr_string_attribute(file, "plate_encoding", "linear"));
        EXPECT_EQ(exr_string_attribute(file, "plate_encoding"), "linear");
        const cv::Mat after = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(cv::norm(after, before, cv::NORM_INF), 0.0);
        const std::string bytes = tsy::testing::read_file(file);
        EXPECT_TRUE(add_exr_string_attribute(file, "plate_encoding", "srgb"));
        EXPECT_EQ(tsy::testing::read_file(file), bytes) << "an attribute already there is kept";
    }
    {
        // A header longer than the first look at a file, the attribute asked for past it:
        // told by the whole file, added once and then kept.
        SCOPED_TRACE("a long header");
        const fs::path file = tmp / "long_header.exr";
        ASSERT_TRUE(tsy::frame_io::write_exr_frame(file, picture, {.text = {{"notes", std::string(100 * 1024, 'n')}}}));
        EXPECT_FALSE(exr_string_attribute(file, "plate_encoding"));
        ASSERT_TRUE(add_exr_string_attribute(file, "plate_encoding", "linear"));
        EXPECT_EQ(exr_string_attribute(file, "plate_encoding"), "linear");
        const std::string bytes = tsy::testing::read_file(file);
        EXPECT_TRUE(add_exr_string_attribute(file, "plate_encoding", "srgb"));
        EXPECT_EQ(tsy::testing::read_file(file), bytes) << "an attribute already there is kept";
    }
    tsy::testing::write_file(tmp / "notes.exr", "not an image");
    EXPECT_FALSE(add_exr_string_attribute(tmp / "notes.exr", "plate_encoding", "linear"));
    EXPECT_EQ(tsy::testing::read_file(tmp / "notes.exr"), "not an image");
    EXPECT_FALSE(add_exr_string_attribute(tmp / "missing.exr", "plate_encoding", "linear"));
}

// A frame written whole with its header complete holds the very bytes of the frame the image
// library writes and whose header is completed afterwards, for the kinds the deliveries
// write (Edge Fix's half DWAB colour and alpha, the removal's float ZIP colour), a grey
// frame, and chunks that end short; it is the same from one write to the next and leaves
// nothing else in its folder.
TEST(FrameIo, AnExrFrameWrittenWholeMatchesTheCompletedOne) {
    tsy::testing::TempDir tmp;
    struct Case {
        const char* name;
        int type;  // of the picture
        int rows;
        bool half;
        int compression;
        float aspect;
        std::vector<std::pair<std::string, std::string>> text;
    };
    const std::vector<Case> cases = {
        {"edge fix linear", CV_32FC4, 300, true, cv::IMWRITE_EXR_COMPRESSION_DWAB, 1.0f, {{"plate_encoding", "linear"}}},
        {"edge fix srgb anamorphic", CV_32FC4, 540, true, cv::IMWRITE_EXR_COMPRESSION_DWAB, 2.0f,
         {{"plate_encoding", "srgb"}}},
        {"removal", CV_32FC3, 37, false, cv::IMWRITE_EXR_COMPRESSION_ZIP, 1.0f, {}},
        {"removal anamorphic", CV_32FC3, 37, false, cv::IMWRITE_EXR_COMPRESSION_ZIP, 1.5f, {}},
        {"grey piz two texts", CV_32FC1, 45, true, cv::IMWRITE_EXR_COMPRESSION_PIZ, 1.0f,
         {{"plate_encoding", "linear"}, {"note", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat picture(c.rows, 33, c.type);
        cv::randu(picture, -0.5, 70000.0);  // past the half range too
        const fs::path old_road = tmp / (std::string(c.name) + " old.exr");
        ASSERT_TRUE(cv::imwrite(old_road.string(), picture,
                                {cv::IMWRITE_EXR_TYPE, c.half ? cv::IMWRITE_EXR_TYPE_HALF : cv::IMWRITE_EXR_TYPE_FLOAT,
                                 cv::IMWRITE_EXR_COMPRESSION, c.compression}));
        for (const auto& [name, value] : c.text) {
            ASSERT_TRUE(add_exr_string_attribute(old_road, name, value));
        }
        if (c.aspect != 1.0f) {
            ASSERT_TRUE(set_exr_pixel_aspect(old_road, c.aspect));
        }

        const fs::path folder = tmp / c.name;
        fs::create_directory(folder);
        const fs::path new_road = folder / "frame.exr";
        const ExrFrameLayout layout{c.half, c.compression, c.aspect, c.text};
        ASSERT_TRUE(write_exr_frame(new_road, picture, layout));
        const std::string bytes = tsy::testing::read_file(new_road);
        EXPECT_TRUE(bytes == tsy::testing::read_file(old_road)) << "the bytes differ from the completed frame's";
        ASSERT_TRUE(write_exr_frame(new_road, picture, layout));
        EXPECT_TRUE(tsy::testing::read_file(new_road) == bytes) << "a second write differs";
        if (c.half) {
            // The same picture given in the half values the library rounds it to.
            cv::Mat rounded;
            cv::convertFp16(picture, rounded);
            const cv::Mat given(rounded.size(), CV_MAKETYPE(CV_16F, rounded.channels()), rounded.data, rounded.step[0]);
            ASSERT_TRUE(write_exr_frame(new_road, given, layout));
            EXPECT_TRUE(tsy::testing::read_file(new_road) == bytes) << "the picture given in half values differs";
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
    }
    // What the codec declines leaves no file.
    EXPECT_FALSE(write_exr_frame(tmp / "two.exr", cv::Mat(4, 4, CV_32FC2, cv::Scalar(0.5, 1.0)), {}));
    EXPECT_FALSE(write_exr_frame(tmp / "empty.exr", cv::Mat(), {}));
    EXPECT_FALSE(fs::exists(tmp / "two.exr"));
}

}  // namespace exr_attribute_test
}  // namespace tsy::frame_io
