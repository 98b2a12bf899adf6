#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStringVectorAttribute.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/tests/crafted_stills.h"
#include "backend/base/tests/plate_write.h"
#include "backend/base/tests/support.h"

namespace plate_codecs_test {

namespace fs = std::filesystem;
using tsy::plate_codecs::exr_pixel_aspect;
using tsy::plate_codecs::picture_layer;

// A picture whose every sample differs from its neighbours and from the other channels
// at the same pixel, red-green-blue(-alpha) order, at `depth`.
cv::Mat ramp(int depth, int channels, int w = 37, int h = 23) {
    cv::Mat f(h, w, CV_32FC(channels));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                f.ptr<float>(y)[x * channels + c] = static_cast<float>(((x * 7 + y * 13 + c * 53) % 97) / 96.0);
    cv::Mat out;
    f.convertTo(out, depth, depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0);
    return out;
}

// `rgb` in the image library's channel order.
cv::Mat library_order(const cv::Mat& rgb) {
    cv::Mat out;
    if (rgb.channels() == 3) cv::cvtColor(rgb, out, cv::COLOR_RGB2BGR);
    else if (rgb.channels() == 4) cv::cvtColor(rgb, out, cv::COLOR_RGBA2BGRA);
    else out = rgb;
    return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Every TIFF layout comes in as the one picture it stores, whatever order its samples
// are kept in: planes one after another at every depth, compressed, tiled with tiles that
// run past the edge, with alpha and grey.
TEST(PlateCodecs, ATiffComesInAsThePictureItStores) {
    tsy::testing::TempDir tmp;
    struct Case {
        const char* what;
        int depth;
        int channels;
        tsy::testing::TiffLayout layout;
    };
    const std::vector<Case> cases = {
        {"16-bit planes", CV_16U, 3, {.planar = true}},
        {"float planes", CV_32F, 3, {.planar = true}},
        {"16-bit planes, ZIP", CV_16U, 3, {.planar = true, .compression = COMPRESSION_ADOBE_DEFLATE}},
        {"float planes, ZIP", CV_32F, 3, {.planar = true, .compression = COMPRESSION_ADOBE_DEFLATE}},
        {"16-bit planes, LZW, tiled", CV_16U, 3, {.planar = true, .compression = COMPRESSION_LZW, .tile = 16}},
        {"float planes with alpha, tiled", CV_32F, 4, {.planar = true, .tile = 16}},
        {"8-bit planes, PackBits", CV_8U, 3, {.planar = true, .compression = COMPRESSION_PACKBITS}},
        {"16-bit interleaved", CV_16U, 3, {}},
        {"float interleaved, tiled, ZIP", CV_32F, 3, {.compression = COMPRESSION_ADOBE_DEFLATE, .tile = 32}},
        {"8-bit interleaved with alpha", CV_8U, 4, {}},
        {"16-bit grey", CV_16U, 1, {.compression = COMPRESSION_LZW}},
        {"float grey with alpha, planes", CV_32F, 2, {.planar = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat rgb = ramp(c.depth, c.channels);
        const fs::path file = tmp / "plate.1001.tif";
        tsy::testing::write_tiff(file, rgb, c.layout);
        const cv::Mat got = tsy::plate_stills::read_plate_still(file);
        EXPECT_TRUE(same(got, library_order(rgb))) << "type " << got.type() << " size " << got.size;
    }
}

// Luminance with chroma at quarter resolution comes back as the colours stored as RGB:
// green is rebuilt with the luminance weights of the file's primaries.
TEST(PlateCodecs, ALuminanceChromaExrComesInInItsOwnColours) {
    tsy::testing::TempDir tmp;
    const std::vector<cv::Vec3f> patches = {{0.8f, 0.1f, 0.1f}, {0.1f, 0.8f, 0.1f}, {0.1f, 0.1f, 0.8f}, {0.5f, 0.5f, 0.5f}};
    // Patches wide enough that the chroma filter's reach (about a dozen pixels) leaves
    // their centres alone.
    constexpr int side = 40;
    cv::Mat rgb(side, side * static_cast<int>(patches.size()), CV_32FC3);
    for (std::size_t i = 0; i < patches.size(); ++i)
        rgb(cv::Rect(side * static_cast<int>(i), 0, side, side))
            .setTo(cv::Scalar(patches[i][0], patches[i][1], patches[i][2]));
    tsy::testing::write_luminance_chroma_exr(tmp / "yc.exr", rgb);
    const cv::Mat got = tsy::plate_stills::read_plate_still(tmp / "yc.exr");
    ASSERT_EQ(got.type(), CV_32FC3);
    for (std::size_t i = 0; i < patches.size(); ++i) {
        SCOPED_TRACE(i);
        const cv::Vec3f bgr = got.at<cv::Vec3f>(side / 2, side * static_cast<int>(i) + side / 2);
        // Within what half floats and the chroma's quarter resolution keep.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(bgr[2 - c], patches[i][c], 0.01) << bgr;
    }
}

// A render whose picture lies only in named layers takes the layer that plainly is the
// picture; one where none plainly is is refused naming the layers it holds.
TEST(PlateCodecs, ALayeredExrTakesItsPicturesLayerOrNamesTheChoice) {
    using Set = std::set<std::string>;
    struct Case {
        const char* what;
        Set channels;
        std::optional<std::string> want;
        Set layers;
    };
    const std::vector<Case> cases = {
        {"unnamed channels first", {"R", "G", "B", "A", "beauty.R", "beauty.G", "beauty.B"}, "", {}},
        {"unnamed luminance", {"Y", "RY", "BY"}, "", {}},
        {"a render's combined pass among others",
         {"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B", "ViewLayer.Combined.A",
          "ViewLayer.Depth.Z", "ViewLayer.Denoising Albedo.R", "ViewLayer.Denoising Albedo.G",
          "ViewLayer.Denoising Albedo.B"},
         "ViewLayer.Combined",
         {"ViewLayer.Combined", "ViewLayer.Denoising Albedo"}},
        {"beauty beside its passes", {"beauty.R", "beauty.G", "beauty.B", "spec.R", "spec.G", "spec.B"}, "beauty",
         {"beauty", "spec"}},
        {"the only layer", {"diffuse.R", "diffuse.G", "diffuse.B", "depth.Z"}, "diffuse", {"diffuse"}},
        {"two passes, neither the picture", {"diffuse.R", "diffuse.G", "diffuse.B", "spec.R", "spec.G", "spec.B"},
         std::nullopt,
         {"diffuse", "spec"}},
        {"two view layers' combined",
         {"A.Combined.R", "A.Combined.G", "A.Combined.B", "B.Combined.R", "B.Combined.G", "B.Combined.B"},
         std::nullopt,
         {"A.Combined", "B.Combined"}},
        {"no picture at all", {"depth.Z", "N.X"}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Set layers;
        EXPECT_EQ(picture_layer(c.channels, &layers), c.want);
        if (c.want != "") {
            EXPECT_EQ(layers, c.layers);
        }
    }

    tsy::testing::TempDir tmp;
    cv::Mat rgb(12, 20, CV_32FC3, cv::Scalar(0.7, 0.2, 0.05));
    rgb(cv::Rect(0, 0, 5, 5)).setTo(cv::Scalar(2.5, -0.25, 0.0));
    tsy::testing::write_layered_exr(tmp / "render.exr", rgb, {"ViewLayer.Combined"}, {"ViewLayer.Depth.Z"});
    cv::Mat want;
    cv::cvtColor(rgb, want, cv::COLOR_RGB2BGR);
    EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(tmp / "render.exr"), want));

    tsy::testing::write_layered_exr(tmp / "passes.exr", rgb, {"diffuse", "spec"});
    try {
        tsy::plate_stills::read_plate_still(tmp / "passes.exr");
        ADD_FAILURE() << "decoded";
    } catch (const tsy::jpeg_proxy::FrameReadError& e) {
        for (const char* said : {"passes.exr", "diffuse, spec", "beauty"})
            EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
    }
}

// A delivery's header takes the plate's pixel aspect in place: the pixels and the other
// attributes stay as they were, and the format's own reader sees the new aspect.
TEST(PlateCodecs, AnExrTakesThePlatesPixelAspectInPlace) {
    tsy::testing::TempDir tmp;
    const cv::Mat bgr = ramp(CV_32F, 3);
    struct Case {
        const char* what;
        std::vector<int> params;
    };
    const std::vector<Case> cases = {
        {"float, ZIP", {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}},
        {"half, DWAB", {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF, cv::IMWRITE_EXR_COMPRESSION,
                        cv::IMWRITE_EXR_COMPRESSION_DWAB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = tmp / "frame.exr";
        ASSERT_TRUE(cv::imwrite(file.string(), bgr, c.params));
        ASSERT_TRUE(tsy::frame_io::add_exr_string_attribute(file, "plate_encoding", "linear"));
        const cv::Mat before = tsy::plate_stills::read_plate_still(file);
        EXPECT_EQ(exr_pixel_aspect(file), 1.0f);
        ASSERT_TRUE(tsy::frame_io::set_exr_pixel_aspect(file, 2.0f));
        EXPECT_EQ(exr_pixel_aspect(file), 2.0f);
        EXPECT_EQ(tsy::plate_stills::pixel_aspect(file), 2.0f);
        EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(file), before));
        EXPECT_EQ(tsy::frame_io::exr_string_attribute(file, "plate_encoding"), "linear");
    }
    tsy::testing::write_file(tmp / "not.exr", "plain text");
    EXPECT_FALSE(tsy::frame_io::set_exr_pixel_aspect(tmp / "not.exr", 2.0f));
    EXPECT_EQ(tsy::plate_stills::pixel_aspect(tmp / "not.exr"), 1.0f);
}

// What the image library always read right it is still read as: every orientation a TIFF
// declares turns the picture upright, and 8-bit colour with unassociated alpha comes
// premultiplied; a plate stored in planes comes in as the same plate interleaved. (The
// image library gives 16-bit unassociated alpha straight, unlike its 8 bits: the plate
// reader premultiplies both, held below.)
TEST(PlateCodecs, ATiffIsReadAsTheImageLibraryReadsItsInterleavedTwin) {
    tsy::testing::TempDir tmp;
    struct Case {
        int depth;
        int channels;
        int orientation;
        int alpha = EXTRASAMPLE_ASSOCALPHA;
    };
    std::vector<Case> cases;
    for (int orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT; ++orientation)
        cases.push_back({CV_16U, 3, orientation});
    cases.push_back({CV_8U, 4, ORIENTATION_TOPLEFT, EXTRASAMPLE_UNASSALPHA});
    cases.push_back({CV_8U, 4, ORIENTATION_BOTRIGHT, EXTRASAMPLE_ASSOCALPHA});
    cases.push_back({CV_16U, 4, ORIENTATION_TOPLEFT, EXTRASAMPLE_ASSOCALPHA});
    for (const auto& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", " + std::to_string(c.channels) + " channels, orientation " +
                     std::to_string(c.orientation) + ", alpha kind " + std::to_string(c.alpha));
        const cv::Mat rgb = ramp(c.depth, c.channels);
        tsy::testing::write_tiff(tmp / "interleaved.tif", rgb, {.orientation = c.orientation, .alpha = c.alpha});
        tsy::testing::write_tiff(tmp / "planes.tif", rgb,
                                 {.planar = true, .orientation = c.orientation, .alpha = c.alpha});
        const cv::Mat want = cv::imread((tmp / "interleaved.tif").string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(tmp / "interleaved.tif"), want));
        EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(tmp / "planes.tif"), want));
    }
}

TEST(PlateCodecs, WhatIsNoTiffOrNoExrIsRefusedNamingTheFile) {
    tsy::testing::TempDir tmp;
    for (const char* name : {"plate.1001.tif", "plate.1001.exr"}) {
        SCOPED_TRACE(name);
        tsy::testing::write_file(tmp / name, "II*\0 plain text cut short");
        try {
            tsy::plate_stills::read_plate_still(tmp / name);
            ADD_FAILURE() << "decoded";
        } catch (const tsy::jpeg_proxy::FrameReadError& e) {
            EXPECT_NE(std::string(e.what()).find((tmp / name).string()), std::string::npos) << e.what();
        }
    }
}

// A scanline EXR of a constant grey, one part a view: channels R, G, B (and, for each
// further name in `one_part_views`, <view>.R, .G, .B in the same part, as a one-part stereo
// file lays them out), or one part for each of `part_views` with its view named.
void write_views_exr(const fs::path& path, const std::vector<std::string>& one_part_views,
                     const std::vector<std::string>& part_views) {
    const int w = 8, h = 4;
    const std::vector<float> grey(static_cast<std::size_t>(w * h), 0.25f);
    const auto header_of = [&](const std::vector<std::string>& prefixes) {
        Imf::Header header(w, h);
        for (const std::string& p : prefixes)
            for (const char* c : {"R", "G", "B"}) header.channels().insert(p + c, Imf::Channel(Imf::FLOAT));
        return header;
    };
    const auto buffer_of = [&](const std::vector<std::string>& prefixes) {
        Imf::FrameBuffer fb;
        for (const std::string& p : prefixes)
            for (const char* c : {"R", "G", "B"})
                fb.insert(p + c, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(const_cast<float*>(grey.data())),
                                            sizeof(float), sizeof(float) * w));
        return fb;
    };
    std::vector<Imf::Header> headers;
    std::vector<std::vector<std::string>> prefixes;
    if (part_views.empty()) {
        std::vector<std::string> p = {""};
        for (std::size_t v = 1; v < one_part_views.size(); ++v) p.push_back(one_part_views[v] + ".");
        Imf::Header header = header_of(p);
        if (!one_part_views.empty()) header.insert("multiView", Imf::StringVectorAttribute(one_part_views));
        header.setName("rgba");
        header.setType(Imf::SCANLINEIMAGE);
        headers.push_back(header);
        prefixes.push_back(p);
    }
    for (const std::string& view : part_views) {
        Imf::Header header = header_of({""});
        header.setName(view);
        header.setType(Imf::SCANLINEIMAGE);
        header.setView(view);
        headers.push_back(header);
        prefixes.push_back({""});
    }
    Imf::MultiPartOutputFile out(path.c_str(), headers.data(), static_cast<int>(headers.size()));
    for (std::size_t i = 0; i < headers.size(); ++i) {
        Imf::OutputPart part(out, static_cast<int>(i));
        part.setFrameBuffer(buffer_of(prefixes[i]));
        part.writePixels(h);
    }
}

// A stereo EXR would come in as one of its eyes without a word: it is refused naming its
// views, whether they share one part or each has its own; one view alone comes in.
TEST(PlateCodecs, AStereoExrIsRefusedNamingItsViews) {
    tsy::testing::TempDir tmp;
    struct Case {
        const char* what;
        std::vector<std::string> one_part_views, part_views;
        const char* refusal;  // nullptr: read
    };
    const std::vector<Case> cases = {
        {"one part, two views", {"left", "right"}, {}, "it holds 2 views of a stereo picture (left, right)"},
        {"one part per view, the right first", {}, {"right", "left"}, "2 views of a stereo picture (right, left)"},
        {"one part naming one view", {"left"}, {}, nullptr},
        {"one part of no views", {}, {}, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = tmp / ("views" + std::to_string(n++) + ".exr");
        write_views_exr(file, c.one_part_views, c.part_views);
        if (!c.refusal) {
            const cv::Mat read = tsy::plate_stills::read_plate_still(file);
            EXPECT_EQ(read.size(), cv::Size(8, 4));
            continue;
        }
        try {
            tsy::plate_stills::read_plate_still(file);
            ADD_FAILURE() << "read";
        } catch (const tsy::jpeg_proxy::FrameReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
}

// A 32-bit integer picture holding `fractions` (float, any channels) as codes of the full
// 32-bit scale, and those codes read back as fractions.
cv::Mat codes_of(const cv::Mat& fractions, cv::Mat* read_back) {
    cv::Mat codes(fractions.size(), CV_32SC(fractions.channels()));
    *read_back = cv::Mat(fractions.size(), fractions.type());
    const std::size_t n = fractions.total() * static_cast<std::size_t>(fractions.channels());
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::uint32_t>(std::lround(fractions.ptr<float>()[i] * 4294967295.0));
        std::memcpy(codes.ptr<std::int32_t>() + i, &u, 4);
        read_back->ptr<float>()[i] = static_cast<float>(u / 4294967295.0);
    }
    return codes;
}

// `bits`-bit grey of `codes` (CV_8UC1, each below 2^bits), packed as the format packs it.
void write_packed_grey(const fs::path& path, const cv::Mat& codes, int bits) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, codes.cols);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, codes.rows);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    for (int y = 0; y < codes.rows; ++y) {
        std::vector<unsigned char> row(static_cast<std::size_t>((codes.cols * bits + 7) / 8), 0);
        for (int x = 0; x < codes.cols; ++x) {
            const int bit = x * bits;
            row[static_cast<std::size_t>(bit / 8)] |= static_cast<unsigned char>(codes.at<uchar>(y, x) << (8 - bits - bit % 8));
        }
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0), 0);
    }
    TIFFClose(tif);
}

// Every kind of sample a TIFF stores comes in as the format defines it (min-is-white grey
// the right way up at every depth, floats of every width, 32-bit integers as fractions of
// their scale, packed grey, 16-bit CMYK as the colour its inks leave), or is refused
// saying which kind it is.
TEST(PlateCodecs, EveryTiffSampleKindIsReadAsItsFormatDefinesItOrRefusedNamingIt) {
    tsy::testing::TempDir tmp;
    const cv::Mat grey8 = ramp(CV_8U, 1), grey16 = ramp(CV_16U, 1), rgbf = ramp(CV_32F, 3);
    cv::Mat rgb_half;
    rgbf.convertTo(rgb_half, CV_16F);
    cv::Mat rgbf_of_half, rgb_double;
    rgb_half.convertTo(rgbf_of_half, CV_32F);
    rgbf.convertTo(rgb_double, CV_64F);
    // 32-bit display codes of the 16-bit ones: each 65537 times its 16-bit twin's.
    const cv::Mat rgb16 = ramp(CV_16U, 3);
    cv::Mat rgb32(rgb16.size(), CV_32SC3);
    for (std::size_t i = 0; i < rgb16.total() * 3; ++i) {
        const std::uint32_t u = std::uint32_t{rgb16.ptr<std::uint16_t>()[i]} * 65537u;
        std::memcpy(rgb32.ptr<std::int32_t>() + i, &u, 4);
    }
    const cv::Mat cmyk = ramp(CV_16U, 4);
    cv::Mat cmyk_rgb(cmyk.size(), CV_16UC3);
    for (int y = 0; y < cmyk.rows; ++y)
        for (int x = 0; x < cmyk.cols; ++x) {
            const cv::Vec4w p = cmyk.at<cv::Vec4w>(y, x);
            for (int c = 0; c < 3; ++c)
                cmyk_rgb.at<cv::Vec3w>(y, x)[c] =
                    static_cast<std::uint16_t>((65535u - p[3]) * std::uint32_t{65535u - p[c]} / 65535u);
        }
    struct Case {
        const char* what;
        cv::Mat stored;
        tsy::testing::TiffLayout layout;
        cv::Mat want;             // red-green-blue order; empty: refused
        const char* refusal = "";
    };
    const std::vector<Case> cases = {
        {"8-bit min-is-white grey", grey8, {.photometric = PHOTOMETRIC_MINISWHITE}, 255 - grey8},
        {"16-bit min-is-white grey", grey16, {.photometric = PHOTOMETRIC_MINISWHITE}, 65535 - grey16},
        {"16-bit min-is-white grey, tiled", grey16, {.tile = 16, .photometric = PHOTOMETRIC_MINISWHITE},
         65535 - grey16},
        {"16-bit float RGB", rgb_half, {}, rgbf_of_half},
        {"64-bit float RGB", rgb_double, {.planar = true}, rgbf},
        // Integer samples are display codes at every depth: one picture, one master.
        {"32-bit unsigned RGB", rgb32, {}, rgb16},
        {"16-bit CMYK", cmyk, {.photometric = PHOTOMETRIC_SEPARATED}, cmyk_rgb},
        // Left to the image library, which does not read it either.
        {"32-bit float CMYK", ramp(CV_32F, 4), {.photometric = PHOTOMETRIC_SEPARATED}, cv::Mat(),
         "its samples are 32-bit float CMYK, which do not decode"},
        {"32-bit float min-is-white grey", ramp(CV_32F, 1), {.photometric = PHOTOMETRIC_MINISWHITE}, cv::Mat(),
         "its samples are 32-bit float min-is-white grey, which this reader does not take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = tmp / "kind.tif";
        tsy::testing::write_tiff(path, c.stored, c.layout);
        if (c.want.empty()) {
            try {
                tsy::plate_stills::read_plate_still(path);
                ADD_FAILURE() << "decoded";
            } catch (const tsy::jpeg_proxy::FrameReadError& e) {
                EXPECT_NE(std::string(e.what()).find(path.string() + ": " + c.refusal), std::string::npos) << e.what();
            }
            continue;
        }
        const cv::Mat got = tsy::plate_stills::read_plate_still(path);
        const cv::Mat want = library_order(c.want);
        EXPECT_TRUE(same(got, want)) << got.type() << " " << want.type() << " "
                                     << (got.type() == want.type() ? cv::norm(got, want, cv::NORM_INF) : -1);
    }
    // The image library reads 8-bit min-is-white right; the plate reader agrees with it.
    tsy::testing::write_tiff(tmp / "white.tif", grey8, {.photometric = PHOTOMETRIC_MINISWHITE});
    EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(tmp / "white.tif"),
                     cv::imread((tmp / "white.tif").string(), cv::IMREAD_UNCHANGED)));
    // 4-bit grey comes in as 8 bits, each code scaled to the full range.
    cv::Mat codes(5, 16, CV_8UC1);
    for (int y = 0; y < codes.rows; ++y)
        for (int x = 0; x < codes.cols; ++x) codes.at<uchar>(y, x) = static_cast<uchar>((x + y) % 16);
    write_packed_grey(tmp / "four.tif", codes, 4);
    EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(tmp / "four.tif"), codes * 17));
}

// A straight-alpha TIFF gives the one master at 8 and 16 bits, and as float: its colour
// premultiplied by its alpha (black where the alpha is 0), as at 8 bits it always was.
TEST(PlateCodecs, AStraightAlphaTiffGivesOneMasterAtEveryDepth) {
    tsy::testing::TempDir tmp;
    cv::Mat straight(1, 3, CV_32FC4);
    straight.at<cv::Vec4f>(0, 0) = {204 / 255.f, 26 / 255.f, 76 / 255.f, 1.0f};
    straight.at<cv::Vec4f>(0, 1) = {204 / 255.f, 26 / 255.f, 76 / 255.f, 128 / 255.f};
    straight.at<cv::Vec4f>(0, 2) = {204 / 255.f, 26 / 255.f, 76 / 255.f, 0.0f};
    std::vector<cv::Mat> masters;
    for (const int depth : {CV_8U, CV_16U, CV_32F}) {
        SCOPED_TRACE(depth);
        cv::Mat stored;
        straight.convertTo(stored, depth, depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0);
        tsy::testing::write_tiff(tmp / "straight.tif", stored, {.alpha = EXTRASAMPLE_UNASSALPHA});
        const cv::Mat got = tsy::plate_stills::read_plate_still(tmp / "straight.tif");
        ASSERT_EQ(got.type(), CV_MAKETYPE(depth, 4));
        cv::Mat unit;
        got.convertTo(unit, CV_32F, depth == CV_8U ? 1 / 255.0 : depth == CV_16U ? 1 / 65535.0 : 1.0);
        masters.push_back(unit);
    }
    // Blue, green, red as 8-bit codes: whole under alpha 1, about half under 0.5, black under 0.
    const cv::Vec4f half = masters[0].at<cv::Vec4f>(0, 1);
    EXPECT_NEAR(half[2] * 255, 102, 0.5);
    EXPECT_NEAR(half[1] * 255, 13, 0.5);
    EXPECT_NEAR(half[0] * 255, 38, 0.5);
    EXPECT_EQ(masters[0].at<cv::Vec4f>(0, 2), cv::Vec4f(0, 0, 0, 0));
    for (std::size_t k = 1; k < masters.size(); ++k)
        EXPECT_LE(cv::norm(masters[k], masters[0], cv::NORM_INF), 1.0 / 255) << "depth " << k;
}

// An EXR of 32-bit unsigned integer channels comes in as fractions of their full scale,
// the same picture as its float twin.
TEST(PlateCodecs, AnExrOfUnsignedIntegerChannelsComesInAsFractionsOfTheirScale) {
    tsy::testing::TempDir tmp;
    const cv::Mat rgbf = ramp(CV_32F, 3, 9, 6);
    cv::Mat fractions;
    const cv::Mat codes = codes_of(rgbf, &fractions);
    for (const bool integers : {true, false}) {
        const cv::Mat& values = integers ? codes : fractions;
        const Imf::PixelType type = integers ? Imf::UINT : Imf::FLOAT;
        Imf::Header header(values.cols, values.rows);
        Imf::FrameBuffer fb;
        const char* names[3] = {"R", "G", "B"};
        for (int c = 0; c < 3; ++c) {
            header.channels().insert(names[c], Imf::Channel(type));
            fb.insert(names[c], Imf::Slice(type, const_cast<char*>(reinterpret_cast<const char*>(values.data) + 4 * c), 12,
                                           values.step[0]));
        }
        const fs::path path = tmp / (integers ? "codes.exr" : "fractions.exr");
        {
            Imf::OutputFile out(path.c_str(), header);
            out.setFrameBuffer(fb);
            out.writePixels(values.rows);
        }
    }
    const cv::Mat got = tsy::plate_stills::read_plate_still(tmp / "codes.exr");
    EXPECT_TRUE(same(got, tsy::plate_stills::read_plate_still(tmp / "fractions.exr")));
    EXPECT_TRUE(same(got, library_order(fractions)));
}

}  // namespace plate_codecs_test

TEST(PlateCodecs, AnExrWrittenOnTheLibrarysThreadsIsTheSameFile) {
    tsy::testing::TempDir tmp("tsy-exr-threads");
    // Tall enough for several DWAB chunks of 256 lines, with noise that every chunk compresses.
    cv::Mat frame(1100, 640, CV_32FC4);
    cv::randu(frame, cv::Scalar::all(0.0), cv::Scalar::all(1.5));
    const std::vector<int> params = {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF, cv::IMWRITE_EXR_COMPRESSION,
                                     cv::IMWRITE_EXR_COMPRESSION_DWAB};
    const auto bytes_of = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(cv::imwrite((tmp / "one.exr").string(), frame, params));
    tsy::plate_codecs::use_exr_threads(4);
    ASSERT_TRUE(cv::imwrite((tmp / "pool.exr").string(), frame, params));
    EXPECT_EQ(bytes_of(tmp / "one.exr"), bytes_of(tmp / "pool.exr"));
    // A smaller count later takes none of the threads away.
    tsy::plate_codecs::use_exr_threads(1);
    ASSERT_TRUE(cv::imwrite((tmp / "again.exr").string(), frame, params));
    EXPECT_EQ(bytes_of(tmp / "one.exr"), bytes_of(tmp / "again.exr"));
}

namespace plate_codecs_test {

// The primaries a facility's plates come in, as the format stores them: red, green, blue,
// white.
const Imf::Chromaticities AP0({0.7347f, 0.2653f}, {0.0f, 1.0f}, {0.0001f, -0.077f}, {0.32168f, 0.33767f});
const Imf::Chromaticities AP1({0.713f, 0.293f}, {0.165f, 0.830f}, {0.128f, 0.044f}, {0.32168f, 0.33767f});
const Imf::Chromaticities P3_D65({0.680f, 0.320f}, {0.265f, 0.690f}, {0.150f, 0.060f}, {0.3127f, 0.3290f});

void expect_same_primaries(const Imf::Chromaticities& got, const Imf::Chromaticities& want) {
    const float g[8] = {got.red.x, got.red.y, got.green.x, got.green.y, got.blue.x, got.blue.y, got.white.x, got.white.y};
    const float w[8] = {want.red.x, want.red.y, want.green.x, want.green.y,
                        want.blue.x, want.blue.y, want.white.x, want.white.y};
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(g[k], w[k], 1e-4) << k;
}

// A frame written from a plate's header record says what the plate's header says of its
// values and lies where the plate lay: its primaries and white, adopted neutral, white
// luminance and ACES flag, and its display window at the plate's own place; a plate that
// says none of them gives a frame that says none (a reader takes Rec. 709).
TEST(PlateCodecs, AFrameWrittenFromAPlatesHeaderSaysWhatThePlateSaid) {
    tsy::testing::TempDir tmp("tsy-exr-colour");
    struct Case {
        const char* what;
        tsy::testing::ExrPlateHeader plate;
    };
    const std::vector<Case> cases = {
        {"ACES 2065-1", {.chromaticities = AP0, .adopted_neutral = Imath::V2f(0.32168f, 0.33767f),
                         .aces_container_flag = 1}},
        {"ACEScg", {.chromaticities = AP1}},
        {"P3-D65", {.chromaticities = P3_D65, .white_luminance = 100.0f}},
        {"Rec. 709 by saying nothing", {}},
        {"windows away from the origin",
         {.chromaticities = AP1, .data_at = Imath::V2i(100, 50), .display = Imath::Box2i({100, 50}, {136, 72})}},
        {"overscan", {.data_at = Imath::V2i(-8, -6), .display = Imath::Box2i({0, 0}, {20, 10})}},
        {"data within the display window", {.data_at = Imath::V2i(4, 3), .display = Imath::Box2i({0, 0}, {50, 30})}},
        {"data across an edge of the display window",
         {.data_at = Imath::V2i(-5, 12), .display = Imath::Box2i({0, 0}, {40, 20})}},
    };
    const cv::Mat rgb = ramp(CV_32F, 3);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path plate = tmp / ("plate" + std::to_string(n) + ".exr");
        const fs::path frame = tmp / ("frame" + std::to_string(n++) + ".exr");
        tsy::testing::write_exr_plate(plate, rgb, c.plate);
        const tsy::plate_stills::PlateHeader record = tsy::plate_stills::plate_header(plate);
        const cv::Mat picture = tsy::plate_stills::read_plate_still(plate);
        const tsy::plate_codecs::ExrHeaderFields said = tsy::plate_stills::delivery_header(record, picture.size());
        ASSERT_TRUE(tsy::frame_io::write_exr_frame(frame, picture,
                                                   {.half = true, .colour = said.colour, .placement = said.placement}));
        const Imf::Header got = tsy::testing::exr_header_of(frame);
        EXPECT_EQ(Imf::hasChromaticities(got), c.plate.chromaticities.has_value());
        if (c.plate.chromaticities && Imf::hasChromaticities(got))
            expect_same_primaries(Imf::chromaticities(got), *c.plate.chromaticities);
        EXPECT_EQ(Imf::hasAdoptedNeutral(got), c.plate.adopted_neutral.has_value());
        if (c.plate.adopted_neutral && Imf::hasAdoptedNeutral(got)) {
            EXPECT_EQ(Imf::adoptedNeutral(got), *c.plate.adopted_neutral);
        }
        EXPECT_EQ(Imf::hasWhiteLuminance(got), c.plate.white_luminance.has_value());
        if (c.plate.white_luminance && Imf::hasWhiteLuminance(got)) {
            EXPECT_EQ(Imf::whiteLuminance(got), *c.plate.white_luminance);
        }
        const auto* flag = got.findTypedAttribute<Imf::IntAttribute>("acesImageContainerFlag");
        EXPECT_EQ(flag ? std::optional<int>(flag->value()) : std::nullopt, c.plate.aces_container_flag);
        // The frame is the plate's display window, where the plate's display window lies.
        const Imf::Header was = tsy::testing::exr_header_of(plate);
        EXPECT_EQ(got.displayWindow(), was.displayWindow());
        EXPECT_EQ(got.dataWindow(), was.displayWindow());
        // Read back, the frame is the picture the plate shows.
        EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(frame), picture));

        // Over the window a delivery covers, the frame holds the plate's data window and
        // its display window together, where both lie; read back for a delivery, it is
        // the plate's own picture there.
        const cv::Mat whole = tsy::plate_stills::read_plate_still_for_delivery(plate, {});
        const fs::path wide = tmp / ("wide" + std::to_string(n) + ".exr");
        const tsy::plate_codecs::ExrHeaderFields over = tsy::plate_stills::delivery_header(record, whole.size());
        ASSERT_TRUE(tsy::frame_io::write_exr_frame(wide, whole, {.colour = over.colour, .placement = over.placement}));
        const Imf::Header wide_header = tsy::testing::exr_header_of(wide);
        const Imath::Box2i& data = was.dataWindow();
        const Imath::Box2i& display = was.displayWindow();
        const Imath::Box2i both({std::min(data.min.x, display.min.x), std::min(data.min.y, display.min.y)},
                                {std::max(data.max.x, display.max.x), std::max(data.max.y, display.max.y)});
        EXPECT_EQ(wide_header.dataWindow(), both);
        EXPECT_EQ(wide_header.displayWindow(), display);
        EXPECT_TRUE(same(tsy::plate_stills::read_plate_still_for_delivery(wide, {}), whole));
        EXPECT_TRUE(same(tsy::plate_stills::read_plate_still(wide), picture));
        // Where the data window lies, the plate's own values; the display window's pixels
        // lie at the display window's place in it.
        const cv::Rect inside = tsy::plate_stills::display_in_delivery(*record.windows);
        EXPECT_TRUE(same(whole(inside), picture));
        const cv::Rect data_at(data.min.x - both.min.x, data.min.y - both.min.y, rgb.cols, rgb.rows);
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        EXPECT_LE(cv::norm(whole(data_at), bgr, cv::NORM_INF), 1e-3);  // the plate's half values
    }
}

}  // namespace plate_codecs_test

namespace plate_codecs_test {

namespace crafted = tsy::testing::crafted;
using tsy::plate_codecs::decode_plain_png;

// A PNG of `samples` (8-bit grey or red-green-blue) whose row y is filtered with
// filters[y % size] (a code past 4 is written as it is), compressed and split over
// `idat_chunks` chunks, `before` and `after` put before the first and after the last,
// the image data cut by `short_bytes` before it is compressed.
struct PngMade {
    std::vector<int> filters = {0, 1, 2, 3, 4};
    int idat_chunks = 1;
    std::string before, after;
    std::size_t short_bytes = 0;
    int interlace = 0;
};
std::string filtered_png(const cv::Mat& samples, const PngMade& how) {
    const int bpp = samples.channels();
    const std::size_t row_bytes = static_cast<std::size_t>(samples.cols) * bpp;
    std::string raw;
    for (int y = 0; y < samples.rows; ++y) {
        const int filter = how.filters[static_cast<std::size_t>(y) % how.filters.size()];
        raw += static_cast<char>(filter);
        const uchar* row = samples.ptr(y);
        const uchar* above = y > 0 ? samples.ptr(y - 1) : nullptr;
        for (std::size_t i = 0; i < row_bytes; ++i) {
            const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0, b = above ? above[i] : 0;
            const int c = above && i >= static_cast<std::size_t>(bpp) ? above[i - bpp] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const int predicted = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth : 0;
            raw += static_cast<char>((row[i] - predicted) & 0xff);
        }
    }
    raw.resize(raw.size() - how.short_bytes);
    const std::string z = crafted::zlib_compressed(raw, 6);
    std::string ihdr;
    crafted::put_be(ihdr, static_cast<std::uint64_t>(samples.cols), 4);
    crafted::put_be(ihdr, static_cast<std::uint64_t>(samples.rows), 4);
    ihdr += '\x08';
    ihdr += static_cast<char>(bpp == 3 ? 2 : 0);
    ihdr += std::string(2, '\0');
    ihdr += static_cast<char>(how.interlace);
    std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + crafted::png_chunk("IHDR", ihdr) + how.before;
    for (int k = 0; k < how.idat_chunks; ++k) {
        const std::size_t from = z.size() * k / how.idat_chunks, to = z.size() * (k + 1) / how.idat_chunks;
        out += crafted::png_chunk("IDAT", z.substr(from, to - from));
    }
    return out + how.after + crafted::png_chunk("IEND", "");
}

// Samples in red-green-blue order (or grey) that differ from their neighbours every way,
// so that each predictor picks every one of its neighbours somewhere.
cv::Mat noisy_samples(int w, int h, int channels) {
    cv::Mat m(h, w, CV_8UC(channels));
    cv::RNG rng(1234 + w * 31 + h + channels);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

cv::Mat library_decode(const std::string& bytes, int flags) {
    return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), flags);
}

// A plain PNG decodes to the image library's own pixels, bit for bit, whatever the row
// filters, however its data is split, at any size and under every reading it takes.
TEST(PlateCodecs, APlainPngDecodesToTheImageLibrarysPixels) {
    struct Case {
        const char* what;
        cv::Mat samples;
        PngMade how;
    };
    const std::vector<Case> cases = {
        {"colour, each filter in turn", noisy_samples(37, 23, 3), {}},
        {"grey, each filter in turn", noisy_samples(37, 23, 1), {}},
        {"first row averaged", noisy_samples(19, 5, 3), {.filters = {3}}},
        {"first row Paeth", noisy_samples(19, 5, 3), {.filters = {4}}},
        {"first row up", noisy_samples(19, 5, 1), {.filters = {2}}},
        {"one pixel wide", noisy_samples(1, 9, 3), {.filters = {4, 3, 1}}},
        {"grey, one pixel wide", noisy_samples(1, 40, 1), {.filters = {4, 3, 1, 2}}},
        {"grey, far taller than wide", noisy_samples(3, 50, 1), {}},
        {"one pixel", noisy_samples(1, 1, 3), {.filters = {4}}},
        {"data over three chunks", noisy_samples(40, 30, 3), {.idat_chunks = 3}},
        {"text chunks before and after",
         noisy_samples(16, 8, 3),
         {.before = crafted::png_chunk("tEXt", std::string("Title\0plate", 11)),
          .after = crafted::png_chunk("tEXt", std::string("Note\0x", 6))}},
    };
    for (const Case& c : cases) {
        const std::string png = filtered_png(c.samples, c.how);
        for (const int flags : std::vector<int>{cv::IMREAD_UNCHANGED, cv::IMREAD_COLOR, cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH,
                                                cv::IMREAD_ANYCOLOR, cv::IMREAD_GRAYSCALE}) {
            SCOPED_TRACE(std::string(c.what) + ", flags " + std::to_string(flags));
            const cv::Mat want = library_decode(png, flags);
            ASSERT_FALSE(want.empty());
            const std::optional<cv::Mat> got = decode_plain_png(png, flags);
            if (c.samples.channels() == 3 && flags == cv::IMREAD_GRAYSCALE) {
                // Colour to grey is the library's own conversion.
                EXPECT_FALSE(got);
                continue;
            }
            ASSERT_TRUE(got);
            EXPECT_TRUE(same(*got, want));
            // Callers walk the samples as one block, and a filter near its edges reads no
            // rows beyond the picture's as if they were its neighbours.
            EXPECT_TRUE(got->isContinuous());
            cv::Size whole;
            cv::Point at;
            got->locateROI(whole, at);
            EXPECT_EQ(whole, got->size());
            EXPECT_FALSE(got->isSubmatrix());
        }
    }
}

// What this decode does not take, or what does not decode whole, is left to the image
// library: the still reader then gives what the library gives, a refusal or its pixels.
TEST(PlateCodecs, APngThePlainDecodeDoesNotTakeIsLeftToTheImageLibrary) {
    const cv::Mat colour = noisy_samples(21, 11, 3);
    const std::string plain = filtered_png(colour, {});
    std::string damaged = plain;
    damaged[plain.find("IDAT") + 10] ^= 0x01;
    // The data whole, its chunk's check sum (just before the end chunk) not.
    std::string bad_sum = plain;
    bad_sum[plain.size() - 13] ^= 0x01;
    std::string rgba = plain;
    rgba[25] = 6;
    std::string split = filtered_png(colour, {.idat_chunks = 2});
    split.insert(split.find("IDAT", split.find("IDAT") + 4) - 4, crafted::png_chunk("tEXt", std::string("k\0v", 3)));
    struct Case {
        const char* what;
        std::string png;
        int flags = cv::IMREAD_COLOR;
    };
    const std::vector<Case> cases = {
        {"a damaged data chunk", damaged},
        {"a data chunk's check sum that does not match", bad_sum},
        {"no end chunk", plain.substr(0, plain.size() - 12)},
        {"cut inside its data", plain.substr(0, plain.find("IDAT") + 40)},
        {"a filter that does not exist", filtered_png(colour, {.filters = {1, 5}})},
        {"a row short", filtered_png(colour, {.short_bytes = 64})},
        {"interlaced", filtered_png(colour, {.interlace = 1})},
        {"alpha declared", rgba},
        {"a transparency chunk", filtered_png(colour, {.before = crafted::png_chunk("tRNS", std::string(6, '\0'))})},
        {"a palette", filtered_png(colour, {.before = crafted::png_chunk("PLTE", std::string(3, '\x10'))})},
        {"Exif data", filtered_png(colour, {.after = crafted::png_chunk("eXIf", "MM\0*")})},
        {"an unknown critical chunk", filtered_png(colour, {.before = crafted::png_chunk("ABCD", "x")})},
        {"data split by another chunk", split},
        {"16 bits", crafted::png(21, 11, 16, 2)},
        {"read at half size", plain, cv::IMREAD_REDUCED_COLOR_2},
    };
    tsy::testing::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decode_plain_png(c.png, c.flags));
        const fs::path file = dir.path() / ("still_" + std::to_string(i) + ".png");
        crafted::write(file, c.png);
        const cv::Mat want = library_decode(c.png, c.flags);
        const cv::Mat got = tsy::still_reader::read_or_empty(file, c.flags);
        EXPECT_EQ(got.empty(), want.empty());
        if (!want.empty()) {
            EXPECT_TRUE(same(got, want));
        }
    }
}

}  // namespace plate_codecs_test

namespace plate_codecs_test {

using tsy::plate_codecs::decode_plain_exr;
using tsy::plate_codecs::encode_exr;

// Bit for bit: NaNs and signed zeros compare as their bits.
bool same_bits(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), static_cast<std::size_t>(a.cols) * a.elemSize()) != 0) return false;
    return true;
}

// Floats of every kind: noise (whose chunks do not compress and are stored as they are),
// flat runs, steps of 1/255 as a decoded movie gives them, and the odd values.
cv::Mat float_picture(int w, int h, int kind) {
    cv::Mat m(h, w, CV_32FC3);
    cv::RNG rng(static_cast<std::uint64_t>(w * 131 + h * 7 + kind));
    if (kind == 0) rng.fill(m, cv::RNG::UNIFORM, cv::Scalar::all(-2.0), cv::Scalar::all(3.0));
    if (kind == 1) m.setTo(cv::Scalar(0.25, 0.5, 1.0));
    if (kind == 2) {
        cv::Mat eight(h, w, CV_8UC3);
        rng.fill(eight, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
        cv::GaussianBlur(eight, eight, cv::Size(5, 5), 0);
        eight.convertTo(m, CV_32FC3, 1.0 / 255.0);
    }
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f,
                         std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max()};
    for (std::size_t i = 0; i < std::size(odd); ++i) {
        const int at = static_cast<int>(i) * 37 % (w * h);
        m.at<cv::Vec3f>(at / w, at % w)[static_cast<int>(i) % 3] = odd[i];
    }
    return m;
}

TEST(PlateCodecs, APlainFloatExrDecodesToTheFloatsItWasWrittenWith) {
    struct Case {
        const char* what;
        int width, height, kind, compression;
        std::optional<tsy::plate_codecs::ExrPlacement> placement = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"zip, 16-line chunks, the last one short", 67, 41, 2, 3},
        {"zip of noise: chunks stored as they are", 64, 40, 0, 3},
        {"zip of one colour", 33, 16, 1, 3},
        {"zip, a single pixel", 1, 1, 2, 3},
        {"zip, one column", 1, 35, 0, 3},
        {"zip of single lines", 29, 18, 2, 2},
        {"no compression", 30, 9, 0, 0},
        {"zip, a data window off the origin", 40, 20, 2, 3, tsy::plate_codecs::ExrPlacement{7, -5, 0, 0, 99, 99}},
        {"the delivered frame's size", 672, 384, 2, 3},
    };
    tsy::testing::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const cv::Mat picture = float_picture(c.width, c.height, c.kind);
        const std::optional<std::string> bytes =
            encode_exr(picture, /*half=*/false, c.compression, tsy::plate_codecs::ExrHeaderFields{.placement = c.placement});
        ASSERT_TRUE(bytes);
        const std::optional<cv::Mat> got = decode_plain_exr(*bytes);
        ASSERT_TRUE(got);
        EXPECT_TRUE(same_bits(*got, picture));
        // The still reader takes the same road and gives the same picture.
        const fs::path file = dir.path() / ("plain_" + std::to_string(i) + ".exr");
        crafted::write(file, *bytes);
        const std::optional<cv::Mat> read = tsy::plate_codecs::read_exr(file);
        ASSERT_TRUE(read);
        EXPECT_TRUE(same_bits(*read, picture));
        // In 8 bits, a chunk at a time, the bytes the image library makes of the floats.
        const std::optional<cv::Mat> eight = tsy::plate_codecs::read_plain_exr_8bit(tsy::still_header::Still(file));
        ASSERT_TRUE(eight);
        cv::Mat want;
        picture.convertTo(want, CV_8U, 255.0);
        EXPECT_TRUE(same_bits(*eight, want));
    }
}

TEST(PlateCodecs, AnExrThePlainDecodeDoesNotTakeIsLeftToTheLibrary) {
    const cv::Mat picture = float_picture(45, 37, 2);
    const std::string zip = *encode_exr(picture, false, 3, 1.0f);
    cv::Mat rgba;
    cv::cvtColor(picture, rgba, cv::COLOR_BGR2BGRA);
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* what;
        std::string bytes;
        bool library_reads;  // the library reads the file; else it refuses it, as before
    };
    std::string cut = zip.substr(0, zip.size() - 10);
    std::string bad_data = zip;
    bad_data[bad_data.size() - 20] = static_cast<char>(bad_data[bad_data.size() - 20] ^ 0x55);
    const std::vector<Case> cases = {
        {"half floats", *encode_exr(picture, /*half=*/true, 3, 1.0f), true},
        {"piz", *encode_exr(picture, false, 4, 1.0f), true},
        {"run lengths", *encode_exr(picture, false, 1, 1.0f), true},
        {"an alpha channel", *encode_exr(rgba, false, 3, 1.0f), true},
        {"grey", *encode_exr(grey, false, 3, 1.0f), true},
        {"its last chunk cut short", cut, false},
        {"data that does not inflate to its lines", bad_data, false},
        {"no file at all", "not an exr", false},
    };
    tsy::testing::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decode_plain_exr(c.bytes));
        const fs::path file = dir.path() / ("other_" + std::to_string(i) + ".exr");
        crafted::write(file, c.bytes);
        EXPECT_FALSE(tsy::plate_codecs::read_plain_exr_8bit(tsy::still_header::Still(file)));
        if (c.library_reads) EXPECT_TRUE(tsy::plate_codecs::read_exr(file));
        else EXPECT_THROW(tsy::plate_codecs::read_exr(file), std::exception);
    }
}

}  // namespace plate_codecs_test
