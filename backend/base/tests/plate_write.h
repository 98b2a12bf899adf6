#pragma once
// Plates written by the formats' own libraries, in the layouts facilities deliver: TIFF
// with its planes stored one after another, compressed, tiled; OpenEXR with luminance and
// subsampled chroma, or with the picture kept in named layers.
#include <tiffio.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace tsy::testing {

struct TiffLayout {
    bool planar = false;            // one plane per channel
    int compression = COMPRESSION_NONE;
    int tile = 0;                   // tile side (a multiple of 16); 0: strips
    int rows_per_strip = 5;
    int orientation = ORIENTATION_TOPLEFT;
    int alpha = EXTRASAMPLE_ASSOCALPHA;  // of a second or fourth channel
    int photometric = -1;           // -1: RGB for three or more channels, min-is-black else
    int sample_format = -1;         // -1: float for float pictures, unsigned else
    std::string icc_profile{};      // the ICC profile's bytes (tag 34675); empty: none
};

// `rgb` (8-bit, 16-bit or float of 16, 32 or 64 bits; one channel grey, three or four in
// red-green-blue(-alpha) order, or four of CMYK) written as a TIFF of that layout; a 32-bit
// integer picture's bits are stored as they stand.
inline void write_tiff(const std::filesystem::path& path, const cv::Mat& rgb, const TiffLayout& layout) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot write " + path.string());
    const int n = rgb.channels();
    const int bytes = static_cast<int>(rgb.elemSize1());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, rgb.cols);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rgb.rows);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, n);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bytes * 8);
    const bool floats = rgb.depth() == CV_32F || rgb.depth() == CV_16F || rgb.depth() == CV_64F;
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                 layout.sample_format >= 0 ? layout.sample_format : floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 layout.photometric >= 0 ? layout.photometric : n >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, layout.orientation);
    if (!layout.icc_profile.empty())
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(layout.icc_profile.size()),
                     layout.icc_profile.data());
    if ((n == 4 && layout.photometric != PHOTOMETRIC_SEPARATED) || n == 2) {
        const auto extra = static_cast<std::uint16_t>(layout.alpha);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    const std::vector<cv::Mat> sources = layout.planar ? planes : std::vector<cv::Mat>{rgb};
    const std::size_t pixel = static_cast<std::size_t>(bytes) * (layout.planar ? 1 : static_cast<std::size_t>(n));
    auto fail = [&] {
        TIFFClose(tif);
        throw std::runtime_error("cannot write " + path.string());
    };
    if (layout.tile > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
        std::vector<unsigned char> block(static_cast<std::size_t>(layout.tile) * layout.tile * pixel);
        for (std::size_t s = 0; s < sources.size(); ++s)
            for (int y = 0; y < rgb.rows; y += layout.tile)
                for (int x = 0; x < rgb.cols; x += layout.tile) {
                    std::fill(block.begin(), block.end(), 0);
                    for (int r = 0; r < layout.tile && y + r < rgb.rows; ++r) {
                        const int cols = std::min(layout.tile, rgb.cols - x);
                        std::memcpy(block.data() + static_cast<std::size_t>(r) * layout.tile * pixel,
                                    sources[s].ptr<unsigned char>(y + r) + static_cast<std::size_t>(x) * pixel,
                                    static_cast<std::size_t>(cols) * pixel);
                    }
                    if (TIFFWriteTile(tif, block.data(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                      static_cast<std::uint16_t>(s)) < 0)
                        fail();
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
        for (std::size_t s = 0; s < sources.size(); ++s)
            for (int y = 0; y < rgb.rows; ++y) {
                std::vector<unsigned char> row(sources[s].ptr<unsigned char>(y),
                                               sources[s].ptr<unsigned char>(y) + rgb.cols * pixel);
                if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(s)) < 0)
                    fail();
            }
    }
    TIFFClose(tif);
}

// `rgb` (CV_32FC3, red-green-blue) as an OpenEXR file of luminance with chroma at half the
// resolution each way, Rec. 709 chromaticities (none named), as the format's own writer
// makes it.
inline void write_luminance_chroma_exr(const std::filesystem::path& path, const cv::Mat& rgb) {
    CV_Assert(rgb.type() == CV_32FC3);
    std::vector<Imf::Rgba> px(rgb.total());
    for (int y = 0; y < rgb.rows; ++y)
        for (int x = 0; x < rgb.cols; ++x) {
            const cv::Vec3f v = rgb.at<cv::Vec3f>(y, x);
            px[static_cast<std::size_t>(y) * rgb.cols + x] = Imf::Rgba(v[0], v[1], v[2], 1.0f);
        }
    Imf::RgbaOutputFile out(path.c_str(), rgb.cols, rgb.rows, Imf::WRITE_YC);
    out.setFrameBuffer(px.data(), 1, static_cast<std::size_t>(rgb.cols));
    out.writePixels(rgb.rows);
}

// Float channels named `layer`.R, .G, .B of `rgb` (CV_32FC3, red-green-blue) for each
// layer given, and `others` as float channels of a constant 0.5; pixel aspect `aspect`.
inline void write_layered_exr(const std::filesystem::path& path, const cv::Mat& rgb, const std::vector<std::string>& layers,
                              const std::vector<std::string>& others = {}, float aspect = 1.0f) {
    CV_Assert(rgb.type() == CV_32FC3 && rgb.isContinuous());
    Imf::Header header(rgb.cols, rgb.rows, aspect);
    header.compression() = Imf::ZIP_COMPRESSION;
    Imf::FrameBuffer fb;
    const cv::Mat half(rgb.rows, rgb.cols, CV_32F, cv::Scalar(0.5));
    const char* names[3] = {"R", "G", "B"};
    for (const auto& layer : layers)
        for (int c = 0; c < 3; ++c) {
            const std::string name = layer.empty() ? names[c] : layer + "." + names[c];
            header.channels().insert(name, Imf::Channel(Imf::FLOAT));
            fb.insert(name, Imf::Slice(Imf::FLOAT, const_cast<char*>(reinterpret_cast<const char*>(rgb.ptr<float>()) +
                                                                      c * sizeof(float)),
                                       3 * sizeof(float), rgb.step[0]));
        }
    for (const auto& name : others) {
        header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        fb.insert(name, Imf::Slice(Imf::FLOAT, const_cast<char*>(reinterpret_cast<const char*>(half.ptr<float>())),
                                   sizeof(float), half.step[0]));
    }
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(rgb.rows);
}

// A DPX made by FFmpeg from `picture` (an 8- or 16-bit BGR PNG written beside it), in `pix_fmt`;
// none where FFmpeg cannot write it.
inline std::optional<std::string> dpx_of(const fs::path& dir, const cv::Mat& picture, const std::string& pix_fmt) {
    const fs::path png = dir / "picture.png", dpx = dir / ("picture-" + pix_fmt + ".dpx");
    cv::imwrite(png.string(), picture);
    const subprocess::RunResult r = subprocess::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                                              png.string(), "-pix_fmt", pix_fmt, dpx.string()},
                                                     .search_path = true});
    if (r.exit_code != 0) return std::nullopt;
    return read_file(dpx);
}

// Sets the DPX header field at byte `at` of `bytes` bytes, in the file's own byte order.
inline void put_field(std::string& dpx, std::size_t at, std::uint64_t value, int bytes) {
    const bool little = dpx.compare(0, 4, "XPDS") == 0;
    for (int k = 0; k < bytes; ++k) {
        const int shift = 8 * (little ? k : bytes - 1 - k);
        dpx[at + static_cast<std::size_t>(k)] = static_cast<char>((value >> shift) & 0xff);
    }
}

// What an OpenEXR plate's header says beside its channels, as facilities write it.
struct ExrPlateHeader {
    std::optional<Imf::Chromaticities> chromaticities;
    std::optional<Imath::V2f> adopted_neutral;
    std::optional<float> white_luminance;
    std::optional<int> aces_container_flag;
    // Both empty: the picture is both windows, from (0, 0). The data window is the
    // picture's size, at `data_at`.
    std::optional<Imath::V2i> data_at;
    std::optional<Imath::Box2i> display;
    bool half = true;
};

// `rgb` (CV_32FC3, red-green-blue; the data window's pixels) as an OpenEXR file of R, G, B
// channels whose header holds what `fields` gives, as the format's own writer makes it.
inline void write_exr_plate(const std::filesystem::path& path, const cv::Mat& rgb, const ExrPlateHeader& fields) {
    CV_Assert(rgb.type() == CV_32FC3 && rgb.isContinuous());
    const Imath::V2i at = fields.data_at.value_or(Imath::V2i(0, 0));
    const Imath::Box2i data(at, Imath::V2i(at.x + rgb.cols - 1, at.y + rgb.rows - 1));
    Imf::Header header(fields.display.value_or(data), data);
    header.compression() = Imf::ZIP_COMPRESSION;
    if (fields.chromaticities) Imf::addChromaticities(header, *fields.chromaticities);
    if (fields.adopted_neutral) Imf::addAdoptedNeutral(header, *fields.adopted_neutral);
    if (fields.white_luminance) Imf::addWhiteLuminance(header, *fields.white_luminance);
    if (fields.aces_container_flag)
        header.insert("acesImageContainerFlag", Imf::IntAttribute(*fields.aces_container_flag));
    const Imf::PixelType type = fields.half ? Imf::HALF : Imf::FLOAT;
    cv::Mat values = rgb;
    if (fields.half) cv::convertFp16(rgb, values);
    const std::size_t size = fields.half ? 2 : 4;
    char* base = reinterpret_cast<char*>(values.data) - static_cast<std::ptrdiff_t>(at.x) * 3 * size -
                 static_cast<std::ptrdiff_t>(at.y) * static_cast<std::ptrdiff_t>(values.step[0]);
    Imf::FrameBuffer fb;
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
        header.channels().insert(names[c], Imf::Channel(type));
        fb.insert(names[c], Imf::Slice(type, base + c * size, 3 * size, values.step[0]));
    }
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(rgb.rows);
}

// The first header of the OpenEXR file at `path`, as the format's own reader reads it.
inline Imf::Header exr_header_of(const std::filesystem::path& path) {
    Imf::InputFile in(path.c_str());
    return in.header();
}

}  // namespace tsy::testing
