#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include <opencv2/imgcodecs.hpp>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/crafted_stills.h"
#include "backend/base/tests/exr_write.h"
#include "backend/base/tests/support.h"

namespace tsy::still_header {
namespace {

namespace fs = std::filesystem;
namespace crafted = testing::crafted;

// The process may use 1 GiB here, whatever the host has: the bounds below do not move
// with the machine the test runs on.
class StillHeader : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(tmp_ / "meminfo") << "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n";
        std::ofstream(tmp_ / "cgroup") << "";
        std::ofstream(tmp_ / "mountinfo") << "";
        memory_budget::detail::set_sources({tmp_ / "cgroup", tmp_ / "mountinfo", tmp_ / "meminfo"});
    }
    void TearDown() override { memory_budget::detail::set_sources({"", "", ""}); }

    fs::path still(const std::string& name, const std::string& bytes) const {
        crafted::write(tmp_ / name, bytes);
        return tmp_ / name;
    }

    testing::TempDir tmp_{"tsy-still-header"};
};

std::string exr_bytes(const fs::path& at, testing::ExrBox data, testing::ExrBox display) {
    // Only the header counts: the data window's pixels are written for a small window alone.
    // Crafted windows span the whole int range, so their sides are reckoned in 64 bits.
    const long long w = static_cast<long long>(data.x_max) - data.x_min + 1;
    const long long h = static_cast<long long>(data.y_max) - data.y_min + 1;
    const bool small = w > 0 && h > 0 && w <= 64 && h <= 64;
    const testing::ExrBox written = small ? data : testing::ExrBox{0, 0, 1, 1};
    testing::write_windowed_exr(at, cv::Mat(written.y_max - written.y_min + 1, written.x_max - written.x_min + 1,
                                            CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)),
                                written, display);
    std::ifstream in(at, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (small) return bytes;
    // Put the crafted data window in place of the one written.
    const std::size_t p = bytes.find(std::string("dataWindow\0box2i\0", 17)) + 17 + 4;
    std::string box;
    for (int v : {data.x_min, data.y_min, data.x_max, data.y_max}) crafted::put_le(box, static_cast<std::uint32_t>(v), 4);
    bytes.replace(p, 16, box);
    return bytes;
}

// What check() refuses the still with; empty when it takes it.
std::string refusal_of(const fs::path& path, std::optional<cv::Size> clip_size = std::nullopt) {
    try {
        check(path, clip_size);
    } catch (const jpeg_proxy::FrameReadError& e) {
        return e.what();
    }
    return "";
}

// The work a refusal costs, counted in this process's CPU seconds, which a loaded machine
// does not stretch as it stretches the clock on the wall.
double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST_F(StillHeader, EachFormatIsMeasuredFromItsHeaderAndHeldToTheBound) {
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t width, height;  // 0: not measured
        const char* refusal;         // nullptr: taken
    };
    const std::vector<Case> cases = {
        {"plate.png", crafted::png(1920, 1080), 1920, 1080, nullptr},
        {"wide.png", crafted::png(40000, 8), 40000, 8, "beyond the bound of 32768 pixels on a side"},
        {"huge.png", crafted::png(30000, 30000), 30000, 30000, "whose decode takes"},
        {"deep.png", crafted::png(8000, 8000, 16, 6), 8000, 8000, "more than the 512 MiB this process may give it"},
        {"real.jpg", crafted::jpeg(16, 16), 16, 16, nullptr},
        {"whole_huge.jpg", crafted::jpeg(30000, 30000), 30000, 30000, "whose decode takes"},
        {"cut.jpg", crafted::jpeg(30000, 30000, crafted::JpegCut::in_scan), 0, 0, "not a whole JPEG file"},
        {"no_end.jpg", crafted::jpeg(16, 16, crafted::JpegCut::end_marker), 0, 0, "ends before its end-of-image marker"},
        {"plate.tif", crafted::tiff(2048, 1556), 2048, 1556, nullptr},
        {"strips.tif", crafted::tiff(20000, 20000), 20000, 20000, "whose decode takes"},
        {"tall.tif", crafted::tiff(1, 2000000000), 1, 2000000000, "beyond the bound"},
        {"no_size.tif", std::string("II*\0\x08\0\0\0\0\0\0\0\0\0", 14), 0, 0, "declares no size"},
        {"plate.dpx", crafted::dpx(2048, 1556), 2048, 1556, nullptr},
        {"wide.dpx", crafted::dpx(0x7fffff00, 1), 0x7fffff00, 1, "beyond the bound"},
        {"playlist.dpx", "#EXTM3U\n#EXTINF:1,\nfile:/elsewhere/movie.mov\n", 0, 0, "named as a DPX file but is none"},
        {"plate.bmp", crafted::bmp(640, -480), 640, 480, nullptr},
        {"huge.bmp", crafted::bmp(30000, 30000), 30000, 30000, "whose decode takes"},
        {"plate.webp", crafted::webp(640, 480), 640, 480, nullptr},
        {"huge.webp", crafted::webp(16383, 16383), 16383, 16383, "whose decode takes"},
        {"notes.txt", "not a picture at all", 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = still(c.name, c.bytes);
        if (c.width > 0) {
            const auto d = measure(path);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->width, c.width);
            EXPECT_EQ(d->height, c.height);
        }
        const std::string text = refusal_of(path);
        if (!c.refusal) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find(path.string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        if (c.width > 0) {
            EXPECT_NE(text.find(std::to_string(c.width) + "x" + std::to_string(c.height)), std::string::npos) << text;
        }
    }
}

TEST_F(StillHeader, AnOpenExrIsBoundedByBothItsWindows) {
    struct Case {
        const char* name;
        testing::ExrBox data, display;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"same", {0, 0, 63, 31}, {0, 0, 63, 31}, nullptr},
        {"overscan", {-4, -4, 67, 35}, {0, 0, 63, 31}, nullptr},
        {"tiny data, huge display", {0, 0, 15, 15}, {0, 0, 29999, 29999}, "whose decode takes"},
        {"thin display", {0, 0, 15, 15}, {0, 0, 0, 268435455}, "beyond the bound"},
        {"huge data", {0, 0, 99999, 99999}, {0, 0, 63, 31}, "64x32 pixels (a data window of 100000x100000), beyond the bound"},
        {"corners at the ends of int", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {0, 0, 63, 31}, "beyond the bound"},
        {"2e9 by 1", {0, 0, 1999999999, 0}, {0, 0, 63, 31}, "beyond the bound"},
        {"empty display", {0, 0, 15, 15}, {10, 10, 0, 0}, "an empty picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = tmp_ / "frame.exr";
        crafted::write(path, exr_bytes(path, c.data, c.display));
        const std::string text = refusal_of(path);
        if (!c.refusal) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
}

TEST_F(StillHeader, AFrameNotOfTheClipsSizeIsRefusedNamingBoth) {
    const fs::path path = still("frame_1003.png", crafted::png(1280, 720));
    EXPECT_NO_THROW(check(path, cv::Size(1280, 720)));
    const std::string text = refusal_of(path, cv::Size(1920, 1080));
    EXPECT_NE(text.find("1280x720 pixels, but the clip's frames are 1920x1080"), std::string::npos) << text;
    EXPECT_EQ(declared_size(path), cv::Size(1280, 720));
    EXPECT_EQ(declared_size(still("other.txt", "text")), std::nullopt);
}

TEST_F(StillHeader, ASpecialFileInPlaceOfAStillIsRefusedWithoutWaiting) {
    const fs::path fifo = tmp_ / "frame_0001.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(check(fifo), Error);
    EXPECT_EQ(frame_io::read_cv_image(fifo.string(), cv::IMREAD_UNCHANGED), std::nullopt);
    EXPECT_THROW(plate_stills::read_plate_still(fifo), std::exception);
    // A blocking open waits for ever; a bound no load reaches still catches it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The readers of stills go through the measure before they decode.
TEST_F(StillHeader, TheReadersRefuseBeforeTheyDecode) {
    const fs::path cut = still("plate.1001.jpg", crafted::jpeg(30000, 30000, crafted::JpegCut::in_scan));
    const double start = cpu_seconds();
    try {
        (void)plate_stills::read_plate_still(cut);
        ADD_FAILURE() << "decoded";
    } catch (const jpeg_proxy::FrameReadError& e) {
        EXPECT_NE(std::string(e.what()).find(cut.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(frame_io::read_cv_image(cut.string(), cv::IMREAD_COLOR), std::nullopt);
    EXPECT_EQ(frame_io::read_image_frame(still("huge.png", crafted::png(30000, 30000))), std::nullopt);
    EXPECT_LT(cpu_seconds() - start, 2.0);
    const fs::path real = tmp_ / "real.png";
    ASSERT_TRUE(cv::imwrite(real.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3))));
    EXPECT_EQ(plate_stills::read_plate_still(real).size(), cv::Size(8, 8));
}

// A server fills its frame cache up to its budget and so lives close to its group's
// limit: the bound is on what it may hold in all, so an HD frame still decodes there,
// while a picture beyond the whole limit is refused.
TEST_F(StillHeader, TheBoundIsTheGroupsWholeLimitNotItsRoomThisMoment) {
    const fs::path mount = tmp_ / "cg";
    fs::create_directories(mount / "job");
    std::ofstream(tmp_ / "cgroup") << "0::/job\n";
    std::ofstream(tmp_ / "mountinfo") << "30 24 0:26 / " + mount.string() + " rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
    std::ofstream(mount / "job" / "memory.max") << 900 * 1048576LL << "\n";
    std::ofstream(mount / "job" / "memory.current") << 890 * 1048576LL << "\n";
    std::ofstream(mount / "job" / "memory.stat") << "inactive_file 0\n";
    ASSERT_LT(memory_budget::usable_bytes(), 20 * 1048576LL) << "the fake group is not read";
    EXPECT_EQ(decode_room(), 450 * 1048576LL);
    EXPECT_EQ(refusal_of(still("hd.png", crafted::png(1920, 1080))), "");
    EXPECT_NE(refusal_of(still("huge.png", crafted::png(20000, 20000))).find("more than the 450 MiB"), std::string::npos);
}

// An OpenEXR file of `channels` half channels (R, G, B and then c3, c4, ...) of `width` x 16
// pixels in one ZIP chunk, written by OpenEXR's own writer 1 pixel wide and then made to
// declare `width`: the measure counts the chunk OpenEXR would inflate, every channel of it.
std::string many_channel_exr(const fs::path& at, int channels, int width) {
    {
        Imf::Header header(1, 16);
        header.compression() = Imf::ZIP_COMPRESSION;
        std::vector<std::string> names;
        for (int c = 0; c < channels; ++c) names.push_back(c < 3 ? std::string(1, "RGB"[c]) : "c" + std::to_string(c));
        for (const auto& n : names) header.channels().insert(n, Imf::Channel(Imf::HALF));
        std::vector<std::uint16_t> zeros(16, 0x3800);
        Imf::FrameBuffer fb;
        for (const auto& n : names) fb.insert(n, Imf::Slice(Imf::HALF, reinterpret_cast<char*>(zeros.data()), 2, 2));
        Imf::OutputFile out(at.c_str(), header);
        out.setFrameBuffer(fb);
        out.writePixels(16);
    }
    std::ifstream in(at, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* name : {"dataWindow", "displayWindow"}) {
        const std::size_t p = bytes.find(std::string(name) + std::string("\0box2i\0", 7)) + std::strlen(name) + 7 + 4;
        std::string x_max;
        crafted::put_le(x_max, static_cast<std::uint32_t>(width - 1), 4);
        bytes.replace(p + 8, 4, x_max);
    }
    return bytes;
}

// Stills whose header the formats' libraries read otherwise than a reading of the bytes
// alone, or whose decode holds more than its picture: each is measured as its library will
// decode it and refused within the bound, naming the file; the honest ones beside them are
// taken.
TEST_F(StillHeader, CraftedStillsAreMeasuredAsTheirOwnLibrariesDecodeThem) {
    const fs::path scratch = tmp_ / "scratch.exr";
    testing::write_windowed_exr(scratch, cv::Mat(16, 16, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)), {0, 0, 15, 15},
                                {0, 0, 15, 15});
    std::ifstream in(scratch, std::ios::binary);
    const std::string exr((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* name;
        std::string bytes;
        const char* refusal;  // nullptr: taken
    };
    const std::vector<Case> cases = {
        {"twice.tif", crafted::tiff_size_twice(30000, 30000, 192, 144), "30000x30000 pixels, whose decode takes"},
        {"once.tif", crafted::tiff_size_twice(192, 144, 30000, 30000), nullptr},
        {"one_tile.tif", crafted::tiff_one_tile(192, 144, 32768), "192x144 pixels, whose decode takes"},
        {"small_tile.tif", crafted::tiff_one_tile(192, 144, 256), nullptr},
        // OpenEXR reads a box of 16 bytes whatever the size field says, and then reads on from
        // elsewhere than the size says: the header is refused as damaged.
        {"second_window.exr", crafted::exr_second_data_window(exr, 29999, 29999, 20),
         "its attribute dataWindow of type box2i declares 20 bytes, not the 16 its type holds"},
        {"second_window_16.exr", crafted::exr_second_data_window(exr, 29999, 29999, 16),
         "16x16 pixels (a data window of 30000x30000), whose decode takes"},
        // OpenEXR allocates what an attribute declares before it reads it.
        {"opaque_2g.exr", exr.substr(0, 8) + std::string("note\0junk\0\xff\xff\xff\x7f", 14) + exr.substr(8),
         "its attribute note declares 2147483647 bytes, more than the file holds"},
        {"channels.exr", many_channel_exr(tmp_ / "c.exr", 40003, 1016), "whose decode takes"},
        {"few_channels.exr", many_channel_exr(tmp_ / "f.exr", 40, 1016), nullptr},
        {"sixteen.tif", crafted::tiff(4600, 4600, 16, 16), "4600x4600 pixels, whose decode takes"},
        {"three.tif", crafted::tiff(4600, 4600, 3, 8), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = still(c.name, c.bytes);
        const double start = cpu_seconds();
        const std::string text = refusal_of(path);
        if (!c.refusal) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find(path.string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        // Every reader refuses it so, before it decodes.
        EXPECT_THROW(still_reader::read_plate(path), jpeg_proxy::FrameReadError);
        EXPECT_THROW(still_reader::read(path, cv::IMREAD_UNCHANGED), jpeg_proxy::FrameReadError);
        EXPECT_EQ(frame_io::read_cv_image(path.string(), cv::IMREAD_GRAYSCALE), std::nullopt);
        EXPECT_LT(cpu_seconds() - start, 10.0);
    }
    // The 40003 channels, one pixel wide, are within the bound and decode from the one
    // open file to the picture of their R, G and B.
    const cv::Mat thin = still_reader::read_plate(still("thin.exr", many_channel_exr(tmp_ / "t.exr", 40003, 1)));
    EXPECT_EQ(thin.size(), cv::Size(1, 16));
    EXPECT_EQ(thin.type(), CV_32FC3);
    EXPECT_FLOAT_EQ(thin.at<cv::Vec3f>(15, 0)[2], 0.5f);
}

// Metadata and scans that would take a decode more memory or time than its picture does
// (a few hundred kilobytes of file that libtiff, libpng or libjpeg would turn into a
// gigabyte of tag values or text, or ten thousand passes over the picture) are refused by
// the measure, naming the file and the bound, before any library reads them; the same
// kinds within their bounds are taken, their metadata counted in the decode's memory.
TEST_F(StillHeader, MetadataAndScansBeyondTheirBoundsAreRefusedBeforeAnyDecode) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* refusal;  // nullptr: taken
        std::int64_t metadata = 0;  // a taken still's metadata, counted in its decode
    };
    const std::vector<Case> cases = {
        // 300 tags sharing one run of 250,000 bytes: 75 MB of values in a file of 250 kB.
        {"shared_tags.tif", crafted::tiff_with_private_tags(300, 250000),
         "its TIFF directory's 309 entries point at 72 MiB of metadata, beyond the bound of 64 MiB"},
        {"fewer_shared_tags.tif", crafted::tiff_with_private_tags(200, 250000), nullptr, 200 * 250000},
        {"text.png", crafted::png_with_compressed_chunks(9, 8000000),
         "its PNG text, profile and other ancillary chunks (9 read so far) hold at least"},
        {"itext.png", crafted::png_with_compressed_chunks(9, 8000000, "iTXt"), "beyond the bound of 64 MiB"},
        {"profile.png", crafted::png_with_compressed_chunks(1, 70000000, "iCCP"), "beyond the bound of 64 MiB"},
        {"some_text.png", crafted::png_with_compressed_chunks(2, 4000000), nullptr, 2 * 4000000},
        // A few bytes that declare a 1.8 GiB chunk and end: the decoder would take the room first.
        {"declared.png", crafted::png_cut_in_a_chunk_declaring(0x74680017u),
         "its PNG text, profile and other ancillary chunks (1 read so far) hold at least 1.8 GiB"},
        {"scans.jpg", crafted::jpeg_scans_repeated(MAX_JPEG_SCANS),
         "its JPEG data holds more than 100 scans, the bound of scans a JPEG may hold"},
        {"some_scans.jpg", crafted::jpeg_scans_repeated(20), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = still(c.name, c.bytes);
        const std::string text = refusal_of(path);
        if (!c.refusal) {
            EXPECT_EQ(text, "");
            EXPECT_GE(measure(path)->decode_bytes(), 2 * c.metadata);
            const int side = std::string(c.name).find(".jpg") != std::string::npos ? 64 : 16;
            EXPECT_EQ(still_reader::read_plate(path).size(), cv::Size(side, side));
            continue;
        }
        EXPECT_NE(text.find(path.string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        EXPECT_THROW(still_reader::read_plate(path), jpeg_proxy::FrameReadError);
        EXPECT_THROW(still_reader::read(path, cv::IMREAD_UNCHANGED), jpeg_proxy::FrameReadError);
        EXPECT_THROW(still_reader::size_of(path), jpeg_proxy::FrameReadError);
    }
    // A 16x16 TIFF's values decode to its own ramp beside its 200 shared tags.
    const cv::Mat ramp = still_reader::read_plate(tmp_ / "fewer_shared_tags.tif");
    ASSERT_EQ(ramp.type(), CV_8UC1);
    EXPECT_EQ(ramp.at<uchar>(3, 5), 3 * 16 + 5);
}

// A FIFO in place of a frame is refused at once by the measure of its size, naming it.
TEST_F(StillHeader, TheSizeOfAFifoIsRefusedAtOnceNamingIt) {
    const fs::path fifo = tmp_ / "frame_1003.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)still_reader::size_of(fifo);
        ADD_FAILURE() << "measured";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(fifo.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("a FIFO"), std::string::npos) << e.what();
    }
    EXPECT_THROW(still_reader::read_or_empty(fifo, cv::IMREAD_GRAYSCALE), std::exception);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(still_reader::size_of(still("frame_1001.png", crafted::png(64, 48))), cv::Size(64, 48));
}

// A still read in a folder the job holds is opened there by its name alone: a link at the
// name (to a picture outside or to a FIFO) and a FIFO are refused at once, and a regular
// still decodes as it does by its path.
TEST_F(StillHeader, AStillReadInAHeldFolderIsNeverReachedThroughALinkAtItsName) {
    const fs::path outside = tmp_ / "outside.png";
    ASSERT_TRUE(cv::imwrite(outside.string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(9, 9, 9))));
    const fs::path frames = tmp_ / "frames";
    fs::create_directories(frames);
    ASSERT_TRUE(cv::imwrite((frames / "frame_0001.png").string(), cv::Mat(16, 32, CV_8UC3, cv::Scalar(1, 2, 3))));
    fs::create_symlink(outside, frames / "frame_0002.png");
    ASSERT_EQ(::mkfifo((tmp_ / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink(tmp_ / "fifo.png", frames / "frame_0003.png");
    ASSERT_EQ(::mkfifo((frames / "frame_0004.png").c_str(), 0600), 0);
    const int folder = ::open(frames.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct Case {
        const char* name;
        bool read;
    };
    for (const Case& c : {Case{"frame_0001.png", true}, Case{"frame_0002.png", false}, Case{"frame_0003.png", false},
                          Case{"frame_0004.png", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path shown = frames / c.name;
        const auto start = std::chrono::steady_clock::now();
        if (c.read) {
            EXPECT_EQ(still_reader::read_or_empty(folder, c.name, shown, cv::IMREAD_UNCHANGED).size(), cv::Size(32, 16));
        } else {
            try {
                const cv::Mat got = still_reader::read_or_empty(folder, c.name, shown, cv::IMREAD_UNCHANGED);
                ADD_FAILURE() << "read a picture of " << got.cols << "x" << got.rows;
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(shown.string()), std::string::npos) << e.what();
            }
        }
        // A blocking open waits for ever; a bound no load reaches still catches it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    ::close(folder);
}

}  // namespace
}  // namespace tsy::still_header
