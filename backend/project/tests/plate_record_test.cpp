#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/exr_write.h"
#include "backend/project/plate_record.h"
#include "backend/project/project_file.h"
#include "test_support.h"

namespace tsy::project {
namespace plate_record_test {

using project_testing::make_project;
using project_testing::TempDir;
using project_testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kStills = {"shot.1001.exr", "shot.1002.exr", "shot.1003.exr"};

// Three stills of `depth` as a facility delivers them: float ones as OpenEXR (kStills),
// integer ones as PNG. Their names.
std::vector<std::string> write_stills(const fs::path& plate, int depth) {
    fs::create_directories(plate);
    std::vector<std::string> names;
    for (int f = 1001; f <= 1003; ++f) {
        if (depth == CV_32F) {
            const std::string name = "shot." + std::to_string(f) + ".exr";
            tsy::testing::write_windowed_exr(plate / name, cv::Mat(4, 6, CV_32FC3, cv::Scalar(0.1, 0.2, 0.3)),
                                             {0, 0, 5, 3}, {0, 0, 5, 3});
            names.push_back(name);
        } else {
            const std::string name = "shot." + std::to_string(f) + ".png";
            const cv::Mat still(4, 6, CV_MAKETYPE(depth, 3), cv::Scalar(10, 20, 30));
            EXPECT_TRUE(cv::imwrite((plate / name).string(), still));
            names.push_back(name);
        }
    }
    return names;
}

// A project whose clip was imported from `plate` (or its copy in the clip) with a record
// of its three stills at `depth`.
fs::path project_of(const TempDir& tmp, const fs::path& plate, int depth, bool copied) {
    const std::vector<std::string> stills = write_stills(plate, depth);
    Json source = {{"type", "sequence"}, {"original_path", plate.string()}, {"copied", copied}};
    source[std::string(PLATE_RECORD_KEY)] = make_plate_record(plate, stills, depth);
    return make_project(tmp.path(), "p", {{"display_name", "P"}, {"clip", {{"name", "P"}, {"source", source}}}});
}

// The recorded stills are read where the import left them, and a folder or still that is
// no longer as it was fails the delivery naming it and the way to display values.
TEST(PlateRecord, TheRecordedStillsAreReadAsImportedOrTheDeliveryIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& plate)> change;
        std::string refused;  // empty: the stills are answered
    };
    const std::vector<Case> cases = {
        {"as imported", [](const fs::path&) {}, ""},
        {"a frame added", [](const fs::path& p) { write_file(p / "shot.1004.exr", "more"); }, ""},
        {"touched within its second",
         [](const fs::path& p) {
             // To the start of the second it was written in, as a copy onto a file system
             // that keeps whole seconds leaves it.
             const fs::path still = p / "shot.1002.exr";
             struct stat st {};
             ASSERT_EQ(::stat(still.c_str(), &st), 0);
             const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, still.c_str(), times, 0), 0);
         },
         ""},
        {"the folder moved", [](const fs::path& p) { fs::rename(p, p.string() + "-moved"); }, "cannot be read"},
        {"a still removed", [](const fs::path& p) { fs::remove(p / "shot.1002.exr"); }, "shot.1002.exr cannot be read"},
        {"a still rewritten", [](const fs::path& p) { write_file(p / "shot.1003.exr", "another still"); },
         "shot.1003.exr has changed"},
        {"a still of its size touched",
         [](const fs::path& p) { fs::last_write_time(p / "shot.1001.exr", fs::last_write_time(p / "shot.1001.exr") + 5s); },
         "shot.1001.exr has changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path plate = tmp / "plates" / "shot";
        const fs::path project = project_of(tmp, plate, CV_32F, false);
        c.change(plate);
        if (c.refused.empty()) {
            const auto got = recorded_plate_for_delivery(project, "the removal");
            ASSERT_TRUE(got);
            EXPECT_EQ(got->depth, CV_32F);
            EXPECT_EQ(got->folder, plate);
            EXPECT_EQ(got->files, (std::vector<fs::path>{plate / kStills[0], plate / kStills[1], plate / kStills[2]}));
            continue;
        }
        try {
            recorded_plate_for_delivery(project, "the removal");
            ADD_FAILURE() << "not refused";
        } catch (const RuzevuzidError& e) {
            const std::string said = e.what();
            for (const std::string& part : {c.refused, plate.string(), std::string("run the removal again with "
                                                                                   "\"display_values\": true")})
                EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
        }
    }
}

TEST(PlateRecord, ACopiedPlateIsReadFromTheClipAndAnEightBitOneNotAtAll) {
    TempDir tmp;
    // Copied: the clip's own copy is read, the folder it came from may be gone.
    const fs::path root = tmp / "p";
    const fs::path copy = project_of(tmp, root / "source/original", CV_16U, true) / "source/original";
    const auto copied = recorded_plate_for_delivery(root, "the Edge Fix");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->folder, copy);
    EXPECT_EQ(copied->depth, CV_16U);
    EXPECT_EQ(copied->files.size(), kStills.size());

    // 8-bit: the master is the plate; its folder is not looked at.
    TempDir other;
    const fs::path plate = other / "plates" / "shot";
    const fs::path project = project_of(other, plate, CV_8U, false);
    fs::remove_all(plate);
    const auto eight = recorded_plate_for_delivery(project, "the Edge Fix");
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->depth, CV_8U);
    EXPECT_TRUE(eight->files.empty());

    // A project imported before the record: none, the delivery keeps its earlier road.
    TempDir old;
    const fs::path before = make_project(
        old.path(), "p",
        {{"clip", {{"source", {{"type", "sequence"}, {"original_path", "/gone"}, {"copied", false}}}}}});
    EXPECT_FALSE(recorded_plate_for_delivery(before, "the Edge Fix"));
}

// A project of the release before the plate record: its clip's source names the sequence
// and whether the import copied it, nothing of the stills (the block as that release wrote
// it). Its stills are real 16-bit (or 8-bit) pictures, so their depth is read off them.
fs::path earlier_project(const TempDir& tmp, const fs::path& plate, int depth, bool copied) {
    fs::create_directories(plate);
    const cv::Mat still(4, 6, depth == CV_8U ? CV_8UC3 : CV_16UC3, cv::Scalar(1000, 20000, 300));
    for (int f = 1001; f <= 1003; ++f) cv::imwrite((plate / ("shot." + std::to_string(f) + ".png")).string(), still);
    const Json source = {{"type", "sequence"}, {"original_path", plate.string()}, {"copied", copied}};
    return make_project(tmp.path(), "p", {{"display_name", "P"}, {"clip", {{"name", "P"}, {"source", source}}}});
}

// A clip the release before imported from a sequence of more than 8 bits is delivered from
// the sequence's own folder, or the job fails naming it; never from the 8-bit master.
TEST(PlateRecord, AnEarlierSequenceIsDeliveredFromItsFolderOrRefused) {
    struct Case {
        const char* what;
        int depth;
        bool copied;
        bool moved;           // the folder it was imported from is moved away
        bool display_values;  // the job asks for the master's values
        std::string got;      // "plate", "copy", "none", or "refused"
    };
    const std::vector<Case> cases = {
        {"16-bit, in its folder", CV_16U, false, false, false, "plate"},
        {"16-bit, its folder moved", CV_16U, false, true, false, "refused"},
        {"16-bit, its folder moved, display values asked", CV_16U, false, true, true, "none"},
        {"16-bit, copied into the clip, its folder moved", CV_16U, true, true, false, "copy"},
        {"8-bit, in its folder", CV_8U, false, false, false, "none"},
        // With the folder gone nothing tells the stills' depth.
        {"8-bit, its folder moved", CV_8U, false, true, false, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path plate = tmp / "plates" / "shot";
        const fs::path project = earlier_project(tmp, plate, c.depth, c.copied);
        const fs::path copy = project / "source" / "original";
        if (c.copied) {
            fs::create_directories(copy.parent_path());
            fs::copy(plate, copy, fs::copy_options::recursive);
        }
        if (c.moved) fs::rename(plate, plate.string() + "-moved");
        const fs::path master = project / "frames";
        const std::vector<fs::path> masters = {master / "1001.png", master / "1002.png", master / "1003.png"};
        // The callers hand the master as the earlier source when the sequence is unreachable.
        const PlateDelivery d{.clip_root = project,
                              .masters = masters,
                              .earlier_source = c.moved && !c.copied ? master : plate,
                              .display_values = c.display_values,
                              .job = "the removal"};
        if (c.got == "refused") {
            try {
                plate_behind_master(d);
                ADD_FAILURE() << "not refused";
            } catch (const RuzevuzidError& e) {
                const std::string said = e.what();
                for (const std::string& part : {plate.string() + " cannot be read",
                                                std::string("run the removal again with \"display_values\": true")})
                    EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
            }
            continue;
        }
        const auto got = plate_behind_master(d);
        if (c.got == "none") {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        const fs::path from = c.got == "copy" ? copy : plate;
        EXPECT_EQ(got->folder, from);
        EXPECT_EQ(got->depth, CV_16U);
        EXPECT_EQ(got->files, (std::vector<fs::path>{from / "shot.1001.png", from / "shot.1002.png", from / "shot.1003.png"}));
    }
}

}  // namespace plate_record_test
}  // namespace tsy::project

namespace tsy::project {
namespace plate_record_test {

// A damaged plate record fails the delivery naming the project's record and what is wrong
// in it; a recorded name that is not a bare file name of the plate folder is never opened.
TEST(PlateRecord, ADamagedRecordFailsNamingTheRecordAndWhatIsWrong) {
    struct Case {
        const char* what;
        std::function<void(Json& plate)> damage;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"no record", [](Json& p) { p = "float"; }, "it is 'float', not a record"},
        {"an unknown depth", [](Json& p) { p["depth"] = 32; }, "its depth 32 is not"},
        {"files not a list", [](Json& p) { p["files"] = Json{{"name", "shot.1001.exr"}}; }, "its files are"},
        {"a file not a record", [](Json& p) { p["files"][1] = "shot.1002.exr"; }, "file 2 is 'shot.1002.exr', not a record"},
        {"a name not text", [](Json& p) { p["files"][0]["name"] = 7; }, "file 1's name 7 is not text"},
        {"a size as text", [](Json& p) { p["files"][2]["size"] = "13"; }, "file 3's size '13' is not a whole number"},
        {"a time as a list", [](Json& p) { p["files"][0]["mtime_ns"] = Json::array({1}); }, "file 1's mtime_ns [1] is not"},
        {"an absolute name", [](Json& p) { p["files"][0]["name"] = "/etc/hostname"; },
         "file 1's name '/etc/hostname' is not the name of a file in the plate folder"},
        {"a name leading up", [](Json& p) { p["files"][1]["name"] = "../shot/shot.1002.exr"; },
         "file 2's name '../shot/shot.1002.exr' is not the name of a file"},
        {"a name that is the folder", [](Json& p) { p["files"][1]["name"] = ".."; }, "file 2's name '..' is not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path plate = tmp / "plates" / "shot";
        const fs::path project = project_of(tmp, plate, CV_32F, false);
        const std::optional<fs::path> file = project_file(project);
        ASSERT_TRUE(file);
        Json doc = project_testing::read_json(*file);
        c.damage(doc["clip"]["source"][std::string(PLATE_RECORD_KEY)]);
        write_file(*file, json::dumps(doc));
        try {
            recorded_plate_for_delivery(project, "the removal");
            ADD_FAILURE() << "not refused";
        } catch (const RuzevuzidError& e) {
            const std::string said = e.what();
            for (const std::string& part : {c.said, "the plate record (clip, source, plate) in " + file->string()})
                EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
        }
    }
}

// A record's "depth" says what the delivery takes the stills for (a float plate goes back
// through the recipe's transfer, an 8-bit plate is its own master): one that is not the
// depth its stills decode at fails the delivery naming the record and the member, before
// anything is delivered, whichever way it is off. An 8-bit record whose stills are gone
// has nothing to hold against.
TEST(PlateRecord, ADepthThatIsNotTheStillsIsRefusedNamingTheRecord) {
    struct Case {
        int stills;        // the depth they decode at
        const char* said;  // the record's depth
        bool folder_gone;
        bool refused;
    };
    const std::vector<Case> cases = {
        {CV_8U, "float", false, true},    {CV_8U, "16-bit", false, true},  {CV_16U, "8-bit", false, true},
        {CV_16U, "float", false, true},   {CV_32F, "8-bit", false, true},  {CV_32F, "16-bit", false, true},
        {CV_8U, "8-bit", false, false},   {CV_16U, "16-bit", false, false}, {CV_32F, "float", false, false},
        {CV_16U, "8-bit", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stills of depth " << c.stills << " recorded as " << c.said
                                          << (c.folder_gone ? ", folder gone" : ""));
        TempDir tmp;
        const fs::path plate = tmp / "plates" / "shot";
        const fs::path project = project_of(tmp, plate, c.stills, false);
        const std::optional<fs::path> file = project_file(project);
        ASSERT_TRUE(file);
        Json doc = project_testing::read_json(*file);
        doc["clip"]["source"][std::string(PLATE_RECORD_KEY)]["depth"] = c.said;
        write_file(*file, json::dumps(doc));
        if (c.folder_gone) fs::remove_all(plate);
        for (const char* job : {"the removal", "the Edge Fix"}) {
            if (!c.refused) {
                EXPECT_TRUE(recorded_plate_for_delivery(project, job));
                continue;
            }
            try {
                recorded_plate_for_delivery(project, job);
                ADD_FAILURE() << "not refused";
            } catch (const RuzevuzidError& e) {
                const std::string said = e.what();
                for (const std::string& part :
                     {"the plate record (clip, source, plate) in " + file->string() + " is damaged",
                      std::string("its depth \"") + c.said + "\" is not that of its stills", (plate / "shot.1001").string()})
                    EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
            }
        }
    }
}

}  // namespace plate_record_test
}  // namespace tsy::project
