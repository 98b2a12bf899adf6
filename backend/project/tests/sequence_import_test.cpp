/*
 * Runs real imports of image folders in temporary directories and reads back what they leave on
 * disk. Tests typically write source stills, import them into a new or existing project, then
 * check the clip block of the project file and the masters, proxies and copied originals under
 * `source`. A refused import is checked the other way round: the error names the cause and the
 * project has gained no frames. Table cases that import each get a project of their own, because a
 * project that holds its clip refuses a second one. The later tests turn to what the stills
 * contain: numbering, size, sample kind, image windows, colour profiles and extra image elements.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/tests/exr_write.h"
#include "backend/base/tests/icc_profiles.h"
#include "backend/base/core/logging.h"
#include "backend/project/clip_meta.h"
#include "backend/project/inventory.h"
#include "backend/project/project_file.h"
#include "backend/project/sequence_import.h"
#include "backend/project/video_import.h"
#include "test_support.h"

namespace tsy::project {
namespace sequence_import_test {

using import_recipe::ImportRecipe;
using project_testing::make_project;
using project_testing::names_in;
using project_testing::read_file;
using project_testing::read_json;
using project_testing::TempDir;
using project_testing::write_file;
using project_testing::write_png_sequence;
using tsy::testing::keys_of;
namespace fs = std::filesystem;

TEST(SequenceImport, NewProjectFromARealSequence) {
    TempDir tmp;
    write_png_sequence(tmp / "plates/harbour.v2", "harbour.", 1001, 3);
    write_file(tmp / "plates/harbour.v2/notes.txt", "not a frame");
    // Filled by the progress callback as pairs of done and total. The callback holds it by
    // reference, so it must outlive the import call below.
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    logging::LogCapture capture;
    const fs::path dir = create_project_from_sequence(
        tmp / "plates/harbour.v2",
        {.copy_source = true,
         .dest_root = tmp / "Projects",
         .on_progress = [&](std::int64_t c, std::int64_t t) { reports.emplace_back(c, t); },
         .recipe = ImportRecipe{.float_transfer = "clamp"}});

    // The source folder is `harbour.v2`, yet neither the project nor the clip name below carries
    // the `.v2`. The `_1` is the project's number in a destination that holds no other project.
    EXPECT_EQ(dir, tmp / "Projects/harbour_1");
    Json doc = read_json(*project_file(dir));
    EXPECT_EQ(doc["display_name"], "harbour 1");
    EXPECT_FALSE(doc.contains("importing"));
    // The import's record of the stills it read comes after the source's own keys.
    Json source = doc["clip"]["source"];
    // The plate record holds file sizes and modification times, which differ from run to run, so
    // it is set aside and checked by field. What stays is compared as text, which also fixes the
    // order of the keys; a comparison of JSON values might not.
    const Json plate = source["plate"];
    source.erase("plate");
    EXPECT_EQ(json::dumps(source), "{\"type\": \"sequence\", \"original_path\": \"" +
                                       (tmp / "plates/harbour.v2").string() + "\", \"copied\": true}");
    EXPECT_EQ(keys_of(doc["clip"]["source"]).back(), "plate");
    EXPECT_EQ(plate["depth"], "8-bit");
    ASSERT_EQ(plate["files"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const fs::path still = tmp / "plates/harbour.v2" / ("harbour." + std::to_string(1001 + i) + ".png");
        EXPECT_EQ(plate["files"][i]["name"], still.filename().string());
        EXPECT_EQ(plate["files"][i]["size"], fs::file_size(still));
        // Only the presence and order of the keys are checked here, since the value of `mtime_ns`
        // depends on when the test wrote the still.
        EXPECT_EQ(keys_of(plate["files"][i]), (std::vector<std::string>{"name", "size", "mtime_ns"}));
    }
    EXPECT_EQ(doc["clip"]["name"], "harbour");
    EXPECT_EQ(doc["clip"]["start_frame"], 1001);
    EXPECT_EQ(doc["clip"]["import"]["float_transfer"], "clamp");

    EXPECT_EQ(names_in(dir / "source/plate_1/frames"),
              (std::vector<std::string>{"frame_1001.png", "frame_1002.png", "frame_1003.png"}));
    EXPECT_EQ(names_in(dir / "source/plate_1/proxy"),
              (std::vector<std::string>{"frame_1001.jpg", "frame_1002.jpg", "frame_1003.jpg"}));
    // The exact list also proves that `notes.txt`, which lies in the same source folder, was not
    // copied with the frames.
    EXPECT_EQ(names_in(dir / "source/original"),
              (std::vector<std::string>{"harbour.1001.png", "harbour.1002.png", "harbour.1003.png"}));
    EXPECT_EQ(read_file(dir / "source/original/harbour.1002.png"), read_file(tmp / "plates/harbour.v2/harbour.1002.png"));
    // IMREAD_UNCHANGED keeps the depth and channels that are in the file. With the default flag
    // OpenCV would turn a 16-bit master, or one with alpha, into 8-bit colour, and the type check
    // below could not fail.
    cv::Mat master = cv::imread((dir / "source/plate_1/frames/frame_1002.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(master.type(), CV_8UC3);
    // OpenCV orders the channels blue, green, red, so this pixel is red 235, green 100, blue 20.
    // Swapped channels in the recode would show here.
    EXPECT_EQ(master.at<cv::Vec3b>(0, 0), cv::Vec3b(20, 100, 235));
    EXPECT_TRUE(capture.contains("Copied 3 original(s) from " + (tmp / "plates/harbour.v2").string()));

    // One bar from 0 to twice the frame count that never goes back.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t{0}, std::int64_t{6}));
    EXPECT_EQ(reports.back(), std::make_pair(std::int64_t{6}, std::int64_t{6}));
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);

    EXPECT_EQ(project_frame_range(dir), std::make_pair(std::int64_t{1001}, std::int64_t{1003}));
    // The lookup is given another spelling of the same folder, with a `.` step and a trailing
    // separator, so it has to compare normalised paths and not the stored text. Its answer is the
    // project's display name, not the clip's name.
    EXPECT_EQ(find_clip_by_source(dir, tmp / "plates/./harbour.v2/"), "harbour 1");
}

// A folder given with a trailing separator (as a dragged folder often arrives) still
// names the project and the clip.
TEST(SequenceImport, AFolderWithATrailingSeparatorNamesTheProject) {
    TempDir tmp;
    write_png_sequence(tmp / "plates/dock", "dock.", 1001, 2);
    // The path is joined as text to keep the final separator. `filename()` of such a path is
    // empty, so a name taken straight from it would be blank.
    const fs::path dir = create_project_from_sequence(tmp.path().string() + "/plates/dock/", {.dest_root = tmp / "Projects"});
    EXPECT_EQ(dir, tmp / "Projects/dock_1");
    EXPECT_EQ(read_json(*project_file(dir))["clip"]["name"], "dock");
}

TEST(SequenceImport, StartFrameExplicitDetectedOrNone) {
    TempDir tmp;
    write_png_sequence(tmp / "numbered", "frame_", 2, 1);
    write_png_sequence(tmp / "numbered", "frame_", 10, 1);
    // A count of zero writes no still. The call is there for the folder, which `cv::imwrite` would
    // not make for the two unnumbered stills below.
    write_png_sequence(tmp / "plain", "take", 0, 0);
    cv::imwrite((tmp / "plain/alpha.png").string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    cv::imwrite((tmp / "plain/beta.png").string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    // The lowest number wins, not the first name: as text `frame_10.png` sorts before
    // `frame_2.png`, and a plain sort would answer 10. With a list of files, as on the next line,
    // only the listed ones count.
    EXPECT_EQ(detect_sequence_start_frame(tmp / "numbered"), 2);
    EXPECT_EQ(detect_sequence_start_frame(tmp / "numbered", std::vector<std::string>{"frame_10.png"}), 10);
    EXPECT_EQ(detect_sequence_start_frame(tmp / "plain"), std::nullopt);
    EXPECT_EQ(detect_sequence_start_frame(tmp / "missing"), std::nullopt);

    struct Case {
        std::string folder;
        std::optional<std::int64_t> start;
        // None means that the clip block must have no `start_frame` key at all, which is different
        // from a stored 0.
        std::optional<Json> stored;
        std::string first_master;
    };
    // The second case guards an explicit 0: code that treated zero as "not given" would fall back
    // to the detected 2 and name the first master `frame_0002.png`.
    const std::vector<Case> cases = {
        {"numbered", std::nullopt, Json(2), "frame_0002.png"},
        {"numbered", 0, Json(0), "frame_0000.png"},
        {"plain", std::nullopt, std::nullopt, "frame_0000.png"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = make_project(tmp.path(), "p" + std::to_string(n++), Json::object());
        add_sequence_clip(dir, tmp / c.folder, {.start_frame = c.start});
        Json clip = read_json(*project_file(dir))["clip"];
        if (c.stored) {
            EXPECT_EQ(clip["start_frame"], *c.stored) << c.folder;
        } else {
            EXPECT_FALSE(clip.contains("start_frame")) << c.folder;
            // Without a stored start the loader answers its default of 1001, even though the
            // masters of this clip are named from `frame_0000.png`.
            EXPECT_EQ(load_start_frame(dir), 1001);
        }
        EXPECT_EQ(names_in(dir / "source/plate_1/frames").front(), c.first_master) << c.folder;
    }
}

TEST(SequenceImport, SpecificFilesAreBareNamesOnly) {
    TempDir tmp;
    write_png_sequence(tmp / "seq", "s_", 1, 3);
    write_png_sequence(tmp / "outside", "o_", 1, 1);
    const fs::path dir = make_project(tmp.path(), "p", Json::object());
    // The raw text is kept, not the parsed JSON, so that even a rewrite of the file with equal
    // values but another layout would be noticed.
    const std::string before = read_file(dir / "p.tsy");
    // Each bad name comes after the good `s_1.png`, so the whole list has to be checked before the
    // first file is used. The backslash is refused too, although it is an ordinary character in a
    // POSIX file name.
    for (const std::string bad : {"../outside/o_1.png", "sub/s_1.png", "..", ".", "", "/etc/passwd", "a\\b.png"}) {
        EXPECT_THROW(add_sequence_clip(dir, tmp / "seq", {.copy_source = true, .specific_files = std::vector<std::string>{"s_1.png", bad}}),
                     ValueError)
            << bad;
        EXPECT_EQ(read_file(dir / "p.tsy"), before) << bad;
    }
    EXPECT_FALSE(fs::exists(dir / "source"));

    // The files are named in falling order on purpose: the start frame is the lowest number among
    // them, 2, and not that of the first entry, 3. `s_1.png` is in the folder but was not asked
    // for, so it is neither recoded nor copied.
    add_sequence_clip(dir, tmp / "seq", {.copy_source = true, .specific_files = std::vector<std::string>{"s_3.png", "s_2.png"}});
    EXPECT_EQ(names_in(dir / "source/plate_1/frames"), (std::vector<std::string>{"frame_0002.png", "frame_0003.png"}));
    EXPECT_EQ(names_in(dir / "source/original"), (std::vector<std::string>{"s_2.png", "s_3.png"}));
    EXPECT_EQ(read_json(dir / "p.tsy")["clip"]["start_frame"], 2);
}

TEST(SequenceImport, CancelLeavesAnUnfinishedImportThatOnlyTheSameFolderMayContinue) {
    TempDir tmp;
    write_png_sequence(tmp / "seq", "f", 1, 2);
    write_png_sequence(tmp / "other", "g", 1, 2);
    const fs::path dir = make_project(tmp.path(), "p", {{"display_name", "P"}});
    // Set before the import begins, so the import stops at a check of the flag and the outcome
    // does not depend on the timing of another thread.
    std::atomic<bool> cancel{true};
    logging::LogCapture capture;
    // A cancelled import throws nothing and returns the project folder just as a finished one
    // does. A caller that must know the difference has to ask, as the lines below do, whether the
    // project has its clip.
    EXPECT_EQ(add_sequence_clip(dir, tmp / "seq", {.display_name = "  Night shoot!  ", .cancel_event = &cancel}), dir);
    // The given name is tidied before use: the outer spaces and the `!` go and the inner space
    // becomes an underscore, so `  Night shoot!  ` ends as `Night_shoot`.
    EXPECT_TRUE(capture.contains("Import cancelled during master recode: Night_shoot"));
    EXPECT_FALSE(project_has_clip(dir));
    EXPECT_EQ(unfinished_import(dir), (tmp / "seq").string());

    // The project is still claimed by `seq`, whose path stands under `importing`. Letting another
    // source in would put its frames among those the first import may already have made.
    EXPECT_THROW(add_sequence_clip(dir, tmp / "other"), ValueError);
    EXPECT_THROW(add_video_clip(dir, tmp / "x.mov"), ValueError);

    add_sequence_clip(dir, tmp / "seq", {.display_name = "  Night shoot!  "});
    Json doc = read_json(dir / "p.tsy");
    EXPECT_FALSE(doc.contains("importing"));
    EXPECT_EQ(doc["clip"]["name"], "Night_shoot");
    EXPECT_EQ(names_in(dir / "source/plate_1/proxy").size(), 2u);
    EXPECT_THROW(add_sequence_clip(dir, tmp / "seq"), ValueError);  // holds its clip now
}

// The plate record's depth is that of the stills, whether the import decoded its first
// still for its master frame or kept that frame from an earlier run of the recode (an
// import taken up), each kind of sample as it is.
TEST(SequenceImport, ThePlateRecordSaysTheStillsDepthWhetherTheFirstFrameIsMadeOrKept) {
    struct Case {
        const char* name;
        int type;
        const char* depth;
        bool kept;
    };
    // The depth cannot be taken from a master frame, because masters are 8-bit for 16-bit and
    // float stills as well. The kept cases would record the wrong depth if the import looked at
    // its own output.
    const std::vector<Case> cases = {
        {"8-bit, made", CV_8UC3, "8-bit", false},    {"16-bit, made", CV_16UC3, "16-bit", false},
        {"16-bit, kept", CV_16UC3, "16-bit", true},  {"float, made", CV_32FC3, "float", false},
        {"float, kept", CV_32FC3, "float", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Float samples need EXR, as PNG stores integers only. The extension therefore follows the
        // sample type.
        const bool exr = c.type == CV_32FC3;
        const std::vector<std::string> names = exr ? std::vector<std::string>{"s.1.exr", "s.2.exr"}
                                                   : std::vector<std::string>{"s.1.png", "s.2.png"};
        fs::create_directories(tmp / "seq");
        for (const auto& name : names)
            ASSERT_TRUE(cv::imwrite((tmp / "seq" / name).string(), cv::Mat(6, 8, c.type, cv::Scalar::all(exr ? 0.25 : 90))));
        const fs::path dir = make_project(tmp.path(), "p", {{"display_name", "P"}});
        if (c.kept) {
            // Runs the recode alone with the source, names, start number and folder that the
            // import will use, so the import finds its masters already made. The 2 is one master
            // for each still; a smaller answer would mean the kept case was not set up.
            ASSERT_EQ(jpeg_proxy::ensure_png_master({.clip_root = dir,
                                                     .source = tmp / "seq",
                                                     .files = names,
                                                     .frame_number_start = 1,
                                                     .master_dir = dir / "source/plate_1/frames"}),
                      2);
        }
        add_sequence_clip(dir, tmp / "seq");
        EXPECT_EQ(read_json(dir / "p.tsy")["clip"]["source"]["plate"]["depth"], c.depth);
    }
}

// What lies under a folder, hidden names included, as sorted relative paths.
std::vector<std::string> tree_of(const fs::path& root) {
    // The error-code forms do not throw, so a root that does not exist gives an empty list, the
    // same as an empty folder. The failed creates below rely on this, as they may or may not have
    // made the destination. Directory order is unspecified, hence the sort.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A create that fails leaves no project behind; an import into an existing project that
// fails leaves the project as it found it.
TEST(SequenceImport, AFailedImportLeavesNothingBehind) {
    TempDir tmp;
    fs::create_directories(tmp / "empty");
    // Writes `f2.png` and `f3.png`; the text file added as `f1.png` then has the lowest number, so
    // the very first frame fails. In the next folder `g1.png` and `g2.png` are good and `g3.png`
    // is broken, so that failure comes when there is already work to undo.
    write_png_sequence(tmp / "bad_first", "f", 2, 2);
    write_file(tmp / "bad_first/f1.png", "not a png");
    write_png_sequence(tmp / "bad_later", "g", 1, 2);
    write_file(tmp / "bad_later/g3.png", "not a png");
    struct Case {
        std::string name;
        std::function<void(const fs::path& dest)> create;
    };
    const std::vector<Case> cases = {
        {"empty folder", [&](const fs::path& d) { create_project_from_sequence(tmp / "empty", {.dest_root = d}); }},
        {"first still does not decode",
         [&](const fs::path& d) { create_project_from_sequence(tmp / "bad_first", {.dest_root = d}); }},
        {"a later still does not decode",
         [&](const fs::path& d) { create_project_from_sequence(tmp / "bad_later", {.copy_source = true, .dest_root = d}); }},
        {"missing movie, copied", [&](const fs::path& d) {
             create_project(tmp / "nowhere.mov", {.copy_source = true, .dest_root = d});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance of `c` from the start of the vector is its index, which gives each case its
        // own destination: `Projects_0`, `Projects_1` and so on. It works only while the loop
        // variable is a reference into the vector.
        const fs::path dest = tmp / ("Projects_" + std::to_string(&c - cases.data()));
        EXPECT_ANY_THROW(c.create(dest));
        EXPECT_EQ(tree_of(dest), std::vector<std::string>{});
    }
    for (const fs::path& source : {tmp / "empty", tmp / "bad_first", tmp / "bad_later"}) {
        SCOPED_TRACE(source.string());
        const fs::path dir = make_project(tmp.path(), "p_" + source.filename().string(), {{"display_name", "P"}});
        const std::vector<std::string> before = tree_of(dir);
        const fs::path file = dir / ("p_" + source.filename().string() + ".tsy");
        EXPECT_ANY_THROW(add_sequence_clip(dir, source, {.copy_source = true}));
        // Equality with the original document also proves that the `importing` claim is gone; if
        // it stayed, the project would refuse every other source.
        EXPECT_EQ(read_json(file), Json({{"display_name", "P"}}));
        std::vector<std::string> after = tree_of(dir);
        // Only entries inside `.tessaly` are dropped. The folder itself stays in the list, so it
        // has to be there before the import as well for the two lists to agree.
        std::erase_if(after, [](const std::string& p) { return p.starts_with(".tessaly/"); });  // its locks
        EXPECT_EQ(after, before);
    }
}

// Of two imports into one free project, one gets it and the other is refused; the
// frames folder never mixes the two sequences.
TEST(SequenceImport, TwoImportsIntoOneProjectNeverBothSucceed) {
    TempDir tmp;
    // The two sequences share no frame number and differ in length, so a mixed folder shows in a
    // plain count: all frames of both would be 21 files, where a clean result has 12 or 9.
    write_png_sequence(tmp / "a", "a.", 1001, 12, 32, 18);
    write_png_sequence(tmp / "b", "b.", 2001, 9, 40, 24);
    // Which thread is first changes from run to run, so the race is repeated, each round in a
    // fresh project.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const fs::path dir = make_project(tmp.path(), "race" + std::to_string(round), Json::object());
        std::atomic<int> won{0}, refused{0};
        // Only ValueError counts as a refusal. An exception of another type would leave the thread
        // function and end the whole test program, so it cannot pass unnoticed.
        auto run = [&](const fs::path& source) {
            try {
                add_sequence_clip(dir, source);
                ++won;
            } catch (const ValueError&) {
                ++refused;
            }
        };
        std::thread first(run, tmp / "a"), second(run, tmp / "b");
        first.join();
        second.join();
        EXPECT_EQ(won.load(), 1);
        EXPECT_EQ(refused.load(), 1);
        const Json doc = read_json(dir / ("race" + std::to_string(round) + ".tsy"));
        // The winner is not known beforehand, so it is read from the project file, and the number
        // of masters must then match that same source.
        const bool a_won = doc["clip"]["source"]["original_path"] == (tmp / "a").string();
        EXPECT_EQ(names_in(dir / "source/plate_1/frames").size(), a_won ? 12u : 9u);
        EXPECT_FALSE(doc.contains("importing"));
    }
    // An import that finds another one running is refused at once, whatever its source.
    const fs::path dir = make_project(tmp.path(), "held", Json::object());
    // Stands in for a running import: the lock is held until the test ends, so the call below
    // finds it taken. The project file must stay empty, which means that the refusal comes before
    // the `importing` claim is written.
    detail::ImportLock running(dir, /*wait=*/false);
    EXPECT_THROW(add_sequence_clip(dir, tmp / "a"), ValueError);
    EXPECT_EQ(read_json(dir / "held.tsy"), Json::object());
}

// An import killed half-way and taken up again: what the killed one staged is removed,
// so the clip has exactly the sequence's frames, in order.
TEST(SequenceImport, TakingUpAKilledImportRemovesItsLeftovers) {
    TempDir tmp;
    write_png_sequence(tmp / "seq", "shot.", 1001, 20);
    // Builds by hand what a killed import leaves: the claim on its source, the first 8 of 20
    // masters, and two partly written temporary files.
    const fs::path dir = make_project(tmp.path(), "p", {{"importing", (tmp / "seq").string()}});
    const fs::path master = dir / "source/plate_1/frames";
    write_png_sequence(master, "frame_", 1001, 8);
    // The second name belongs to frame 1000, which is not in the sequence 1001 to 1020. No later
    // write would replace it, so it goes only if the import clears such leftovers by the form of
    // their names.
    for (const char* left : {".frame_1009.png.tmp-2107-10.png", ".frame_1000.png.tmp-2107-9.png"})
        write_file(master / left, "half a frame");
    add_sequence_clip(dir, tmp / "seq");
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(master))
        if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().filename().string());
    EXPECT_EQ(hidden, std::vector<std::string>{std::string(jpeg_proxy::MASTER_RECIPE_FILE)});
    // `names_in` has to pass over names that begin with a dot, since the recipe file found above
    // lies in this same folder and the count is still exactly 20.
    const std::vector<std::string> frames = names_in(master);
    ASSERT_EQ(frames.size(), 20u);
    EXPECT_EQ(frames.front(), "frame_1001.png");
    EXPECT_EQ(frames.back(), "frame_1020.png");
}

// Start frames that frame names cannot carry are refused before anything is written.
TEST(SequenceImport, AStartFrameFrameNamesCannotCarryIsRefused) {
    TempDir tmp;
    write_png_sequence(tmp / "seq", "f", 1, 3);
    struct Case {
        std::int64_t start;
        bool taken;
    };
    // The last frame decides, not the first. With three stills a start of 999999999999999997 ends
    // at 999999999999999999, which still has 18 digits, while one more ends at a 1 followed by 18
    // zeros. For INT64_MAX even adding 2 overflows, so a range check cannot simply compute the
    // last number and compare it.
    const std::vector<Case> cases = {{-5, false},
                                     {-1, false},
                                     {0, true},
                                     {999'999'999'999'999'997, true},
                                     {999'999'999'999'999'998, false},  // its third frame needs 19 digits
                                     {INT64_MAX, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const fs::path dir = make_project(tmp.path(), "p" + std::to_string(&c - cases.data()), Json::object());
        if (c.taken) {
            add_sequence_clip(dir, tmp / "seq", {.start_frame = c.start});
            EXPECT_EQ(load_start_frame(dir), c.start);
            continue;
        }
        // Caught by hand, not with EXPECT_THROW, because the text matters: it must give the
        // refused start and the allowed range.
        try {
            add_sequence_clip(dir, tmp / "seq", {.start_frame = c.start});
            ADD_FAILURE() << "taken";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("start_frame " + std::to_string(c.start)), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("0 to 999999999999999999"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "source"));
        EXPECT_EQ(read_json(*project_file(dir)), Json::object());
    }
}

// Sequences as they are numbered: two sequences in one folder are refused naming both;
// a sequence with holes is taken, with a warning naming the missing numbers and how the
// clip numbers its frames, which the clip block keeps.
TEST(SequenceImport, TwoSequencesAreRefusedAndHolesAreReported) {
    TempDir tmp;
    write_png_sequence(tmp / "two", "shotA.", 1001, 3, 64, 48);
    write_png_sequence(tmp / "two", "shotB.", 1001, 2, 80, 60);
    const fs::path dir = make_project(tmp.path(), "p", Json::object());
    try {
        add_sequence_clip(dir, tmp / "two");
        ADD_FAILURE() << "taken";
    } catch (const ValueError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("shotA.1001.png (3 frames)"), std::string::npos) << text;
        EXPECT_NE(text.find("shotB.1001.png (2 frames)"), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(dir / "source"));
    // One of them, named file by file, is one sequence.
    add_sequence_clip(dir, tmp / "two", {.specific_files = std::vector<std::string>{"shotB.1001.png", "shotB.1002.png"}});
    EXPECT_TRUE(project_has_clip(dir));

    const fs::path holes = tmp / "holes";
    // Each call writes one still, which leaves 1004 and 1006 out of the run from 1001 to 1007.
    for (int n : {1001, 1002, 1003, 1005, 1007}) write_png_sequence(holes, "plate.", n, 1);
    const fs::path gap = make_project(tmp.path(), "g", Json::object());
    logging::LogCapture capture;
    add_sequence_clip(gap, holes);
    EXPECT_TRUE(capture.contains("lacks 2 frame number(s) (1004, 1006)")) << "warned at import";
    // Masters are numbered without holes: five stills from 1001 end at 1005, so the still numbered
    // 1005 becomes frame 1004 and 1007 becomes frame 1005. The warning has to say so, because clip
    // and source numbers part after the first hole.
    EXPECT_TRUE(capture.contains("1001 to 1005"));
    const Json block = *read_clip_json(gap);
    ASSERT_TRUE(block.contains("import_warnings"));
    EXPECT_NE(block["import_warnings"][0].get<std::string>().find("(1004, 1006)"), std::string::npos);
    EXPECT_EQ(names_in(gap / "source/plate_1/frames").size(), 5u);
    // Two consecutive frames out of three make no hole, so the key must be missing altogether and
    // not hold an empty list.
    const fs::path whole = make_project(tmp.path(), "w", Json::object());
    add_sequence_clip(whole, tmp / "two", {.specific_files = std::vector<std::string>{"shotA.1001.png", "shotA.1002.png"}});
    EXPECT_FALSE(read_clip_json(whole)->contains("import_warnings"));
}

TEST(SequenceImport, FolderProbes) {
    TempDir tmp;
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> clashes;
        std::int64_t count;
    };
    // A clash is a stem shared by stills of different extensions, compared with regard to case:
    // `a.png` and `A.exr` do not clash. The count is of image files, not of frame numbers, so
    // `shot.0001` as PNG and as EXR plus `shot.0002` gives 3.
    const std::vector<Case> cases = {
        {{"a.png", "a.exr"}, {"a"}, 2},
        {{"a.png", "A.exr"}, {}, 2},
        {{"shot.0001.png", "shot.0001.exr", "shot.0002.png"}, {"shot.0001"}, 3},
        {{"b.png", "b.jpg", "a.png", "a.tif", "notes.txt"}, {"b", "a"}, 4},
        {{"readme.md"}, {}, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path folder = tmp / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        // The content is not an image at all, so these probes must go by file name and never
        // decode.
        for (const auto& f : c.files) write_file(folder / f, "x");
        std::vector<std::string> clashes = validate_sequence_stems(folder);
        // No order is promised for the clashing stems, so both lists are sorted as copies before
        // they are compared.
        std::vector<std::string> sorted_got = clashes, sorted_want = c.clashes;
        std::sort(sorted_got.begin(), sorted_got.end());
        std::sort(sorted_want.begin(), sorted_want.end());
        EXPECT_EQ(sorted_got, sorted_want) << folder;
        EXPECT_EQ(count_sequence_frames(folder), c.count) << folder;
        EXPECT_EQ(folder_has_image_sequence(folder), c.count > 0) << folder;
    }
    // Makes a folder whose name ends in `.png`. The probes must look for regular files, or this
    // would count as a still.
    fs::create_directories(tmp / "sub/inner.png");
    EXPECT_EQ(count_sequence_frames(tmp / "sub"), 0);
    EXPECT_FALSE(folder_has_image_sequence(tmp / "sub"));
    EXPECT_EQ(detect_sequence_start_frame(tmp / "sub"), std::nullopt);
    EXPECT_EQ(count_sequence_frames(tmp / "missing"), 0);
    EXPECT_TRUE(validate_sequence_stems(tmp / "missing").empty());
}

TEST(SequenceImport, TwoPhaseProgress) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    // Two passes over the same frames share one bar: the total is doubled and the second phase
    // starts where the first ends. So 3 of 10 in phase 0 is 3 of 20, and 4 of 10 in phase 1 is 10
    // + 4 = 14 of 20.
    detail::TwoPhaseProgress progress([&](std::int64_t c, std::int64_t t) { seen.emplace_back(c, t); });
    progress.phase(0)(3, 10);
    progress.phase(1)(4, 10);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 20}, {14, 20}}));
    // Without a callback the phase function is empty as well, so the code that receives it can
    // test it before calling and must not assume that there is one.
    EXPECT_FALSE(detail::TwoPhaseProgress(nullptr).phase(0));
}


namespace plates_as_delivered {

// A still whose blue value names it, so that the master's order can be read back.
void still(const fs::path& file, int blue, int width = 64, int height = 48) {
    fs::create_directories(file.parent_path());
    // A fatal assertion in a helper ends only the helper; the test that called it goes on with the
    // failure recorded.
    ASSERT_TRUE(cv::imwrite(file.string(), cv::Mat(height, width, CV_8UC3, cv::Scalar(blue, 90, 30))));
}

// Reads the top left pixel of each master in the order of the names. PNG loses nothing, so the
// blue value comes back exactly and tells which source still became which frame.
std::vector<int> master_blues(const fs::path& project) {
    std::vector<int> out;
    for (const auto& name : names_in(project / "source/plate_1/frames")) {
        const cv::Mat m = cv::imread((project / "source/plate_1/frames" / name).string(), cv::IMREAD_UNCHANGED);
        out.push_back(m.at<cv::Vec3b>(0, 0)[0]);
    }
    return out;
}

// Folders as they arrive: the plate is the stills of one numbered pattern in number
// order; a stray still is left out with a warning naming it; two patterns that could
// each be the plate, one number twice, or frames of two sizes are refused, naming them,
// and nothing is written.
TEST(SequenceImport, APlateIsTheFramesOfOnePatternInNumberOrder) {
    TempDir tmp;
    struct File {
        std::string name;
        int blue;
        int width = 64;
    };
    struct Case {
        std::string what;
        std::vector<File> files;
        std::vector<std::string> masters;  // empty: refused
        std::vector<int> blues;
        std::vector<std::string> said;     // in the refusal, or in the clip's warnings
    };
    // Frame names have no minus sign, so the frames numbered -2, -1 and 0 become 0000, 0001 and
    // 0002. Their blue values 1, 2, 3 prove the numeric order, as a sort by name would put
    // `shot.-001.png` first.
    const std::vector<Case> cases = {
        {"an unnumbered reference beside the plate",
         {{"shot.1001.png", 1}, {"shot.1002.png", 2}, {"shot.1003.png", 3}, {"shot.1004.png", 4}, {"reference.png", 9}},
         {"frame_1001.png", "frame_1002.png", "frame_1003.png", "frame_1004.png"},
         {1, 2, 3, 4},
         {"reference.png", "left out"}},
        {"frames numbered below zero",
         {{"shot.-001.png", 2}, {"shot.-002.png", 1}, {"shot.0000.png", 3}},
         {"frame_0000.png", "frame_0001.png", "frame_0002.png"},
         {1, 2, 3},
         {"begins at frame -2"}},
        {"the number inside the name",
         {{"shot.0101.denoise.png", 1}, {"shot.0102.denoise.png", 2}},
         {"frame_0101.png", "frame_0102.png"},
         {1, 2},
         {}},
        {"JPEG previews beside their PNG plates",
         {{"shot.1001.png", 1}, {"shot.1002.png", 2}, {"shot.1001.jpg", 1}, {"shot.1002.jpg", 2}},
         {},
         {},
         {"shot.1001.png", "shot.1001.jpg", "two frames of one number"}},
        {"one number twice", {{"shot.1.png", 1}, {"shot.0001.png", 1}, {"shot.2.png", 2}}, {}, {},
         {"shot.0001.png", "shot.1.png", "two frames of one number"}},
        {"a frame of another size",
         {{"shot.1001.png", 1}, {"shot.1002.png", 2, 80}, {"shot.1003.png", 3}},
         {},
         {},
         {"shot.1002.png is 80x60", "shot.1001.png is 64x48"}},
        {"no stills", {}, {}, {}, {"no image frames in", "found notes.txt", ".dpx", ".exr"}},
        {"a frame of another kind",
         {{"shot.1001.png", 1}, {"shot.1002.tif", 2}, {"shot.1003.png", 3}},
         {},
         {},
         {"mixes kinds of still in one sequence: shot.1002.tif is not .png as shot.1001.png"}},
        {"two spellings of one kind",
         {{"shot.1001.tif", 1}, {"shot.1002.tiff", 2}},
         {"frame_1001.png", "frame_1002.png"},
         {1, 2},
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = tmp / ("plates" + std::to_string(n)) / "shot";
        fs::create_directories(folder);
        // Lies in each folder, so every accepted case also shows that other files are ignored. The
        // case without stills expects its refusal to name this file.
        write_file(folder / "notes.txt", "delivery notes");
        // The height follows from the width at 4:3, so 64 gives 48 and the odd frame of 80 gives
        // 60, the sizes its refusal must quote.
        for (const auto& f : c.files) still(folder / f.name, f.blue, f.width, f.width * 3 / 4);
        const fs::path dir = make_project(tmp.path(), "p" + std::to_string(n++), Json::object());
        if (c.masters.empty()) {
            try {
                add_sequence_clip(dir, folder);
                ADD_FAILURE() << "taken";
            } catch (const ValueError& e) {
                for (const auto& s : c.said) EXPECT_NE(std::string(e.what()).find(s), std::string::npos) << e.what();
            }
            EXPECT_FALSE(fs::exists(dir / "source"));
            EXPECT_EQ(read_json(*project_file(dir)), Json::object());
            continue;
        }
        add_sequence_clip(dir, folder, {.copy_source = true});
        EXPECT_EQ(names_in(dir / "source/plate_1/frames"), c.masters);
        EXPECT_EQ(master_blues(dir), c.blues);
        // The clip's record numbers its frames as they are on disk.
        EXPECT_EQ(load_start_frame(dir), std::stoll(c.masters.front().substr(6, 4)));
        std::vector<std::string> copied;
        // Blue 9 marks the stray reference still; every other file of an accepted case belongs to
        // the plate and must be among the copied originals.
        for (const auto& f : c.files)
            if (f.blue != 9) copied.push_back(f.name);
        std::sort(copied.begin(), copied.end());
        EXPECT_EQ(names_in(dir / "source/original"), copied) << "only the plate's frames are copied";
        // A missing key reads as an empty list, so a clip without warnings gives exactly `[]`.
        // Dumping the whole list to one text lets an expected phrase stand in any of the warnings.
        const std::string warnings = json::dumps(read_clip_json(dir)->value("import_warnings", Json::array()));
        for (const auto& s : c.said) EXPECT_NE(warnings.find(s), std::string::npos) << warnings;
        if (c.said.empty()) {
            EXPECT_EQ(warnings, "[]");
        }
    }
}


// DPX plates come in through FFmpeg at 16 bits, a thumbnail beside them left out; an EXR
// plate comes in its display window (a region of the format placed in it, overscan cut).
TEST(SequenceImport, DpxAndWindowedExrPlatesComeInAsACompositorReadsThem) {
    TempDir tmp;
    const fs::path dpx = tmp / "dpx";
    fs::create_directories(dpx);
    if (!project_testing::ffmpeg_makes({"-f", "lavfi", "-i", "color=c=0x3366cc:s=64x48", "-frames:v", "3", "-pix_fmt", "gbrp10le",
                       "-start_number", "1001", (dpx / "plate.%04d.dpx").string()}))
        GTEST_SKIP() << "ffmpeg cannot write DPX here";
    // It has no number and is 16x12. Were it taken for a frame, the import would be refused for
    // its size, so it has to be left out before the sizes are compared.
    still(dpx / "thumb.png", 200, 16, 12);
    const fs::path one = make_project(tmp.path(), "dpx_project", Json::object());
    add_sequence_clip(one, dpx);
    EXPECT_EQ(names_in(one / "source/plate_1/frames"),
              (std::vector<std::string>{"frame_1001.png", "frame_1002.png", "frame_1003.png"}));
    const cv::Mat master = cv::imread((one / "source/plate_1/frames/frame_1002.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(master.size(), cv::Size(64, 48));
    const cv::Vec3b px = master.at<cv::Vec3b>(10, 10);
    // The source colour 0x3366cc is red, green, blue, while the pixel is read as blue, green, red,
    // hence 0xcc first. The margin of 3 allows for rounding on the way through 10 bits.
    EXPECT_NEAR(px[0], 0xcc, 3);
    EXPECT_NEAR(px[1], 0x66, 3);
    EXPECT_NEAR(px[2], 0x33, 3);
    EXPECT_EQ(plate_stills::read_plate_still(dpx / "plate.1001.dpx").depth(), CV_16U) << "10-bit steps kept";
    EXPECT_NE(json::dumps(read_clip_json(one)->value("import_warnings", Json::array())).find("thumb.png"),
              std::string::npos);

    // A 31x23 region of a 64x48 format, then 8 pixels of overscan around it.
    const fs::path exr = tmp / "exr";
    fs::create_directories(exr);
    // Both ends of a window are included: x from 20 to 50 is 31 columns and y from 10 to 32 is 23
    // rows. The matrix takes rows first. The overscan frame below runs from -8 to 71 and from -8
    // to 55, so it is 80x64 around a 64x48 format.
    cv::Mat region(23, 31, CV_32FC3, cv::Scalar(0.18, 0.18, 0.18));
    testing::write_windowed_exr(exr / "plate.1001.exr", region, {20, 10, 50, 32}, {0, 0, 63, 47});
    cv::Mat overscan(64, 80, CV_32FC3, cv::Scalar(0.18, 0.18, 0.18));
    testing::write_windowed_exr(exr / "plate.1002.exr", overscan, {-8, -8, 71, 55}, {0, 0, 63, 47});
    const fs::path two = make_project(tmp.path(), "exr_project", Json::object());
    add_sequence_clip(two, exr);
    for (const char* name : {"frame_1001.png", "frame_1002.png"}) {
        SCOPED_TRACE(name);
        const cv::Mat m = cv::imread((two / "source/plate_1/frames" / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(m.size(), cv::Size(64, 48));
        // Row 20, column 30 lies in both data windows. The sRGB curve takes 0.18 to 1.055 *
        // 0.18^(1/2.4) - 0.055, about 0.461, and 0.461 * 255 rounds to 118.
        EXPECT_EQ(m.at<cv::Vec3b>(20, 30), cv::Vec3b(118, 118, 118)) << "linear 0.18 through the sRGB curve";
    }
    const cv::Mat placed = cv::imread((two / "source/plate_1/frames/frame_1001.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(placed.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0)) << "outside the data window";
    // Row 10, column 20 is the first pixel of the region, and row 33 on the next line is just
    // below its last row, 32. A shift by a single pixel down or right, or a region one row too
    // tall, fails here.
    EXPECT_EQ(placed.at<cv::Vec3b>(10, 20), cv::Vec3b(118, 118, 118));
    EXPECT_EQ(placed.at<cv::Vec3b>(33, 20), cv::Vec3b(0, 0, 0));
}

}  // namespace plates_as_delivered

// Each frame is judged against the first by what it holds, not by its name: a float frame
// among 16-bit display-coded TIFFs of one extension is refused naming it, and nothing is
// written. What the plate's header says its values mean is taken or said: an ICC profile
// is applied (the master holds sRGB) and named in the import's warnings, or said as not
// applied; a DPX's second image element of alpha is said as left out, and one of another
// picture (another eye) refuses the import naming the elements.
TEST(SequenceImport, APlatesFramesAreJudgedByWhatTheyHoldAndWhatIsNotTakenIsSaid) {
    TempDir tmp;
    struct Case {
        const char* what;
        int odd;                  // the frame of 32-bit float among 16-bit ones; -1: none
        int second_element = -1;  // a DPX plate whose second element has this descriptor
        std::vector<std::string> said;  // in the refusal, else in the warnings
        bool refused = false;
        std::string profile{};    // 16-bit PNG frames of (51, 102, 204) carrying this profile
        cv::Vec3b master{};       // their master's blue, green, red
    };
    // The first frame sets the kind that the others must match. With the float frame in the middle
    // the refusal names 1003, but with the float frame first it is the integer frame 1002 that is
    // named as different.
    const std::vector<Case> cases = {
        {"a float frame in the middle", 2, -1,
         {"plate.1003.tif holds floating-point (linear light) samples", "plate.1001.tif holds integer"}, true},
        {"a float frame first", 0, -1, {"plate.1002.tif holds integer (display codes) samples"}, true},
        {"one kind", -1, -1, {}},
        {"a DPX with an alpha element", -1, 4, {"holds 2 image elements; only the first (RGB) is imported, the other (alpha)"}},
        {"a DPX with another eye", -1, 50, {"plate.1001.dpx: it holds 2 image elements (RGB, RGB), more than one of them a picture"}, true},
        {"a profile of linear light", -1, -1,
         {"plate.1001.png carries the ICC profile (\"Linear sRGB (test)\"), which is applied"}, false,
         testing::icc::linear_srgb(), cv::Vec3b(231, 170, 124)},
        {"a damaged profile", -1, -1, {"plate.1001.png carries an ICC profile", "which is not applied (littlecms cannot"}, false,
         testing::icc::damaged(), cv::Vec3b(204, 102, 51)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = tmp / ("plate" + std::to_string(n));
        const fs::path dir = make_project(tmp.path(), "project" + std::to_string(n++), Json::object());
        fs::create_directories(folder);
        if (c.second_element >= 0) {
            if (!project_testing::ffmpeg_makes({"-f", "lavfi", "-i", "color=c=0x3366cc:s=32x24", "-frames:v", "2",
                                                "-pix_fmt", "rgb48be", "-start_number", "1001",
                                                (folder / "plate.%04d.dpx").string()}))
                GTEST_SKIP() << "ffmpeg cannot write DPX here";
            for (const char* name : {"plate.1001.dpx", "plate.1002.dpx"}) {
                // FFmpeg writes files with one image element, so the header is edited in place to
                // claim two. Each element's description takes 72 bytes and the first one's
                // descriptor is at byte 800, which puts the second's at 872. Both frames are
                // changed alike, so that they do not differ from each other.
                std::string bytes = read_file(folder / name);
                bytes[770] = 0;  // big-endian: two elements
                bytes[771] = 2;
                bytes[800 + 72] = static_cast<char>(c.second_element);
                write_file(folder / name, bytes);
            }
        } else if (!c.profile.empty()) {
            // Multiplying by 257 spreads an 8-bit code over 16 bits exactly, as 255 * 257 = 65535.
            // The order is blue, green, red, so this is the colour (51, 102, 204) of the case
            // table.
            cv::Mat codes(6, 8, CV_16UC3, cv::Scalar(204 * 257, 102 * 257, 51 * 257));
            for (int i = 0; i < 3; ++i)
                write_file(folder / ("plate." + std::to_string(1001 + i) + ".png"),
                           testing::icc::png_with(testing::icc::encoded(".png", codes), c.profile));
        } else {
            for (int i = 0; i < 5; ++i) {
                cv::Mat f(6, 8, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6));
                // Every frame holds the same picture; only the sample type differs. The scale
                // takes 1.0 to 65535, the full 16-bit range. With `odd` at -1 no index matches, so
                // all five frames become integers.
                if (i != c.odd) f.convertTo(f, CV_16U, 65535.0);
                ASSERT_TRUE(cv::imwrite((folder / ("plate." + std::to_string(1001 + i) + ".tif")).string(), f,
                                        {cv::IMWRITE_TIFF_COMPRESSION, 1}));
            }
        }
        if (c.refused) {
            // Catches the base error type, so these refusals may come as a ValueError or as
            // another of the project's errors; what is fixed is the text.
            try {
                add_sequence_clip(dir, folder);
                ADD_FAILURE() << "taken";
            } catch (const Error& e) {
                for (const auto& s : c.said) EXPECT_NE(std::string(e.what()).find(s), std::string::npos) << e.what();
            }
            EXPECT_TRUE(names_in(dir / "source/plate_1/frames").empty());
            continue;
        }
        add_sequence_clip(dir, folder);
        std::string warnings;
        for (const Json& w : read_clip_json(dir)->value("import_warnings", Json::array()))
            warnings += w.get<std::string>() + "\n";
        for (const auto& s : c.said) EXPECT_NE(warnings.find(s), std::string::npos) << warnings;
        if (c.said.empty()) {
            EXPECT_EQ(warnings, "");
        }
        // Both profile cases come through here. With the damaged profile the codes must pass
        // unchanged, so the master is 204, 102, 51; whether a given profile could be used is told
        // by the warning, while the recipe checked at the end reads `applied` for both.
        if (!c.profile.empty()) {
            const cv::Mat m = cv::imread((dir / "source/plate_1/frames/frame_1001.png").string(), cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(m.empty());
            // The profile says the codes are linear: 51 of 255 is 0.2, which the sRGB curve takes
            // to about 0.485, or 124; likewise 102 gives 170 and 204 gives 231. The largest
            // channel difference may be 1, for rounding. The pixels are made doubles first because
            // subtracting bytes stops at zero and would hide a master that is too dark.
            EXPECT_LE(cv::norm(cv::Vec3d(m.at<cv::Vec3b>(2, 3)) - cv::Vec3d(c.master), cv::NORM_INF), 1.0)
                << m.at<cv::Vec3b>(2, 3);
            // The master says it was made with profiles applied, so a road reading the
            // plate beside it reads it so too.
            EXPECT_EQ(jpeg_proxy::master_recipe_of(dir / "source/plate_1/frames").icc_profile, "applied");
        }
    }
}

}  // namespace sequence_import_test
}  // namespace tsy::project
