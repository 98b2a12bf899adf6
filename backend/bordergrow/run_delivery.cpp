#include "backend/base/core/held_folder.h"
#include "backend/base/core/durable.h"
#include "backend/bordergrow/run_delivery.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/deletion.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/image_codecs.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/preview/checker.h"
#include "backend/shotdirs/cleanup.h"

namespace fs = std::filesystem;

namespace tsy::run_delivery {

namespace {

constexpr const char* LOCK_FILE = ".runs.lock";
// The threads a frame's OpenEXR write compresses its chunks on, at least: a DWAB HD frame
// has 5 chunks of 256 lines.
constexpr int EXR_THREADS = 4;
// The lines of one DWAB chunk.
constexpr int DWAB_LINES = 256;

// An exclusive flock on a lock file, held for the life of the object.
class FolderLock {
public:
    explicit FolderLock(const fs::path& file) {
        fd_ = held_folder::open_lock_file(file);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd_);
            throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
        }
    }
    ~FolderLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Writes `image` under `target`: encoded in memory and written through the target's folder
// as the run holds it (its version folder pinned), under a staging name created
// exclusively and renamed under the fence, so a folder swapped for a link or a link planted
// at either name never receives it. Left to the system
// to flush: close_run flushes the run's proxies together before its marker.
void write_image(const fs::path& target, const cv::Mat& image, const std::vector<int>& params) {
    std::vector<uchar> bytes;
    try {
        if (!image_codecs::encode(target.extension().string(), image, bytes, params))
            throw RuzevuzidError("could not write " + target.string());
    } catch (const cv::Exception& e) {
        throw RuzevuzidError("could not write " + target.string() + ": " + e.what());
    }
    try {
        held_folder::HeldFolder::open(target.parent_path())
            .write_bytes(target.filename().string(),
                         std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         /*durable=*/false);
    } catch (const fs::filesystem_error& e) {
        throw RuzevuzidError("could not write " + target.string() + ": " + e.what());
    }
    // Started on its way to disk now: the run's close flushes its files together and then
    // finds them written or on their way, not all of them still in the page cache.
    tsy::durable::start_writing(target);
}

// The image as float32 of its channels: itself when it is that already (it is only read).
cv::Mat float_of(const cv::Mat& image, int type) {
    if (image.type() == type) return image;
    cv::Mat c;
    image.convertTo(c, type);
    return c;
}

// The transfer of the colour, one value at a time, as color_utils applies it to arrays.
struct Curve {
    bool srgb = false;
    float decode(float v) const { return srgb ? color_utils::srgb_to_linear_value(v) : v; }
    float encode(float v) const { return srgb ? color_utils::srgb_from_linear_value(v) : v; }
    // The composite's value as the proxy shows it: decoded through the colour's transfer
    // and encoded in sRGB.
    float shown(float mixed) const { return color_utils::srgb_from_linear_value(decode(encode(mixed))); }
};

// A shown value as the proxy's 8-bit code, as the image library's scaled conversion makes
// it (rounded to the nearest, ties to even; NaN and values beyond its integers give 0).
std::uint8_t code_of(float shown) { return cv::saturate_cast<std::uint8_t>(shown * 255.0f); }

// The codes a curve shows the composite values of [0, 1] as, without the curve: for each
// code, the least value of [0, 1] shown as it or a higher one, found by halving on the
// curve itself. The curve and the rounding rise with the value over [0, 1] (every float of
// it was checked, for both curves), so a value's code is the number of those at or below it.
class CodeSteps {
public:
    explicit CodeSteps(const Curve& curve) {
        least_[0] = -std::numeric_limits<float>::infinity();
        const std::uint32_t one = std::bit_cast<std::uint32_t>(1.0f);
        for (int k = 1; k < 256; ++k) {
            // A code no value up to 1 is shown as is never reached here.
            if (code_of(curve.shown(1.0f)) < k) {
                least_[static_cast<std::size_t>(k)] = std::numeric_limits<float>::infinity();
                continue;
            }
            // The bits of the floats of [0, 1] are in the order of their values.
            std::uint32_t low = 0, high = one;
            while (low < high) {
                const std::uint32_t mid = low + (high - low) / 2;
                if (code_of(curve.shown(std::bit_cast<float>(mid))) >= k) high = mid;
                else low = mid + 1;
            }
            least_[static_cast<std::size_t>(k)] = std::bit_cast<float>(low);
        }
    }
    // The code of a composite value of [0, 1].
    std::uint8_t code(float mixed) const {
        std::size_t k = 0;
        for (std::size_t step = 128; step > 0; step /= 2)
            if (least_[k + step] <= mixed) k += step;
        return static_cast<std::uint8_t>(k);
    }

private:
    std::array<float, 256> least_{};
};

void remove_run_folder(const fs::path& clip_root, const fs::path& run_dir, const char* why) {
    const auto log = logging::get_logger("backend.bordergrow");
    try {
        if (deletion::is_reparse_point(run_dir) || deletion::_crosses_link(clip_root, run_dir)) {
            log.warning("run folder %s of %s left: %s", run_dir.string(), why, std::string(deletion::KEPT_REPARSE));
            return;
        }
        const bool gone = deletion::_remove_tree(run_dir, [&log](const fs::path& path, const std::string& error) {
            log.warning("could not remove %s: %s", path.string(), error);
        });
        log.info("run folder %s of %s %s", run_dir.string(), why, gone ? "removed" : "left on disk");
    } catch (const std::exception& e) {
        log.error("could not remove the run folder %s of %s: %s", run_dir.string(), why, e.what());
    }
}

}  // namespace

void drop_run(const RunHandle& place) { remove_run_folder(place.clip_root, place.run_dir, "a run that did not finish"); }

RunHandle open_run(std::string_view kind, const fs::path& clip_root, std::int64_t layer_id) {
    shotdirs::cleanup_delivery_kind(kind);  // refuses an unknown kind
    const fs::path layer_dir = clip_root / shotdirs::cleanup_subdir(kind) / fmt::format("layer_{}", layer_id);
    // Held while a run is claimed: the lock, the mark and the version folder are made in the
    // layer folder checked here, whatever its name leads to meanwhile.
    const held_folder::Pin layer(clip_guard::hold(clip_root, layer_dir, "Edge Fix", /*make=*/true));
    shotdirs::sweep_unheld_cleanup_runs(layer_dir, RECORD_FILE, [&clip_root](const fs::path& folder) {
        remove_run_folder(clip_root, folder, "a run that ended");
    });
    FolderLock lock(layer_dir / LOCK_FILE);
    for (;;) {
        const std::int64_t version = shotdirs::claim_cleanup_run(layer_dir);
        const fs::path run_dir = clip_root / shotdirs::cleanup_run_subdir(kind, layer_id, version);
        // A link under the version's name (one that leads nowhere included) is refused,
        // naming it, rather than failing on "File exists" or writing where it points.
        clip_guard::checked(clip_root, run_dir, "Edge Fix");
        // False for a folder that exists: that version is taken.
        if (!tsy::durable::make_folder_at(held_folder::HeldFolder::open(layer_dir).fd(), run_dir.filename().string(),
                                          run_dir))
            continue;
        RunHandle place{std::string(kind), clip_root, layer_id, version, run_dir,
                        std::make_shared<shotdirs::RunFolderHold>(run_dir)};
        UnfinishedRun unfinished(place);
        place.record = std::make_shared<process_owner::FolderRecord>(run_dir);
        // Made through the version folder held, never by a path a swap could lead elsewhere.
        (void)held_folder::HeldFolder::make(run_dir / FRAMES_DIR);
        (void)held_folder::HeldFolder::make(run_dir / PROXY_DIR);
        unfinished.finished();
        return place;
    }
}

std::string frame_file_name(const RunHandle& place, std::int64_t n) {
    return fmt::format("TSY_{}_layer_{}_v{:03d}_{:06d}.exr", place.kind, place.layer_id, place.version, n);
}

std::string proxy_file_name(std::int64_t n) { return fmt::format("proxy_{:06d}.jpg", n); }

RowBands::~RowBands() {
    try {
        wait();
    } catch (...) {
    }
}

void RowBands::run(int rows, const std::function<void(int, int)>& body, const std::function<void()>& after) {
    if (!helpers_ || rows <= 1) {
        body(0, rows);
        if (after) after();
        return;
    }
    const int count = std::min(rows, std::max(1, helper_count_) * BANDS_PER_HELPER);
    std::vector<std::pair<int, int>> spans;
    for (int b = 0; b < count; ++b)
        if (rows * b / count < rows * (b + 1) / count) spans.emplace_back(rows * b / count, rows * (b + 1) / count);
    // The band that ends last runs `after`, unless a band failed.
    const auto left = std::make_shared<std::atomic<int>>(static_cast<int>(spans.size()));
    const auto failed = std::make_shared<std::atomic<bool>>(false);
    for (const auto& [from, to] : spans)
        bands_.push_back(helpers_->submit([body, after, left, failed, from = from, to = to] {
            try {
                body(from, to);
            } catch (...) {
                failed->store(true);
                left->fetch_sub(1);
                throw;
            }
            if (left->fetch_sub(1) == 1 && after && !failed->load()) after();
        }));
}

void RowBands::wait() {
    std::exception_ptr failure;
    for (auto& band : bands_) {
        try {
            band.wait();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    bands_.clear();
    if (failure) std::rethrow_exception(failure);
}

namespace {

// Eight pixels at once where the processor has AVX: when all eight are clear (an alpha of 0
// and each colour value below 1e6 in magnitude, NaN not, as proxy_rows tells them one by
// one), their 24 bytes are the clear codes `codes` of their columns, each three times, and
// true is answered; else nothing is written.
__attribute__((target("avx,ssse3"))) bool clear_eight(const float* colour, const float* alpha,
                                                     const std::uint8_t* codes, std::uint8_t* to) {
    const __m256 zero = _mm256_setzero_ps();
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(alpha), zero, _CMP_EQ_OQ)) != 0xff) return false;
    // The magnitude below 1e6: an ordered compare, so a NaN is not small.
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 limit = _mm256_set1_ps(1e6f);
    int small = 0xff;
    for (int k = 0; k < 3; ++k)
        small &= _mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(colour + 8 * k), magnitude), limit, _CMP_LT_OQ));
    if (small != 0xff) return false;
    std::uint64_t eight;
    std::memcpy(&eight, codes, sizeof eight);
    const __m128i c = _mm_cvtsi64_si128(static_cast<long long>(eight));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                     _mm_shuffle_epi8(c, _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16),
                     _mm_shuffle_epi8(c, _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, -1, -1, -1, -1, -1, -1, -1, -1)));
    return true;
}

const bool tells_eight_clear = __builtin_cpu_supports("avx") && __builtin_cpu_supports("ssse3");

}  // namespace

void proxy_rows(const cv::Mat& fg, const cv::Mat& a, const std::string& transfer, int row_from, int row_to,
                cv::Mat& out) {
    CV_Assert(fg.type() == CV_32FC3 && a.type() == CV_32FC1 && a.size() == fg.size());
    CV_Assert(out.type() == CV_8UC3 && out.size() == fg.size() && 0 <= row_from && row_from <= row_to &&
              row_to <= fg.rows);
    if (row_from == row_to || fg.cols == 0) return;
    const int w = fg.cols;
    // The checker's two greys, decoded as the composite decodes its background (which also
    // refuses an unknown transfer), and what a pixel that alpha leaves clear shows.
    const float greys[2] = {static_cast<float>(bordergrow::detail::CHECKER_GREYS[0]),
                            static_cast<float>(bordergrow::detail::CHECKER_GREYS[1])};
    const cv::Mat decoded = color_utils::to_linear(cv::Mat(1, 2, CV_32F, const_cast<float*>(greys)), transfer);
    const Curve curve{transfer == "srgb"};
    const float backdrop[2] = {decoded.at<float>(0, 0), decoded.at<float>(0, 1)};
    const float clear[2] = {curve.shown(backdrop[0]), curve.shown(backdrop[1])};

    // The checker's squares from frame pixel (0, 0), as checker_grey lays them out: which
    // grey a pixel shows is the parity of its square's row and column, the columns' worked
    // out once for the band.
    const std::int64_t square = bordergrow::detail::checker_square_px(bordergrow::CHECKER_TILE_DEFAULT);
    std::vector<std::uint8_t> column_parity(static_cast<std::size_t>(w));
    for (int c = 0; c < w; ++c) column_parity[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((c / square) % 2);

    // What a clear pixel shows, column by column, on rows of either parity.
    std::vector<std::uint8_t> clear_codes(2 * static_cast<std::size_t>(w));
    for (int c = 0; c < w; ++c)
        for (int parity = 0; parity < 2; ++parity)
            clear_codes[static_cast<std::size_t>(parity * w + c)] =
                code_of(clear[parity ^ column_parity[static_cast<std::size_t>(c)]]);
    // The codes of composite values within [0, 1], the most of them, without the curve.
    static const CodeSteps srgb_steps(Curve{true}), linear_steps(Curve{false});
    const CodeSteps& steps = curve.srgb ? srgb_steps : linear_steps;
    // A colour below 1e6 in magnitude, told by its bits (NaN's are above infinity's).
    const auto small = [](float v) {
        return (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) < std::bit_cast<std::uint32_t>(1e6f);
    };
    for (int r = row_from; r < row_to; ++r) {
        const float* f = fg.ptr<float>(r);
        const float* alpha = a.ptr<float>(r);
        const int row_parity = static_cast<int>((r / square) % 2);
        const std::uint8_t* clear_row = clear_codes.data() + static_cast<std::size_t>(row_parity) * w;
        std::uint8_t* to = out.ptr<std::uint8_t>(r);
        for (int c = 0; c < w; ++c) {
            // Most of a frame is clear: eight such pixels at a time where they all are.
            if (tells_eight_clear && c % 8 == 0 && c + 8 <= w &&
                clear_eight(f + 3 * c, alpha + c, clear_row + c, to + 3 * c)) {
                c += 7;
                continue;
            }
            const float weight = alpha[c];
            const float* p = f + 3 * c;
            // Clear: weight times a finite decoded colour adds nothing to the grey. Colours
            // this small decode to finite values through either transfer.
            if (weight == 0.0f && small(p[0]) && small(p[1]) && small(p[2])) {
                to[3 * c] = to[3 * c + 1] = to[3 * c + 2] = clear_row[c];
                continue;
            }
            const int which = row_parity ^ column_parity[static_cast<std::size_t>(c)];
            const float rest = 1.0f - weight;
            // Blue, green and red, as the proxy's JPEG is written.
            for (int k = 0; k < 3; ++k) {
                const float mixed = weight * curve.decode(p[k]) + rest * backdrop[which];
                to[3 * c + 2 - k] =
                    mixed >= 0.0f && mixed <= 1.0f ? steps.code(mixed) : code_of(curve.shown(mixed));
            }
        }
    }
}

cv::Mat proxy_picture(const cv::Mat& fg, const cv::Mat& a, const std::string& transfer) {
    cv::Mat out(fg.size(), CV_8UC3);
    proxy_rows(fg, a, transfer, 0, fg.rows, out);
    return out;
}

namespace {

// Blue, green, red and alpha of rows [from, to) laid out in `bgra` in half, rounded to the
// nearest (ties to even) as the image library's conversion rounds them: the processor's own
// conversion gives the library's half for every float. Whether the colour holds a NaN or
// an infinite value is or-ed into `odd`. One pass where the processor converts to half;
// through a float picture of the band and the library's conversion where it does not.
// 1 when one of `count` values is NaN or infinite (its exponent bits all set), else 0.
std::uint32_t odd_values(const float* values, int count) {
    std::uint32_t odd = 0;
    for (int k = 0; k < count; ++k)
        odd |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(values[k]) & 0x7f800000u) == 0x7f800000u);
    return odd;
}

__attribute__((target("f16c"))) void half_rows_converted(const cv::Mat& fg, const cv::Mat& a, cv::Mat& bgra, int from,
                                                         int to, bool check, std::uint32_t& odd) {
    const int cols = fg.cols;
    for (int r = from; r < to; ++r) {
        const float* colour = fg.ptr<float>(r);
        const float* alpha = a.ptr<float>(r);
        auto* out = reinterpret_cast<unsigned char*>(bgra.ptr(r));
        for (int c = 0; c < cols; ++c) {
            const __m128 pixel = _mm_set_ps(alpha[c], colour[3 * c], colour[3 * c + 1], colour[3 * c + 2]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * c), _mm_cvtps_ph(pixel, _MM_FROUND_TO_NEAREST_INT));
        }
        if (check) odd |= odd_values(colour, 3 * cols);
    }
}

// The same, eight pixels at a time: their 24 colour values and 8 alphas are each converted
// by the same instruction as above, then the halves are put in place by byte shuffles. The
// row's last pixels short of eight go one by one as above. The finite check reads the
// values as they are loaded.
__attribute__((target("avx,f16c,ssse3"))) void half_rows_converted_8(const cv::Mat& fg, const cv::Mat& a,
                                                                     cv::Mat& bgra, int from, int to, bool check,
                                                                     std::uint32_t& odd) {
    const int cols = fg.cols;
    const int blocked = cols - cols % 8;
    // Two pixels of colour halves (6 bytes each) to blue, green, red, then room for alpha.
    const __m128i colour_order = _mm_setr_epi8(4, 5, 2, 3, 0, 1, -1, -1, 10, 11, 8, 9, 6, 7, -1, -1);
    // The alphas of pixels 2j and 2j + 1 to the fourth half of each.
    const __m128i alpha_order[4] = {
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, -1, -1, -1, -1, -1, -1, 2, 3),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 4, 5, -1, -1, -1, -1, -1, -1, 6, 7),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 8, 9, -1, -1, -1, -1, -1, -1, 10, 11),
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 12, 13, -1, -1, -1, -1, -1, -1, 14, 15)};
    const __m256 exponent = _mm256_castsi256_ps(_mm256_set1_epi32(0x7f800000));
    for (int r = from; r < to; ++r) {
        const float* colour = fg.ptr<float>(r);
        const float* alpha = a.ptr<float>(r);
        auto* out = reinterpret_cast<unsigned char*>(bgra.ptr(r));
        __m256 odd_lanes = _mm256_setzero_ps();
        for (int c = 0; c < blocked; c += 8) {
            const __m256 v0 = _mm256_loadu_ps(colour + 3 * c), v1 = _mm256_loadu_ps(colour + 3 * c + 8),
                         v2 = _mm256_loadu_ps(colour + 3 * c + 16);
            if (check) {
                // All exponent bits set: NaN or infinite.
                odd_lanes = _mm256_or_ps(odd_lanes, _mm256_cmp_ps(_mm256_and_ps(v0, exponent), exponent, _CMP_EQ_OQ));
                odd_lanes = _mm256_or_ps(odd_lanes, _mm256_cmp_ps(_mm256_and_ps(v1, exponent), exponent, _CMP_EQ_OQ));
                odd_lanes = _mm256_or_ps(odd_lanes, _mm256_cmp_ps(_mm256_and_ps(v2, exponent), exponent, _CMP_EQ_OQ));
            }
            const __m128i h0 = _mm256_cvtps_ph(v0, _MM_FROUND_TO_NEAREST_INT);
            const __m128i h1 = _mm256_cvtps_ph(v1, _MM_FROUND_TO_NEAREST_INT);
            const __m128i h2 = _mm256_cvtps_ph(v2, _MM_FROUND_TO_NEAREST_INT);
            const __m128i ha = _mm256_cvtps_ph(_mm256_loadu_ps(alpha + c), _MM_FROUND_TO_NEAREST_INT);
            // The colour halves of pixels 2j and 2j + 1 start at byte 12j of h0, h1, h2.
            const __m128i pairs[4] = {h0, _mm_alignr_epi8(h1, h0, 12), _mm_alignr_epi8(h2, h1, 8),
                                      _mm_srli_si128(h2, 4)};
            for (int j = 0; j < 4; ++j)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * c + 16 * j),
                                 _mm_or_si128(_mm_shuffle_epi8(pairs[j], colour_order),
                                              _mm_shuffle_epi8(ha, alpha_order[j])));
        }
        for (int c = blocked; c < cols; ++c) {
            const __m128 pixel = _mm_set_ps(alpha[c], colour[3 * c], colour[3 * c + 1], colour[3 * c + 2]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * c), _mm_cvtps_ph(pixel, _MM_FROUND_TO_NEAREST_INT));
        }
        if (check) {
            if (_mm256_movemask_ps(odd_lanes) != 0) odd = 1;
            odd |= odd_values(colour + 3 * blocked, 3 * (cols - blocked));
        }
    }
}

void half_rows_by_library(const cv::Mat& fg, const cv::Mat& a, cv::Mat& bgra, int from, int to, bool check,
                          std::uint32_t& odd) {
    cv::Mat values(to - from, fg.cols, CV_32FC4);
    const int cols = fg.cols;
    for (int r = from; r < to; ++r) {
        const float* colour = fg.ptr<float>(r);
        const float* alpha = a.ptr<float>(r);
        float* out = values.ptr<float>(r - from);
        for (int c = 0; c < cols; ++c) {
            out[4 * c] = colour[3 * c + 2];
            out[4 * c + 1] = colour[3 * c + 1];
            out[4 * c + 2] = colour[3 * c];
            out[4 * c + 3] = alpha[c];
        }
        if (check) odd |= odd_values(colour, 3 * cols);
    }
    // The image library's conversion answers the values typed CV_16S.
    cv::Mat into(to - from, fg.cols, CV_16SC4, bgra.ptr(from), bgra.step[0]);
    cv::convertFp16(values, into);
    CV_Assert(into.data == bgra.ptr(from));
}

const bool converts_to_half = __builtin_cpu_supports("f16c");
const bool converts_eight_at_once = converts_to_half && __builtin_cpu_supports("avx") && __builtin_cpu_supports("ssse3");

}  // namespace

cv::Mat exr_picture(const cv::Mat& fg, const cv::Mat& a, worker_pool::WorkerPool* helpers, int helper_count,
                    bool* finite) {
    CV_Assert(fg.type() == CV_32FC3 && a.type() == CV_32FC1 && a.size() == fg.size());
    cv::Mat bgra(fg.size(), CV_16FC4);
    std::atomic<bool> all_finite{true};
    RowBands layout(helpers, helper_count);
    layout.run(fg.rows, [&fg, &a, &bgra, &all_finite, finite](int from, int to) {
        // Blue, green, red and alpha in one picture, as the image library writes an EXR.
        // Whether the colour is finite is read in the same pass over it: a value is NaN or
        // infinite when its exponent bits are all set.
        std::uint32_t odd = 0;
        if (converts_eight_at_once)
            half_rows_converted_8(fg, a, bgra, from, to, finite != nullptr, odd);
        else if (converts_to_half)
            half_rows_converted(fg, a, bgra, from, to, finite != nullptr, odd);
        else
            half_rows_by_library(fg, a, bgra, from, to, finite != nullptr, odd);
        if (odd) all_finite.store(false, std::memory_order_relaxed);
    });
    layout.wait();
    if (finite) *finite = all_finite.load();
    return bgra;
}

void write_frame(const RunHandle& place, std::int64_t n, const cv::Mat& fg, const cv::Mat& a,
                 const WriteFrameOptions& options) {
    const cv::Mat colour = float_of(fg, CV_32FC3);
    const cv::Mat alpha = float_of(a, CV_32F);
    if (alpha.size() != colour.size() || alpha.channels() != 1)
        throw ValueError(fmt::format("frame {}: the alpha does not match the colour", n));
    // A log plate's code values are shown in the proxy as the master shows them, as display
    // values; the header still names them log.
    const std::string shown_as = options.transfer == plate_stills::ENCODING_LOG ? "srgb" : options.transfer;
    // An unknown transfer is refused in the curve's own words before anything is written.
    if (!color_utils::is_transfer(shown_as)) color_utils::to_linear(cv::Mat(1, 1, CV_32F), shown_as);
    // The helpers lay out the EXR's picture (unless the caller did), then make and write the
    // proxy while this thread writes the EXR.
    cv::Mat bgra = options.picture;
    bool finite = false;
    if (bgra.empty()) {
        bgra = exr_picture(colour, alpha, options.helpers, options.helper_count, &finite);
    } else if (bgra.size() != colour.size() || bgra.type() != CV_16FC4) {
        throw ValueError(fmt::format("frame {}: the EXR picture given does not match the colour", n));
    } else {
        finite = options.finite ? *options.finite : cv::checkRange(colour);
    }
    const cv::Rect whole(0, 0, colour.cols, colour.rows);
    const cv::Rect part = options.shown.value_or(whole);
    if ((part & whole) != part || part.empty())
        throw ValueError(fmt::format("frame {}: the part its proxy shows lies outside the frame", n));
    // The part shown, copied only when it is not the whole frame (the proxy's rows want
    // pictures of their own).
    const cv::Mat shown_colour = part == whole ? colour : colour(part).clone();
    const cv::Mat shown_alpha = part == whole ? alpha : alpha(part).clone();
    cv::Mat proxy(shown_colour.size(), CV_8UC3);
    RowBands proxy_bands(options.helpers, options.helper_count);
    const fs::path proxy_file = place.run_dir / PROXY_DIR / proxy_file_name(n);
    proxy_bands.run(
        shown_colour.rows,
        [&shown_colour, &shown_alpha, &shown_as, &proxy](int from, int to) {
            proxy_rows(shown_colour, shown_alpha, shown_as, from, to, proxy);
        },
        [&proxy, proxy_file] { write_image(proxy_file, proxy, {cv::IMWRITE_JPEG_QUALITY, 90}); });
    // The frame's chunks are compressed on the library's pool, all of them at once where the
    // cores allow, so that the writes keep up with the frames. The pool is the process's
    // one, shared by every frame written at once: sized for a single frame's chunks, two
    // frames written side by side had their chunks wait in turn for the same few threads.
    const int chunks = (colour.rows + DWAB_LINES - 1) / DWAB_LINES;
    plate_codecs::use_exr_threads(std::clamp(chunks * std::max(1, options.writes_at_once), EXR_THREADS,
                                             std::max(EXR_THREADS, cpu_budget::usable_cores())));
    // The header says what the colour holds, for whoever reads the frame without the record,
    // and the plate's pixel aspect; it is complete in the frame's one write. The frames are
    // flushed to disk together when the run closes, before its record, not each on the
    // writer's way.
    const fs::path frame_file = place.run_dir / FRAMES_DIR / frame_file_name(place, n);
    // A frame that keeps a plate's NaN or infinite values is compressed losslessly: DWAB's
    // transform would write them as 0 and carry them into the rest of their block.
    const int compression = finite ? cv::IMWRITE_EXR_COMPRESSION_DWAB : cv::IMWRITE_EXR_COMPRESSION_ZIP;
    bool written = false;
    try {
        written = frame_io::write_exr_frame(frame_file, bgra,
                                            {.half = true, .compression = compression,
                                             .pixel_aspect = options.header.pixel_aspect,
                                             .text = {{std::string(ENCODING_ATTRIBUTE), options.transfer}},
                                             .colour = options.header.colour,
                                             .placement = options.header.placement,
                                             .durable = false});
    } catch (const std::exception& e) {
        throw RuzevuzidError("could not write " + frame_file.string() + ": " + e.what());
    }
    if (!written) throw RuzevuzidError("could not write " + frame_file.string());
    tsy::durable::start_writing(frame_file);
    // A frame's write holds as little beside the frame as it can.
    bgra.release();
    proxy_bands.wait();
}

Json delivery_block(const RunHandle& place, std::int64_t first, std::int64_t last, std::int64_t total) {
    Json out = Json::object();
    out["kind"] = shotdirs::cleanup_delivery_kind(place.kind);
    out["frames_dir"] = std::string(FRAMES_DIR);
    out["proxy_dir"] = std::string(PROXY_DIR);
    out["pattern"] = fmt::format("TSY_{}_layer_{}_v{:03d}_######.exr", place.kind, place.layer_id, place.version);
    out["first_frame"] = first;
    out["last_frame"] = last;
    out["frame_count"] = total;
    return out;
}

void flush_written(const RunHandle& place) {
    tsy::durable::flush_folders({place.run_dir / FRAMES_DIR, place.run_dir / PROXY_DIR});
}

void close_run(const RunHandle& place, const Json& manifest, std::int64_t total) {
    // A run whose folder was moved aside or replaced while it wrote is not closed as done:
    // its frames are in the folder it held, not where its path now leads.
    held_folder::check_in_place(place.run_dir);
    // The frames and their proxies are on disk, flushed together, before anything says the
    // run is done: the marker covers the proxies and the record the frames.
    tsy::durable::flush_folders({place.run_dir / FRAMES_DIR, place.run_dir / PROXY_DIR});
    Json done = Json::object();
    done["frames"] = total;
    atomic_io::write_text(place.run_dir / PROXY_DIR / DONE_MARKER, json::dumps(done) + "\n");
    json_state::write(place.run_dir / RECORD_FILE, manifest);
}

}  // namespace tsy::run_delivery
