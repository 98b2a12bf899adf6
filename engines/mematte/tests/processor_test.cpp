// The cpu processor: its checkpoint (round trip, missing, corrupt, out of range), the
// widths it takes from a load or from the checkpoint, and its configure conversions.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/mematte_registry.h"
#include "backend/base/tests/support.h"
#include "engines/mematte/checkpoint_values.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/mematte/solver.h"

namespace processor_test {

namespace fs = std::filesystem;
namespace mm = tsy::mematte;
using tsy::Json;

std::string failure(const fs::path& path) {
    try {
        mm::read_checkpoint(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

TEST(Checkpoint, RoundTripsAndRefusesWhatItCannotUse) {
    tsy::testing::TempDir tmp{"mematte-ckpt"};
    mm::Checkpoint c;
    c.solver.epsilon = 2e-6;
    c.solver.max_iterations = 77;
    c.solver.colour_weight = 0.2;
    c.erode_px = 5;
    const fs::path file = tmp / "a.pth";
    mm::write_checkpoint(file, c);
    EXPECT_EQ(mm::read_checkpoint(file), c);

    EXPECT_NE(failure(tmp / "gone.pth").find("the MEMatte checkpoint " + (tmp / "gone.pth").string() + " is missing"),
              std::string::npos);
    // What stands in its place without being a file is refused at once, never waited on.
    fs::create_directory(tmp / "folder.pth");
    ASSERT_EQ(::mkfifo((tmp / "fifo.pth").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero.pth");
    for (const char* name : {"folder.pth", "fifo.pth", "zero.pth"})
        EXPECT_NE(failure(tmp / name).find((tmp / name).string() + " is not a regular file"), std::string::npos)
            << failure(tmp / name);
    tsy::testing::write_file(tmp / "junk.pth", "not a checkpoint at all");
    EXPECT_NE(failure(tmp / "junk.pth").find("is not a readable checkpoint"), std::string::npos);
    c.solver.epsilon = -1.0;
    mm::write_checkpoint(tmp / "bad.pth", c);
    EXPECT_EQ(failure(tmp / "bad.pth"), "cpu engine: " + (tmp / "bad.pth").string() + ": solver.epsilon is out of range");
    for (const std::string& text : {failure(tmp / "gone.pth"), failure(tmp / "junk.pth")})
        EXPECT_EQ(text.rfind("cpu engine: ", 0), 0u) << text;
}

// The checkpoint's keys in the reader's order, and distinct values for them.
const std::vector<std::string> KEYS{"solver.epsilon",   "solver.max_iterations", "solver.tolerance",
                                    "solver.prior_weight", "warm_start.radius",  "warm_start.eps",
                                    "upsample.radius",  "upsample.eps",          "trimap.erode_px",
                                    "trimap.dilate_px", "colour.weight",         "colour.sigma",
                                    "solver.snap"};

std::vector<double> distinct_values(std::size_t n) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(0.125 * double(i + 1) + 1e-9 * double(i));
    return v;
}

// The entries up to the first that holds no value: all a reader of the file looks at.
std::vector<mm::CheckpointEntry> up_to_first_fault(const std::vector<mm::CheckpointEntry>& entries) {
    std::vector<mm::CheckpointEntry> out;
    for (const auto& e : entries) {
        out.push_back(e);
        if (e.kind != mm::CheckpointEntry::Kind::value) break;
    }
    return out;
}

std::size_t u16_at(const std::string& b, std::size_t i) {
    return std::size_t(static_cast<unsigned char>(b[i])) | std::size_t(static_cast<unsigned char>(b[i + 1])) << 8;
}
std::size_t u32_at(const std::string& b, std::size_t i) { return u16_at(b, i) | u16_at(b, i + 2) << 16; }

// Where the archive's entry `name` is described in its directory and where its data lie.
struct Place {
    std::size_t central = std::string::npos, data = 0, size = 0;
};
Place place_of(const std::string& bytes, const std::string& name) {
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 1)) {
        if (u16_at(bytes, at + 28) != name.size() || bytes.compare(at + 46, name.size(), name) != 0) continue;
        const std::size_t local = u32_at(bytes, at + 42);
        return {at, local + 30 + u16_at(bytes, local + 26) + u16_at(bytes, local + 28), u32_at(bytes, at + 24)};
    }
    return {};
}

// `from` changed to `to` in the entry's data; with `checked`, its checksum made good.
std::string edited(std::string bytes, const std::string& name, const std::string& from, const std::string& to,
                   bool checked = true) {
    const Place p = place_of(bytes, name);
    if (p.central == std::string::npos) return {};
    const std::size_t hit = bytes.find(from, p.data);
    if (hit == std::string::npos || hit + from.size() > p.data + p.size || from.size() != to.size()) return {};
    bytes.replace(hit, to.size(), to);
    if (!checked) return bytes;
    const unsigned long sum = ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + p.data), unsigned(p.size));
    for (int k = 0; k < 4; ++k) bytes[p.central + 16 + k] = static_cast<char>((sum >> (8 * k)) & 0xFF);
    return bytes;
}

// A plain archive of `entries` (name, data), each stored whole with its checksum.
std::string stored_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    std::string body, directory;
    for (const auto& [name, data] : entries) {
        const auto sum = static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), unsigned(data.size())));
        const auto at = static_cast<std::uint32_t>(body.size());
        le(body, 0x04034b50, 4), le(body, 20, 2), le(body, 0, 2), le(body, 0, 2), le(body, 0, 4);
        le(body, sum, 4), le(body, unsigned(data.size()), 4), le(body, unsigned(data.size()), 4);
        le(body, unsigned(name.size()), 2), le(body, 0, 2);
        body += name + data;
        le(directory, 0x02014b50, 4), le(directory, 20, 2), le(directory, 20, 2), le(directory, 0, 2);
        le(directory, 0, 2), le(directory, 0, 4), le(directory, sum, 4), le(directory, unsigned(data.size()), 4);
        le(directory, unsigned(data.size()), 4), le(directory, unsigned(name.size()), 2), le(directory, 0, 2);
        le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 4), le(directory, at, 4);
        directory += name;
    }
    std::string out = body + directory;
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, unsigned(entries.size()), 2);
    le(out, unsigned(entries.size()), 2), le(out, unsigned(directory.size()), 4), le(out, unsigned(body.size()), 4);
    le(out, 0, 2);
    return out;
}

// The small reader takes the archive the engine writes, with the tensor library's values
// for it, and leaves every file it does not take whole to that library: a stale checksum,
// a file cut short, a tensor it does not know the form of.
TEST(Checkpoint, ThePlainReaderGivesTheTensorLibrarysValuesOrLeavesTheFileToIt) {
    const std::vector<double> values = distinct_values(KEYS.size());
    const std::string written = mm::library_checkpoint_bytes(KEYS, values);
    std::vector<std::string> fewer = KEYS;
    fewer.erase(fewer.begin() + 4);
    const std::string lacking = mm::library_checkpoint_bytes(fewer, distinct_values(fewer.size()));
    // The first tensor's value changed, its checksum left as it was.
    const Place first = place_of(written, "archive/data/0");
    ASSERT_EQ(first.size, 8u);
    const std::string stale = edited(written, "archive/data/0", written.substr(first.data, 1),
                                     std::string(1, static_cast<char>(written[first.data] ^ 1)), false);
    ASSERT_FALSE(stale.empty());
    const std::string needs_grad = edited(written, "archive/data.pkl", "\x89" "ccollections", "\x88" "ccollections");
    ASSERT_FALSE(needs_grad.empty());
    // Tuples nested two million deep: taken apart by recursion, they would end the host.
    const std::string nested = stored_archive(
        {{"archive/version", "3"}, {"archive/data.pkl", "\x80\x02)" + std::string(2'000'000, '\x85') + "."}});
    struct Case {
        const char* name;
        std::string bytes;
        bool taken;
    };
    const Case cases[] = {
        {"as the engine writes it", written, true},
        {"an entry lacking", lacking, true},
        {"a value whose checksum is stale", stale, false},
        {"cut short", written.substr(0, written.size() - 9), false},
        {"a tensor that asks for gradients", needs_grad, false},
        {"a pickle nested two million deep", nested, false},
        {"no archive", "not a checkpoint at all", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<mm::CheckpointValues> plain = mm::plain_checkpoint_values(c.bytes, KEYS);
        ASSERT_EQ(plain.has_value(), c.taken);
        if (!plain) continue;
        const mm::CheckpointValues library = mm::library_checkpoint_values(c.bytes, KEYS);
        EXPECT_EQ(plain->unreadable, library.unreadable);
        EXPECT_EQ(plain->dictionary, library.dictionary);
        EXPECT_EQ(up_to_first_fault(plain->entries), up_to_first_fault(library.entries));
    }
    const std::optional<mm::CheckpointValues> plain = mm::plain_checkpoint_values(written, KEYS);
    ASSERT_TRUE(plain);
    for (std::size_t i = 0; i < KEYS.size(); ++i) EXPECT_EQ(plain->entries[i].value, values[i]) << KEYS[i];
    EXPECT_EQ(plain->entries.size(), KEYS.size());
    // A file left to the library is read as before.
    tsy::testing::TempDir tmp{"mematte-ckpt-library"};
    mm::Checkpoint c;
    c.solver.max_iterations = 31;
    mm::write_checkpoint(tmp / "a.pth", c);
    const std::string grad = edited(tsy::testing::read_file(tmp / "a.pth"), "archive/data.pkl", "\x89" "ccollections",
                                    "\x88" "ccollections");
    ASSERT_FALSE(grad.empty());
    ASSERT_FALSE(mm::plain_checkpoint_values(grad, KEYS));
    tsy::testing::write_file(tmp / "grad.pth", grad);
    EXPECT_EQ(mm::read_checkpoint(tmp / "grad.pth"), c);
}

TEST(Processor, ReadsItsSettingsFromTheModelsFolder) {
    tsy::testing::TempDir tmp{"mematte-proc"};
    const fs::path folder = mm::write_model_folder(tmp.path());
    // The inventory's place in a models folder, where the listing looks for it too.
    EXPECT_EQ(folder, tmp / "mematte");
    mm::Checkpoint own;
    own.erode_px = 3;
    own.dilate_px = 4;
    mm::write_checkpoint(folder / "MEMatte_ViTS_Real.pth", own);

    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", tmp.path().string()}};
    // Built ahead without widths: the checkpoint's own.
    mm::CpuProcessor ahead(mm::ProcessorOptions{.device = "cpu", .model_variant = "ViTS"});
    std::vector<std::pair<std::string, std::optional<double>>> reports;
    ahead.build_status = [&](const std::string& m, std::optional<double> share) { reports.emplace_back(m, share); };
    ahead.prebuild();
    EXPECT_TRUE(ahead.built());
    EXPECT_EQ(ahead.trimap_erode_px(), 3);
    EXPECT_EQ(ahead.trimap_dilate_px(), 4);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back().second, 1.0);
    // A load's widths win, and configure changes only what it is given.
    mm::CpuProcessor loaded(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real", .trimap_erode_px = 9,
                                                 .trimap_dilate_px = 8});
    loaded.ensure_loaded();
    EXPECT_EQ(loaded.trimap_erode_px(), 9);
    loaded.configure(Json("12"), std::nullopt, Json(2.9));
    EXPECT_EQ(loaded.trimap_erode_px(), 12);
    EXPECT_EQ(loaded.trimap_dilate_px(), 8);
    EXPECT_EQ(loaded.max_internal_size(), 2);
    loaded.configure(Json(nullptr), Json(nullptr), Json(nullptr));
    EXPECT_EQ(loaded.trimap_erode_px(), 12);
    EXPECT_THROW(loaded.configure(Json("wide"), std::nullopt, std::nullopt), tsy::ValueError);
    EXPECT_THROW(loaded.configure(Json(true), std::nullopt, std::nullopt), tsy::TypeError);
    EXPECT_THROW(loaded.configure(std::nullopt, Json(-1), std::nullopt), tsy::ValueError);
    // The trimap follows the widths.
    cv::Mat mask = cv::Mat::zeros(40, 40, CV_8UC1);
    mask(cv::Rect(10, 10, 20, 20)).setTo(255);
    loaded.configure(Json(2), Json(3), std::nullopt);
    const cv::Mat t = loaded.trimap_for(mask);
    EXPECT_EQ(t.at<uchar>(20, 20), tsy::mematte_trimap::FOREGROUND);
    EXPECT_EQ(t.at<uchar>(20, 11), tsy::mematte_trimap::UNKNOWN);
    EXPECT_EQ(t.at<uchar>(20, 7), tsy::mematte_trimap::UNKNOWN);
    EXPECT_EQ(t.at<uchar>(20, 5), tsy::mematte_trimap::BACKGROUND);
    // Inference needs the settings read; after unload it refuses.
    const cv::Mat frame(40, 40, CV_8UC3, cv::Scalar(10, 200, 30));
    EXPECT_EQ(loaded.infer_single(frame, t, std::nullopt).size(), frame.size());
    loaded.unload();
    EXPECT_THROW(loaded.infer_single(frame, t, std::nullopt), std::runtime_error);
}

TEST(Processor, TheFaultMarkerStopsInferenceLikeAFullCard) {
    tsy::testing::TempDir tmp{"mematte-oom"};
    const fs::path folder = mm::write_model_folder(tmp.path());
    tsy::testing::write_file(folder / std::string(mm::OOM_MARKER), "2\n");
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", tmp.path().string()}};
    mm::CpuProcessor p(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    p.ensure_loaded();
    const cv::Mat frame(16, 16, CV_8UC3, cv::Scalar(0, 0, 0));
    const cv::Mat trimap(16, 16, CV_8UC1, cv::Scalar(0));
    p.infer_single(frame, trimap, std::nullopt);
    p.infer_single(frame, trimap, std::nullopt);
    try {
        p.infer_single(frame, trimap, std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA out of memory.", 0), 0u) << e.what();
    }
}

// A figure 28 px wide under the default trimap widths keeps a definite core, so its matte
// reaches 1 there instead of stopping at one half.
TEST(Processor, ASmallFiguresMatteHasACore) {
    tsy::testing::TempDir tmp{"mematte-small"};
    mm::write_model_folder(tmp.path());
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", tmp.path().string()}};
    mm::CpuProcessor p(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    p.ensure_loaded();
    cv::Mat frame(120, 120, CV_8UC3, cv::Scalar(40, 170, 60));
    cv::Mat mask = cv::Mat::zeros(120, 120, CV_8UC1);
    cv::ellipse(mask, {60, 60}, {14, 40}, 0, 0, 360, 255, cv::FILLED);
    frame.setTo(cv::Scalar(30, 40, 220), mask);
    const cv::Mat alpha = p.infer_single(frame, p.trimap_for(mask), std::nullopt);
    double peak = 0.0;
    cv::minMaxLoc(alpha, nullptr, &peak);
    EXPECT_GT(peak, 0.99);
    EXPECT_GT(alpha.at<float>(60, 60), 0.99);
}

// What a run carries from frame to frame: the first frame's alpha as solved; the next
// pulled halfway to the one before where the plate is unchanged, left as solved where it
// changed; a frame of another size, or widths of a job's own, start anew.
TEST(Processor, ARunPullsWhatStayedStillTowardTheFrameBefore) {
    tsy::testing::TempDir tmp{"mematte-carry"};
    mm::write_model_folder(tmp.path());
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", tmp.path().string()}};
    mm::CpuProcessor p(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    p.ensure_loaded();
    cv::Mat frame(40, 60, CV_8UC3, cv::Scalar(40, 170, 60));
    const cv::Mat first(40, 60, CV_32F, cv::Scalar(0.2)), second(40, 60, CV_32F, cv::Scalar(0.6));
    mm::Carried carried;
    EXPECT_EQ(cv::norm(p.carry(frame, cv::Mat(), first, carried), first, cv::NORM_INF), 0.0);
    // The left half of the plate changes, the right half stays.
    cv::Mat next = frame.clone();
    next.colRange(0, 30).setTo(cv::Scalar(200, 20, 90));
    const cv::Mat held = p.carry(next, cv::Mat(), second, carried);
    EXPECT_NEAR(held.at<float>(20, 10), 0.6f, 1e-6);
    EXPECT_NEAR(held.at<float>(20, 50), 0.4f, 1e-6);
    // Held again, toward what was delivered.
    EXPECT_NEAR(p.carry(next, cv::Mat(), second, carried).at<float>(20, 50), 0.5f, 1e-6);
    const cv::Mat small(20, 30, CV_32F, cv::Scalar(0.9));
    EXPECT_EQ(cv::norm(p.carry(frame(cv::Rect(0, 0, 30, 20)), cv::Mat(), small, carried), small, cv::NORM_INF), 0.0);
    p.configure(Json(12), Json(9), std::nullopt);
    EXPECT_EQ(cv::norm(p.carry(frame(cv::Rect(0, 0, 30, 20)), cv::Mat(), small * 0.5, carried), small * 0.5, cv::NORM_INF), 0.0);
    EXPECT_TRUE(carried.alpha.empty());
}

// On a cut of a 4K plate over bricks: an edge motion-blurred over 120 px (as a thrown
// object's is there) is matted over its spread, where the solve's band alone cut it to a
// step; a sharp edge of the same object stays sharp, and a fence's 8 px wires keep their
// holes clear. Neither they nor a veil whose density runs on across the cut widen the band.
TEST(Processor, OnALargePlateAMotionBlurredEdgeIsMattedOverItsSpreadAndSharpOnesAndWiresAreKept) {
    tsy::testing::TempDir tmp{"mematte-soft-edge"};
    mm::write_model_folder(tmp.path());
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", tmp.path().string()}};
    mm::CpuProcessor p(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    p.ensure_loaded();
    enum class Kind { BLURRED, SHARP, WIRES, VEIL };
    struct Case {
        const char* what;
        Kind kind;
        bool widened;
        double within;  // mean |matte - truth| over the edge's spread, at most (0: not bounded here)
    };
    const Case cases[] = {
        {"an edge blurred over 120 px", Kind::BLURRED, true, 0.06},
        {"a sharp edge", Kind::SHARP, false, 0.01},
        {"a fence's wires", Kind::WIRES, false, 0.01},
        {"a veil's density running on across the cut", Kind::VEIL, false, 0.0},
    };
    const cv::Size size(360, 240);
    const auto truth_at = [](Kind kind, int x) {
        switch (kind) {
            case Kind::BLURRED: return std::clamp((x - 180) / 120.0 + 0.5, 0.0, 1.0);
            case Kind::SHARP: return x >= 180 ? 1.0 : 0.0;
            case Kind::WIRES: return x % 40 < 8 ? 1.0 : 0.0;
            case Kind::VEIL: return 0.5 + (x - 180) / 720.0;
        }
        return 0.0;
    };
    for (const Case& c : cases) {
        cv::Mat frame(size, CV_8UC3), truth(size, CV_32F);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const int course = y / 16, shifted = x + (course % 2) * 18, brick = shifted / 36;
                const bool mortar = y % 16 < 2 || shifted % 36 < 2;
                const double tone = 0.45 + 0.1 * ((brick * 7 + course * 3) % 5) / 4.0;
                const cv::Vec3d behind = mortar ? cv::Vec3d(0.55, 0.56, 0.58) : cv::Vec3d(0.25, 0.3, tone);
                const double t = 0.04 * std::sin(x / 9.0) * std::sin(y / 7.0);
                const cv::Vec3d object = c.kind == Kind::VEIL ? cv::Vec3d(0.9, 0.92, 0.93) : cv::Vec3d(0.9 + t, 0.6 - t, 0.1);
                const double a = truth_at(c.kind, x);
                const cv::Vec3d v = object * a + behind * (1.0 - a);
                frame.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<std::uint8_t>(255 * v[0]),
                                                      cv::saturate_cast<std::uint8_t>(255 * v[1]),
                                                      cv::saturate_cast<std::uint8_t>(255 * v[2]));
                truth.at<float>(y, x) = static_cast<float>(a);
            }
        const cv::Mat mask = truth > 0.5f;
        double widest = 0;
        const cv::Mat zone = mm::soft_edge(mm::frame_to_float(frame), mask, 20, 2160).zone;
        if (!zone.empty()) cv::minMaxLoc(zone, nullptr, &widest);
        if (c.widened) {
            EXPECT_GT(widest, 0.9) << c.what;
        } else {
            EXPECT_LT(widest, 0.1) << c.what;
        }
        const cv::Mat alpha = p.run_object({frame}, {mask}, "cut", std::make_pair(3840, 2160)).at(0);
        ASSERT_EQ(alpha.size(), size) << c.what;
        // Over the edge's spread, away from the cut's top and bottom, where the plate goes on.
        const cv::Rect spread(100, 60, 160, 120);
        if (c.within > 0) {
            EXPECT_LE(cv::mean(cv::abs(alpha(spread) - truth(spread)))[0], c.within) << c.what;
        }
    }
}

// The gradient error of a matte against its truth, summed over `judged`, with the first
// derivatives of a Gaussian of 1.4 px, as the alpha matting benchmarks take it.
double gradient_error(const cv::Mat& alpha, const cv::Mat& truth, const cv::Rect& judged) {
    constexpr double SIGMA = 1.4;
    const int r = static_cast<int>(std::ceil(3 * SIGMA));
    cv::Mat g(1, 2 * r + 1, CV_32F), d(1, 2 * r + 1, CV_32F);
    double sum = 0, dsum = 0;
    for (int i = -r; i <= r; ++i) {
        const double v = std::exp(-i * i / (2 * SIGMA * SIGMA));
        g.at<float>(i + r) = static_cast<float>(v);
        d.at<float>(i + r) = static_cast<float>(-i * v);
        sum += v;
        dsum += i * i * v;
    }
    g /= sum;
    d /= dsum;
    const auto magnitude = [&](const cv::Mat& a) {
        cv::Mat gx, gy, m;
        cv::sepFilter2D(a, gx, CV_32F, d, g.t(), cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        cv::sepFilter2D(a, gy, CV_32F, g, d.t(), cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        cv::magnitude(gx, gy, m);
        return m;
    };
    const double e = cv::norm(magnitude(alpha)(judged), magnitude(truth)(judged), cv::NORM_L2);
    return e * e;
}

// On a cut of a 4K plate, a translucent sheet (density 0.75) hangs over bricks, its own
// edge soft over a few pixels, its mask grown 6 px past it as a tracker's may be. The
// picture shows the edge plainly, and the solve is let in there; solved at the plate's
// size alone it drew the edge steeper than it is and followed the bricks behind it, at
// 1.5-1.6 times the gradient error of the better of a blur of the mask and its guided
// filter. Judged as the matte benchmark judges it: within 1.1 times that (the blur of
// 1 px per 320 of the plate's width), along the side of the sheet and along its foot.
TEST(Processor, OnALargePlateASheetsSoftEdgeUnderAGrownMaskIsMattedAsSoftAsItIs) {
    tsy::testing::TempDir tmp{"mematte-sheet-edge"};
    mm::write_model_folder(tmp.path());
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", tmp.path().string()}};
    mm::CpuProcessor p(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    p.ensure_loaded();
    constexpr double DENSITY = 0.75, SOFT = 4.5, EDGE = 100.0;
    constexpr int GROWN = 6;
    const cv::Size size(240, 200);
    const auto linear = [](double v) { return std::pow(v / 255.0, 2.2); };
    for (const bool along_the_foot : {false, true}) {
        const char* what = along_the_foot ? "the sheet's foot" : "the sheet's side";
        cv::Mat frame(size, CV_8UC3), truth(size, CV_32F);
        cv::RNG grain(5);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                // `u` runs across the edge into the sheet, `v` along it.
                const int u = along_the_foot ? size.height - 1 - y : x, v = along_the_foot ? x : y;
                const double a = DENSITY * 0.5 * std::erfc(-(u - EDGE) / (SOFT * std::sqrt(2.0)));
                // Bricks of 200 x 90 px with 11 px of mortar, each course half a brick on.
                const int course = v / 90, along = u + (course % 2) * 100;
                const bool mortar = v % 90 < 11 || along % 200 < 11;
                const double red = 110 + 15 * ((along / 200 * 7 + course * 3) % 5);
                const cv::Vec3d behind = mortar ? cv::Vec3d(150, 165, 175) : cv::Vec3d(red * 0.35, red * 0.45, red);
                const cv::Vec3d muslin(226, 232, 236);
                cv::Vec3b& px = frame.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c) {
                    const double mixed = linear(muslin[c]) * a + linear(behind[c]) * (1.0 - a);
                    px[c] = cv::saturate_cast<std::uint8_t>(255.0 * std::pow(mixed, 1 / 2.2) + grain.gaussian(1.2));
                }
                truth.at<float>(y, x) = static_cast<float>(a);
            }
        cv::Mat mask;
        cv::dilate(truth > 0.5f, mask,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * GROWN + 1, 2 * GROWN + 1)));
        const cv::Mat alpha = p.run_object({frame}, {mask}, "cut", std::make_pair(2160, 3840)).at(0);
        ASSERT_EQ(alpha.size(), size) << what;
        cv::Mat hard, blurred;
        mask.convertTo(hard, CV_32F, 1.0 / 255.0);
        cv::GaussianBlur(hard, blurred, cv::Size(), 12.0, 12.0, cv::BORDER_REPLICATE);
        cv::Mat guided = mm::guided_filter(mm::frame_to_float(frame), hard, 4, 1e-3);
        cv::min(cv::max(guided, 0.0), 1.0, guided);
        // Across the edge, away from the cut's own ends along it.
        const cv::Rect judged = along_the_foot ? cv::Rect(30, 40, 180, 120) : cv::Rect(40, 30, 120, 140);
        const double engine = gradient_error(alpha, truth, judged);
        const double better =
            std::min(gradient_error(blurred, truth, judged), gradient_error(guided, truth, judged));
        EXPECT_LE(engine, 1.1 * better) << what << ": the matte " << engine << ", the better filter " << better;
    }
}

TEST(Processor, WithoutAModelsFolderTheBuildFails) {
    tsy::testing::ScopedEnv env{{"TESSALY_MODELS_PATH", ""}};
    mm::CpuProcessor p(mm::ProcessorOptions{.device = "cpu", .model_variant = "vits_real"});
    EXPECT_THROW(p.ensure_loaded(), std::runtime_error);
    EXPECT_EQ(mm::cpu_package_info().runs_on_cpu, true);
}

}  // namespace processor_test
