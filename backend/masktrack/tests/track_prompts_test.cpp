// The run-state-free pieces of a track's prompts: one file or two, the staging of a prompt
// mask, and a keyframe's pins and rectangle in pixels.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/track_prompts.h"

namespace track_prompts_test {

namespace fs = std::filesystem;
using namespace tsy;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;
namespace d = tsy::masktrack::detail;

TEST(SameDiskPath, LinksAreFollowedMissingPartsKeptAndCaseCounts) {
    TempDir tmp{"tsy-masktrack-same"};
    write_file(tmp / "a.png", "a");
    fs::create_symlink(tmp / "a.png", tmp / "link.png");
    // The folder has to be real so that the detour "sub/.." can be followed on disk.
    fs::create_directories(tmp / "sub");
    struct Case {
        const char* name;
        fs::path left, right;
        bool same;
    };
    // Links and detours lead to the file they mean, so different texts can be the same path. Where
    // nothing exists the text itself decides, which is why the two missing paths are equal.
    const Case cases[] = {
        {"a path and a link to it", tmp / "a.png", tmp / "link.png", true},
        {"a detour through a folder", tmp / "sub" / ".." / "a.png", tmp / "a.png", true},
        {"two missing paths of one text", tmp / "gone" / "x.png", tmp / "gone" / "x.png", true},
        {"letter case tells files apart here", tmp / "a.png", tmp / "A.png", false},
        {"two files", tmp / "a.png", tmp / "sub" / "a.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(d::same_disk_path(c.left, c.right), c.same) << c.name;
    // A relative path is read against the working folder.
    const fs::path here = fs::current_path();
    // The working folder belongs to the whole process, so it is put back below. The check between
    // is an EXPECT, not an ASSERT, so that a mismatch still reaches that line.
    fs::current_path(tmp.path());
    EXPECT_TRUE(d::same_disk_path("a.png", tmp / "link.png"));
    fs::current_path(here);
}

// A small PNG mask whose bytes tell it from the others: `name` is drawn into it.
std::string png_named(const std::string& name) {
    // One character goes into one pixel, counted through the rows: 4 x 8 gives 32 pixels, hence
    // the bound of 32. "server" fills the first six pixels of the top row. PNG loses nothing, so
    // names that differ within 32 characters give different files.
    cv::Mat mask = cv::Mat::zeros(4, 8, CV_8U);
    for (std::size_t i = 0; i < name.size() && i < 32; ++i) mask.at<std::uint8_t>(static_cast<int>(i)) = name[i];
    std::vector<std::uint8_t> bytes;
    cv::imencode(".png", mask, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The local and server prompt folders of one run, and what stands in them.
struct Stage {
    fs::path local_dir, server_dir, local, server;
};

TEST(PromptMaskCurrency, ALocalFileWinsElseTheServerFileIsStagedWithoutWritingThroughALink) {
    TempDir tmp{"tsy-masktrack-currency"};
    logging::LogCapture logs;
    enum Local { NONE, FILE, LINK_TO_OTHER, LINK_TO_SERVER, DANGLING };
    struct Case {
        const char* name;
        Local local;
        bool server_file;
        bool server_link;
        bool current;
        const char* local_content;  // what the local path reads afterwards; none: nothing there
    };
    // A regular local file wins without a look at the server's content. Otherwise a regular server
    // file is copied to the local path, replacing a link that stands there, unless that link
    // already leads to the server file. With no server file a local link does not count, but it is
    // left standing, so the path still reads "other".
    const Case cases[] = {
        {"a local file even when the server differs", FILE, true, false, true, "local"},
        {"a local file without a server file", FILE, false, false, true, "local"},
        {"only the server file: staged", NONE, true, false, true, "server"},
        {"a local link with a server file: replaced", LINK_TO_OTHER, true, false, true, "server"},
        {"a local link without a server file", LINK_TO_OTHER, false, false, false, "other"},
        {"a dangling local link with a server file", DANGLING, true, false, true, "server"},
        {"a local link to the server file: nothing copied", LINK_TO_SERVER, true, false, true, "server"},
        {"a server link counts as missing", NONE, false, true, false, nullptr},
        {"both missing", NONE, false, false, false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A numbered folder for each case, so nothing left by one can satisfy the next.
        const fs::path root = tmp / std::to_string(++n);
        Stage s{root / "local" / "prompts", root / "server" / "prompts", {}, {}};
        s.local = s.local_dir / "layer_1_obj_1.0001.png";
        s.server = s.server_dir / "layer_1_obj_1.0001.png";
        // The server folder is made for every case, the local one only when something is put in
        // it. That lets the check below see whether the function made a local folder with nothing
        // to stage.
        fs::create_directories(s.server_dir);
        const fs::path other = root / "other.png";
        write_file(other, png_named("other"));
        if (c.server_file) write_file(s.server, png_named("server"));
        if (c.server_link) fs::create_symlink(other, s.server);
        if (c.local != NONE) fs::create_directories(s.local_dir);
        if (c.local == FILE) write_file(s.local, png_named("local"));
        if (c.local == LINK_TO_OTHER) fs::create_symlink(other, s.local);
        if (c.local == LINK_TO_SERVER) fs::create_symlink(s.server, s.local);
        if (c.local == DANGLING) fs::create_symlink(root / "nowhere.png", s.local);
        if (c.server_file) {
            ::chmod(s.server.c_str(), 0640);
            // Together with the mode 0640 set above, this gives the server file a time and
            // permissions a fresh copy would not have by itself, so the checks can tell which of
            // the two are carried over.
            fs::last_write_time(s.server, fs::file_time_type(std::chrono::seconds(1'600'000'000)));
        }

        EXPECT_EQ(d::ensure_current_prompt_mask(s.local, s.server), c.current) << c.name;
        EXPECT_EQ(read_file(other), png_named("other")) << c.name << ": nothing is written through a link";
        if (c.local_content) {
            EXPECT_EQ(read_file(s.local), png_named(c.local_content)) << c.name;
        } else {
            // symlink_status looks at the link itself; plain exists() would follow a dangling link
            // and report nothing there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(s.local))) << c.name;
            EXPECT_FALSE(fs::exists(s.local_dir)) << c.name << ": no folder is made for nothing";
        }
        // Picks the cases in which a copy was made; the link to the server file rightly stays a
        // link. The null content is replaced by "" first, as a string_view must not be built from
        // a null pointer.
        if (std::string_view(c.local_content ? c.local_content : "") == "server" && c.local != LINK_TO_SERVER) {
            EXPECT_FALSE(fs::is_symlink(s.local)) << c.name;
            // The copy takes the modes the umask gives, never the server file's.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            // The umask can be read only by setting it, so it was set to 0 and put back at once.
            // With a umask of 022 the copy must have 0666 & ~022 = 0644, not the server file's
            // 0640.
            EXPECT_EQ(fs::status(s.local).permissions() & fs::perms::all, fs::perms(0666 & ~mask)) << c.name;
            // Unlike the permissions, the server file's time is carried over to the copy.
            EXPECT_EQ(fs::last_write_time(s.local), fs::last_write_time(s.server)) << c.name;
            std::size_t entries = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.local_dir)) ++entries;
            EXPECT_EQ(entries, 1u) << c.name << ": no temporary file stays";
        }
    }
    // A missing mask or an ignored link is an ordinary answer, so none of the nine cases may warn.
    EXPECT_TRUE(logs.messages("backend.masktrack", logging::Level::warning).empty());
}

TEST(PromptMaskCurrency, AFolderThatCannotBeMadeGivesTheWarningAndFalse) {
    TempDir tmp{"tsy-masktrack-currency-fail"};
    logging::LogCapture logs;
    write_file(tmp / "server.png", png_named("server"));
    write_file(tmp / "blocked", "a file where the local folder should be");
    // The path runs through the regular file "blocked", so the folder for the mask cannot be
    // created. The failure has to come back as false with one warning, not as an exception.
    const fs::path local = tmp / "blocked" / "prompts" / "m.png";
    EXPECT_FALSE(d::ensure_current_prompt_mask(local, tmp / "server.png"));
    const auto warnings = logs.messages("backend.masktrack", logging::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests the start of the text only; the system's reason after the colon
    // is left open.
    EXPECT_EQ(warnings[0].rfind("prompt stage failed " + (tmp / "server.png").string() + " -> " + local.string() + ": ", 0), 0u)
        << warnings[0];
}

// A prompt mask that is there but does not read as an image (a file cut short or
// overwritten) is no mask: it is put out of the way and named, and the server file, when
// whole, is staged in its place.
TEST(PromptMaskCurrency, ADamagedFileCountsAsMissingAndIsNamed) {
    TempDir tmp{"tsy-masktrack-damaged"};
    logging::LogCapture logs;
    const std::string whole = png_named("whole");
    // The first half of the file still begins like a PNG, so a look at the first bytes would not
    // be enough to call it damaged.
    const std::string cut = whole.substr(0, whole.size() / 2);
    fs::create_directories(tmp / "folder.png");
    write_file(tmp / "whole.png", whole);
    fs::create_symlink(tmp / "whole.png", tmp / "link.png");
    struct Readable {
        const char* name;
        std::optional<std::string> bytes;  // none: the path is made by the block above
        fs::path path;
        bool usable;
    };
    // Usable means a regular file that decodes as an image. The link is refused although its
    // target is whole, in line with the rule that prompt masks are not taken through links.
    const Readable readable[] = {
        {"a whole PNG", whole, tmp / "a.png", true},
        {"a PNG cut short", cut, tmp / "b.png", false},
        {"garbage", std::string("not a picture"), tmp / "c.png", false},
        {"an empty file", std::string(), tmp / "d.png", false},
        {"a link to a whole PNG", std::nullopt, tmp / "link.png", false},
        {"a folder", std::nullopt, tmp / "folder.png", false},
        {"nothing there", std::nullopt, tmp / "none.png", false},
    };
    for (const auto& c : readable) {
        if (c.bytes) write_file(c.path, *c.bytes);
        EXPECT_EQ(d::usable_prompt_mask(c.path), c.usable) << c.name;
    }

    struct Case {
        const char* name;
        std::optional<std::string> local, server;
        bool current;
        std::vector<const char*> damaged;  // "local", "server"
    };
    // A damaged file is treated as if it were not there, so the outcome depends on what is left: a
    // whole server file still gives a current mask, anything else gives false.
    const Case cases[] = {
        {"a damaged local copy, a whole server file: staged", cut, whole, true, {"local"}},
        {"a damaged local copy alone", std::string("junk"), std::nullopt, false, {"local"}},
        {"a damaged server file alone", std::nullopt, std::string(), false, {"server"}},
        {"both damaged", cut, cut, false, {"local", "server"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path root = tmp / std::to_string(++n);
        const Stage s{root / "local", root / "server", root / "local" / "m.png", root / "server" / "m.png"};
        if (c.local) write_file(s.local, *c.local);
        if (c.server) write_file(s.server, *c.server);
        std::vector<fs::path> damaged;
        // The optional third argument collects the paths found damaged, the local one before the
        // server one.
        EXPECT_EQ(d::ensure_current_prompt_mask(s.local, s.server, &damaged), c.current) << c.name;
        std::vector<fs::path> expected;
        for (const char* which : c.damaged) expected.push_back(std::string_view(which) == "local" ? s.local : s.server);
        EXPECT_EQ(damaged, expected) << c.name;
        for (const fs::path& gone : expected) {
            // After a successful staging the damaged local path exists again, now holding the
            // server's copy; its content is checked below.
            if (c.current && gone == s.local) continue;  // a whole copy took its place
            EXPECT_FALSE(fs::exists(gone)) << c.name << ": " << gone;
        }
        if (c.current) {
            EXPECT_EQ(read_file(s.local), whole) << c.name;
        }
    }
    // One warning for each damaged file: 1 + 1 + 1 + 2 from the four cases. The capture also
    // covers the readable table above, so usable_prompt_mask itself must not warn about the files
    // it turns down.
    EXPECT_EQ(logs.messages("backend.masktrack", logging::Level::warning).size(), 5u);
}

TEST(PixelPrompts, PinsAreTruncatedAndTheBoxRoundedHalfToEven) {
    struct Case {
        int width;
        double x;
        std::int64_t pin, edge;
    };
    // 0.5 of 999 is 499.5: a pin takes 499, a box edge the even 500; of 997, 498.5 gives 498.
    const Case cases[] = {{999, 0.5, 499, 500}, {997, 0.5, 498, 498}, {1000, 0.25, 250, 250}, {10, 0.99, 9, 10}};
    // The last case shows why the two roundings differ: 0.99 of 10 is 9.9, where the pin stays on
    // pixel 9, the last one, while the box edge becomes 10, the full width.
    for (const auto& c : cases) {
        promptbench::PromptBlock p;
        p.points = {{c.x, c.x}};
        p.labels = {1};
        const auto pins = d::pixel_pins(p, cv::Size(c.width, c.width));
        EXPECT_EQ(pins.points, Json::array({Json::array({c.pin, c.pin})})) << c.width;
        EXPECT_EQ(d::pixel_box({c.x, c.x, c.x, c.x}, cv::Size(c.width, c.width)),
                  (std::vector<std::int64_t>(4, c.edge)))
            << c.width;
    }

    // Three points and two labels: two pins, each with its own level.
    promptbench::PromptBlock p;
    // The third point has no label and is dropped. The others scale x by the width 200 and y by
    // the height 100: (0.1, 0.2) gives (20, 20) and (0.5, 0.5) gives (100, 50).
    p.points = {{0.1, 0.2}, {0.5, 0.5}, {0.9, 0.9}};
    p.labels = {1, 0};
    // One level for two pins: the second takes whatever level_of(1) answers for a pin without an
    // entry.
    p.point_levels = {std::string("detail")};
    const auto pins = d::pixel_pins(p, cv::Size(200, 100));
    EXPECT_EQ(pins.points, Json::parse("[[20, 20], [100, 50]]"));
    EXPECT_EQ(pins.labels, Json::parse("[1, 0]"));
    EXPECT_EQ(pins.levels, Json::array({"detail", p.level_of(1)}));

    // Input of the wrong length is an error, not a skipped pin: a point with one coordinate raises
    // IndexError, a box with three numbers ValueError.
    p.points = {{0.1}};
    p.labels = {1};
    EXPECT_THROW(d::pixel_pins(p, cv::Size(10, 10)), IndexError);
    EXPECT_THROW(d::pixel_box({0.1, 0.2, 0.3}, cv::Size(10, 10)), ValueError);
}

TEST(PixelPrompts, TheSearchBoxComesBackInFractionsOnlyWithFourNumbers) {
    const cv::Size size(200, 100);
    // x values are divided by the width and y values by the height: 20/200, 10/100, 100/200 and
    // 50/100.
    EXPECT_EQ(d::search_box_fractions(Json{{"search_box", {20, 10, 100, 50}}}, size),
              (std::vector<double>{0.1, 0.1, 0.5, 0.5}));
    // Too few or too many numbers, a null box, a missing key and a null answer all give no value,
    // and none of them may throw.
    for (const Json& answer : {Json{{"search_box", {1, 2, 3}}}, Json{{"search_box", {1, 2, 3, 4, 5}}},
                               Json{{"search_box", nullptr}}, Json::object(), Json(nullptr)})
        EXPECT_FALSE(d::search_box_fractions(answer, size)) << answer.dump();
}

TEST(FrameImageSize, ReadFromThePngHeaderElseDecoded) {
    TempDir tmp{"tsy-masktrack-size"};
    // cv::Mat takes rows first and cv::Size width first, so 30 rows of 50 pixels are expected back
    // as Size(50, 30).
    cv::imwrite((tmp / "f.png").string(), cv::Mat::zeros(30, 50, CV_8UC3));
    cv::imwrite((tmp / "f.jpg").string(), cv::Mat::zeros(12, 34, CV_8UC3));
    EXPECT_EQ(d::frame_image_size(tmp / "f.png"), cv::Size(50, 30));
    EXPECT_EQ(d::frame_image_size(tmp / "f.jpg"), cv::Size(34, 12));
    // Only the header is read: a PNG whose pixels are cut off still tells its size.
    const std::string bytes = read_file(tmp / "f.png");
    // 33 bytes are the 8-byte PNG signature and the whole IHDR chunk: 4 for its length, 4 for its
    // type, 13 of data and 4 of checksum. No pixel data is left, so a full decode could not give
    // the size.
    write_file(tmp / "cut.png", bytes.substr(0, 33));
    EXPECT_EQ(d::frame_image_size(tmp / "cut.png"), cv::Size(50, 30));
    write_file(tmp / "bad.jpg", "not an image");
    try {
        // An unreadable image must raise an error that names the file, instead of coming back as
        // an empty size.
        d::frame_image_size(tmp / "bad.jpg");
        ADD_FAILURE() << "no failure";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.jpg"), std::string::npos) << e.what();
    }
}

}  // namespace track_prompts_test
