#pragma once
// Plates written by the formats' own libraries, in the layouts facilities deliver: TIFF
// with its planes stored one after another, compressed, tiled; OpenEXR with luminance and
// subsampled chroma, or with the picture kept in named layers.
#include <tiffio.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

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

}  // namespace tsy::testing
