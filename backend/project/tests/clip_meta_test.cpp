/*
 * Checks how a clip's settings are read from and written to the "clip" object of a project's .tsy
 * JSON file. Most tests build a throwaway project with make_project, call a load or save, then
 * compare the result or reread the file from disk. Plain loads fall back to a default on odd
 * values, while the checked reads and the import guard throw. Saves are held to two rules: change
 * only their own key, and leave the file's bytes alone when they fail. The last tests run saves
 * from threads, child processes and a concurrent rename against one file.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/base/core/errors.h"
#include "backend/project/clip_meta.h"
#include "backend/project/generation.h"
#include "backend/project/project_file.h"
#include "backend/shotdirs/tree.h"
#include "test_support.h"

namespace tsy::project {
namespace clip_meta_test {

using import_recipe::ImportRecipe;
using project_testing::names_in;
using project_testing::make_project;
using project_testing::read_file;
using project_testing::read_json;
using project_testing::TempDir;
using project_testing::write_file;
using in_out_range::InOutRange;
namespace fs = std::filesystem;

// The struct itself accepts a back-to-front range, here 5 to 2, and carries it through to_dict and
// from_dict unchanged; order is only enforced on saving. The two error types tell a missing member
// (KeyError) from a value that is no object at all (TypeError).
TEST(InOutRangeRecord, DictFormAndErrors) {
    InOutRange r{.in_point = 5, .out_point = 2};
    EXPECT_EQ(json::dumps(r.to_dict()), "{\"in_point\": 5, \"out_point\": 2}");
    EXPECT_EQ(InOutRange::from_dict(r.to_dict()), r);
    EXPECT_THROW(InOutRange::from_dict(Json{{"in_point", 5}}), KeyError);
    for (const Json& bad : {Json(), Json(3), Json::array(), Json("text")})
        EXPECT_THROW(InOutRange::from_dict(bad), TypeError) << bad.dump();
}

// The start frame every run places masks and mattes by: taken only when it is a whole
// frame number and agrees with the numbers of the master's frames, refused otherwise
// naming the project file and the member.
TEST(ClipMeta, TheCheckedStartFrameAgreesWithThePlatesFrameNames) {
    TempDir tmp;
    struct Case {
        std::string stored;   // "start_frame" as JSON text; empty: absent
        std::vector<std::string> frames;  // the master's frame files
        std::optional<std::int64_t> start;  // none: refused
    };
    // The numbers jump from 1002 to 1006, so a gap must not upset the check. The dot file carries
    // 0001 and must be passed over: if it counted, the first frame would be 1 and the stored "1"
    // below would be accepted instead of refused.
    const std::vector<std::string> plate = {"quay.1001.png", "quay.1002.png", "quay.1006.png", ".quay.0001.png"};
    // The check is stricter than load_start_frame: 1001.0 and the text "1001" are whole numbers
    // and pass, but 1001.5 is refused rather than cut to 1001, and true is not read as 1. 1002 is
    // refused although a frame has that number, because the first frame is 1001.
    // 18446744073709551616 is 2^64, beyond std::int64_t. With no frames, or unnumbered ones, there
    // is nothing to disagree with and the stored 7 stands.
    const std::vector<Case> cases = {
        {"1001", plate, 1001},
        {"", plate, 1001},
        {"\"1001\"", plate, 1001},
        {"1001.0", plate, 1001},
        {"1", plate, {}},
        {"1000", plate, {}},
        {"1002", plate, {}},
        {"1.5", plate, {}},
        {"1001.5", plate, {}},
        {"-1", plate, {}},
        {"true", plate, {}},
        {"\"ten\"", plate, {}},
        {"[1001]", plate, {}},
        {"{}", plate, {}},
        {"18446744073709551616", plate, {}},
        {"7", {}, 7},
        {"7", {"a.png", "b.png"}, 7},
        {"0", {"frame.0000.png", "frame.0001.png"}, 0},
    };
    // The counter gives each case its own folder, p1, p2 and so on, so frame files written for one
    // case cannot influence the next. It also supplies the project file's name that the refusal is
    // searched for.
    int n = 0;
    for (const Case& c : cases) {
        Json block = Json::object();
        // An empty text leaves the member out altogether, so this case covers a project that never
        // stored a start frame.
        if (!c.stored.empty()) block["start_frame"] = json::loads(c.stored);
        const fs::path dir = make_project(tmp.path(), "p" + std::to_string(++n), {{"clip", block}});
        const fs::path frames = dir / shotdirs::frames_subdir();
        fs::create_directories(frames);
        // The content is a single letter, not a PNG, so the answer has to come from the file names
        // without decoding any image.
        for (const std::string& name : c.frames) write_file(frames / name, "x");
        SCOPED_TRACE(c.stored);
        // This asks whether a start is expected, not whether it is nonzero, so the case that
        // expects frame 0 also takes this branch.
        if (c.start) {
            EXPECT_EQ(checked_start_frame(dir), *c.start);
            continue;
        }
        try {
            checked_start_frame(dir);
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test as well.
            ADD_FAILURE() << "taken";
        } catch (const ValueError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find((dir / ("p" + std::to_string(n) + ".tsy")).string()), std::string::npos) << text;
            EXPECT_NE(text.find("\"start_frame\""), std::string::npos) << text;
            // The text is meant for a user, so wording from the conversion or the JSON library
            // must not leak into it.
            for (const char* foreign : {"int()", "stoll", "json.exception", "invalid literal"})
                EXPECT_EQ(text.find(foreign), std::string::npos) << text;
        }
    }
}

// Whether the clip holds its own copy of its source: only true or false are taken; any
// other value is refused naming the file and the member rather than read as a copy.
TEST(ClipMeta, SourceCopiedIsTrueOrFalseOrRefused) {
    TempDir tmp;
    // One project serves all cases because the source object is passed in as an argument. The
    // folder is still needed, since a refusal has to name its project file.
    const fs::path dir = make_project(tmp.path(), "p", {{"clip", Json::object()}});
    const std::string file = (dir / "p.tsy").string();
    struct Case {
        Json source;
        std::optional<bool> copied;  // none: refused
    };
    // A missing member and an explicit null both mean "not copied". The number 1 is refused even
    // though it would convert to true, as are text, arrays and objects.
    const std::vector<Case> cases = {
        {Json::object(), false},       {Json{{"copied", nullptr}}, false},
        {Json{{"copied", true}}, true}, {Json{{"copied", false}}, false},
        {Json{{"copied", "yes"}}, {}},  {Json{{"copied", 1}}, {}},
        {Json{{"copied", Json::array()}}, {}}, {Json{{"copied", Json::object()}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.dump());
        // Tests for the presence of an expected answer; an expected false comes through here too
        // and is compared, not treated as a refusal.
        if (c.copied) {
            EXPECT_EQ(source_copied(dir, c.source), *c.copied);
            continue;
        }
        try {
            (void)source_copied(dir, c.source);
            ADD_FAILURE() << "taken";
        } catch (const ValueError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(file), std::string::npos) << text;
            EXPECT_NE(text.find("\"source.copied\""), std::string::npos) << text;
            EXPECT_EQ(text.find("json.exception"), std::string::npos) << text;
        }
    }
}

// The folder exists but holds no .tsy file. Each load must still answer: 1001 for the start frame,
// the folder's name for the clip, a default recipe, and none for the rest.
TEST(ClipMeta, LoadsWithoutAProjectFile) {
    TempDir tmp;
    const fs::path dir = tmp / "Harbour_3";
    fs::create_directories(dir);
    EXPECT_EQ(read_clip_json(dir), std::nullopt);
    EXPECT_FALSE(project_has_clip(dir));
    EXPECT_EQ(load_start_frame(dir), 1001);
    EXPECT_EQ(load_in_out_range(dir), std::nullopt);
    EXPECT_EQ(load_last_frame(dir), std::nullopt);
    EXPECT_EQ(load_export_dir(dir), std::nullopt);
    EXPECT_EQ(unfinished_import(dir), std::nullopt);
    EXPECT_EQ(load_import_recipe(dir), ImportRecipe{});
    EXPECT_EQ(clip_name(dir), "Harbour_3");
    // With trailing slashes, the last component of a std::filesystem path is empty, so the name
    // has to be taken after they are dropped.
    EXPECT_EQ(clip_name(dir.string() + "//"), "Harbour_3");
}

TEST(ClipMeta, StoredValuesLoadByTheirConversionRules) {
    TempDir tmp;
    struct Case {
        std::string block;  // the "clip" value as JSON text
        std::int64_t start;
        std::optional<std::int64_t> last;
        std::optional<InOutRange> range;
        std::optional<std::string> export_dir;
        bool has_clip;
    };
    // Start and last frame convert leniently: " 12 " gives 12, 1001.7 is cut to 1001 and true
    // gives 1. What cannot convert yields 1001 for the start and none for the last frame. A range
    // needs both points as numbers, so a missing out point or the text "5" voids it whole, while 5
    // to 2 still loads. An empty or non-text export folder counts as none. An empty object is a
    // clip; null and an array are not.
    const std::vector<Case> cases = {
        {R"({"start_frame": "1001", "last_frame_index": 7})", 1001, 7, {}, {}, true},
        {R"({"start_frame": 1001.7, "last_frame_index": " 12 "})", 1001, 12, {}, {}, true},
        {R"({"start_frame": "ten", "last_frame_index": "ten"})", 1001, {}, {}, {}, true},
        {R"({"start_frame": true, "last_frame_index": null})", 1, {}, {}, {}, true},
        {R"({"start_frame": [1], "last_frame_index": {}})", 1001, {}, {}, {}, true},
        {R"({"in_out_range": {"in_point": 5}})", 1001, {}, {}, {}, true},
        {R"({"in_out_range": {"in_point": 5, "out_point": 2}})", 1001, {}, InOutRange{5, 2}, {}, true},
        {R"({"in_out_range": 7, "export_dir": ""})", 1001, {}, {}, {}, true},
        {R"({"in_out_range": {"in_point": "5", "out_point": 2}, "export_dir": 0})", 1001, {}, {}, {}, true},
        {R"({"export_dir": "/exports"})", 1001, {}, {}, "/exports", true},
        {R"({})", 1001, {}, {}, {}, true},
        {R"(null)", 1001, {}, {}, {}, false},
        {R"([])", 1001, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        // Every case reuses the folder p, so the loop relies on make_project replacing the
        // previous p.tsy.
        const fs::path dir = make_project(tmp.path(), "p", {{"display_name", "P"}, {"clip", json::loads(c.block)}});
        EXPECT_EQ(load_start_frame(dir), c.start) << c.block;
        EXPECT_EQ(load_last_frame(dir), c.last) << c.block;
        EXPECT_EQ(load_in_out_range(dir), c.range) << c.block;
        EXPECT_EQ(load_export_dir(dir), c.export_dir) << c.block;
        EXPECT_EQ(project_has_clip(dir), c.has_clip) << c.block;
    }
}

TEST(ClipMeta, SavesChangeOneKeyAndKeepTheRest) {
    TempDir tmp;
    // "future_key" and "promptbench" stand for data these saves know nothing about. Both must
    // survive, one inside the clip block and one beside it.
    const fs::path dir = make_project(tmp.path(), "p",
                                      {{"version", 2},
                                       {"display_name", "P"},
                                       {"clip", {{"name", "p"}, {"future_key", {1, 2}}}},
                                       {"promptbench", {{"version", 6}}}});
    // Saves convert before storing: 1001.0 is written as the integer 1001, and the text "42" below
    // as the number 42.
    save_start_frame(dir, 1001.0);
    save_last_frame(dir, "42");
    save_in_out_range(dir, InOutRange{3, 9});
    save_export_dir(dir, fs::path("/out/dir"));
    save_import_recipe(dir, ImportRecipe{.float_transfer = "clamp"});
    Json doc = read_json(dir / "p.tsy");
    EXPECT_EQ(doc["promptbench"], (Json{{"version", 6}}));
    EXPECT_EQ(doc["clip"]["future_key"], (Json{1, 2}));
    EXPECT_EQ(doc["clip"]["start_frame"], 1001);
    // Needed beside the comparison above, because JSON numbers compare by value and a stored
    // 1001.0 would equal 1001 too.
    EXPECT_TRUE(doc["clip"]["start_frame"].is_number_integer());
    EXPECT_EQ(doc["clip"]["last_frame_index"], 42);
    EXPECT_EQ(doc["clip"]["in_out_range"], (Json{{"in_point", 3}, {"out_point", 9}}));
    EXPECT_EQ(load_export_dir(dir), "/out/dir");
    EXPECT_EQ(load_import_recipe(dir).float_transfer, "clamp");

    // An empty path and a missing value both mean "remove the key". The loop below checks that the
    // keys are gone, not left behind holding null or an empty text.
    save_export_dir(dir, fs::path(""));
    save_start_frame(dir, std::nullopt);
    save_in_out_range(dir, std::nullopt);
    save_import_recipe(dir, std::nullopt);
    doc = read_json(dir / "p.tsy");
    for (const char* key : {"export_dir", "start_frame", "in_out_range", "import"}) EXPECT_FALSE(doc["clip"].contains(key)) << key;

    // Conversion has to fail before the file is touched, so the bytes are compared rather than the
    // parsed values. Text that is no number gives ValueError, a value of the wrong kind TypeError.
    const std::string before = read_file(dir / "p.tsy");
    EXPECT_THROW(save_start_frame(dir, "abc"), ValueError);
    EXPECT_THROW(save_last_frame(dir, Json::array()), TypeError);
    EXPECT_EQ(read_file(dir / "p.tsy"), before);
}

// A back-to-front range is refused naming both ends and leaves the file as it was; one a
// project already holds still loads, for the run over it to refuse.
TEST(ClipMeta, ABackToFrontInOutRangeIsRefusedWhenSaved) {
    TempDir tmp;
    const fs::path dir = make_project(tmp.path(), "p", {{"display_name", "P"}, {"clip", Json::object()}});
    // Equal ends are allowed: 4 to 4 is a range of one frame. This save also sets the bytes that
    // the refused one must leave in place.
    save_in_out_range(dir, InOutRange{4, 4});
    const std::string before = read_file(dir / "p.tsy");
    try {
        save_in_out_range(dir, InOutRange{10, 5});
        ADD_FAILURE() << "saved";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("in point 10 lies after the out point 5"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(dir / "p.tsy"), before);
    // The back-to-front range is put straight into the project's JSON, since save_in_out_range
    // would refuse to write it.
    const fs::path held = make_project(tmp.path(), "q",
                                       {{"display_name", "Q"}, {"clip", {{"in_out_range", {{"in_point", 9}, {"out_point", 2}}}}}});
    EXPECT_EQ(load_in_out_range(held), (InOutRange{9, 2}));
}

TEST(ClipMeta, BlockOfAnotherKindIsReplacedByTheSavedKey) {
    TempDir tmp;
    for (const Json& odd : {Json(), Json::array(), Json("x")}) {
        const fs::path dir = make_project(tmp.path(), "p", {{"display_name", "P"}, {"clip", odd}});
        EXPECT_FALSE(project_has_clip(dir));
        // Saving "no last frame" has no value to store, yet it still turns the odd block into an
        // empty object. The project therefore counts as holding a clip afterwards, where it did
        // not before.
        save_last_frame(dir, std::nullopt);
        EXPECT_EQ(read_json(dir / "p.tsy")["clip"], Json::object());
        EXPECT_TRUE(project_has_clip(dir));
    }
}

TEST(ClipMeta, WriteClipJsonReplacesTheBlockOnly) {
    TempDir tmp;
    const fs::path dir = make_project(tmp.path(), "p",
                                      {{"display_name", "P"},
                                       {"importing", "/a/seq"},
                                       {"generation_state", {{"version", 1}}},
                                       {"clip", {{"start_frame", 5}, {"in_out_range", {{"in_point", 0}, {"out_point", 1}}}}}});
    // The new block replaces the old one whole, with no merging: start_frame and in_out_range are
    // gone afterwards. "importing" stays, so writing the clip does not itself end the record of an
    // unfinished import; forget_unfinished_import does that.
    write_clip_json(dir, {{"name", "n"}, {"source", {{"copied", false}}}});
    Json doc = read_json(dir / "p.tsy");
    EXPECT_EQ(doc["clip"], (Json{{"name", "n"}, {"source", {{"copied", false}}}}));
    EXPECT_EQ(doc["display_name"], "P");
    EXPECT_EQ(doc["importing"], "/a/seq");
    EXPECT_EQ(doc["generation_state"], (Json{{"version", 1}}));
    EXPECT_THROW(write_clip_json(dir, Json::array()), TypeError);
}

// Loads give defaults, every save fails, and the file keeps its bytes: a file that may
// still hold the user's data is never replaced by a stub.
TEST(ClipMeta, UnreadableProjectFileIsNeverReplaced) {
    TempDir tmp;
    // The first text is cut-off JSON; the other two parse but are not objects. All three must
    // count as unreadable, because adding a key to any of them would mean discarding what is
    // there.
    for (const std::string content : {"{\"clip\": {\"name\": ", "[1, 2, 3]", "\"text\""}) {
        const fs::path dir = make_project(tmp.path(), "p", Json::object());
        write_file(dir / "p.tsy", content);
        EXPECT_EQ(read_clip_json(dir), std::nullopt);
        EXPECT_EQ(load_start_frame(dir), 1001);
        EXPECT_EQ(clip_name(dir), "p");
        // The list covers the other writers of the same file too, the project name and the
        // generation state, since one that started afresh would wipe the clip as well. The lambdas
        // hold dir by reference and run within the same loop pass, while it is alive.
        const std::vector<std::pair<std::string, std::function<void()>>> saves = {
            {"start", [&] { save_start_frame(dir, 5); }},
            {"last", [&] { save_last_frame(dir, 5); }},
            {"range", [&] { save_in_out_range(dir, InOutRange{1, 2}); }},
            {"export", [&] { save_export_dir(dir, fs::path("/x")); }},
            {"recipe", [&] { save_import_recipe(dir, ImportRecipe{}); }},
            {"block", [&] { write_clip_json(dir, {{"name", "x"}}); }},
            {"forget", [&] { forget_unfinished_import(dir); }},
            {"name", [&] { set_project_name(dir, "Other"); }},
            {"generation", [&] { set_last_active_tool(dir, "ltx"); }},
        };
        for (const auto& [what, save] : saves) {
            EXPECT_THROW(save(), UnreadableJSON) << what << " on " << content;
            EXPECT_EQ(read_file(dir / "p.tsy"), content) << what;
        }
    }
}

TEST(ClipMeta, SavesIntoADeletedProjectFailAndMakeNothing) {
    TempDir tmp;
    const fs::path dir = tmp / "gone";
    // A save must not create the project folder on its way, or a deleted project would come back
    // as a folder holding just one key.
    EXPECT_THROW(save_start_frame(dir, 5), fs::filesystem_error);
    EXPECT_THROW(write_clip_json(dir, Json::object()), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir));
}

TEST(ClipMeta, SaveIntoAFolderWithoutProjectFileMakesOneNamedAfterTheFolder) {
    TempDir tmp;
    const fs::path dir = tmp / "Pier_2";
    fs::create_directories(dir);
    save_last_frame(dir, std::nullopt);
    EXPECT_EQ(read_json(dir / "Pier_2.tsy"), (Json{{"clip", Json::object()}}));
    EXPECT_TRUE(project_has_clip(dir));
}

TEST(ClipMeta, ClipNameIsAlwaysASafeStem) {
    TempDir tmp;
    // The stored name is cleaned on reading, so a hand-edited project cannot steer file names out
    // of its folder: "../../etc/passwd" becomes "etc_passwd". When nothing usable is left, as with
    // ".." or an empty text, the folder's name p steps in. A number is taken as its text.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"harbour_0040", "harbour_0040"},
        {std::string(59, 'a') + "_", std::string(59, 'a') + "_"},  // a stem cut after "_" stays
        {"../../etc/passwd", "etc_passwd"},
        {"/abs/name", "abs_name"},
        {"My Clip", "My_Clip"},
        {"..", "p"},
        {"", "p"},
        {42, "42"},
    };
    for (const auto& [stored, expected] : cases) {
        const fs::path dir = make_project(tmp.path(), "p", {{"clip", {{"name", stored}}}});
        EXPECT_EQ(clip_name(dir), expected) << stored.dump();
    }
    fs::create_directories(tmp / "q/sub");
    // The plain last component here would be "..", so the path must be resolved to q before its
    // name is taken.
    EXPECT_EQ(clip_name(tmp / "q/sub/.."), "q");
}

TEST(ClipMeta, ImportGuard) {
    TempDir tmp;
    const fs::path seq = tmp / "a/seq";
    const fs::path dir = make_project(tmp.path(), "p", {{"importing", seq.string()}});
    try {
        // Without a source the caller cannot be resuming anything, so any recorded import is a
        // reason to refuse.
        detail::_refuse_unless_free(dir);
        ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "project holds an unfinished import of " + seq.string() + ": " + dir.string());
    }
    EXPECT_NO_THROW(detail::_refuse_unless_free(dir, seq));
    // The folders are compared after tidying: "a/./x/../seq/" comes down to "a/seq". None of them
    // exists on disk, so the match must not depend on finding them.
    EXPECT_NO_THROW(detail::_refuse_unless_free(dir, tmp / "a/./x/../seq/"));
    EXPECT_THROW(detail::_refuse_unless_free(dir, tmp / "b/seq"), ValueError);
    EXPECT_THROW(detail::_refuse_unless_free(dir, tmp / "a/SEQ"), ValueError);  // case matters here

    forget_unfinished_import(dir);
    EXPECT_EQ(unfinished_import(dir), std::nullopt);
    forget_unfinished_import(dir);  // nothing to forget: fine
    EXPECT_NO_THROW(detail::_refuse_unless_free(dir, tmp / "b/seq"));

    // A clip block outranks the import record. Even the recorded folder "/x" may not resume here,
    // and the empty block is enough to count as a clip.
    const fs::path full = make_project(tmp.path(), "full", {{"clip", Json::object()}, {"importing", "/x"}});
    try {
        detail::_refuse_unless_free(full, fs::path("/x"));
        ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "project already holds its clip: " + full.string());
    }
}

TEST(ClipMeta, SameSource) {
    TempDir tmp;
    const fs::path cwd = fs::current_path();
    // Relative paths are resolved against the working directory, which belongs to the whole
    // process. It is put back at the end, before tmp goes away, and the checks between are EXPECT
    // rather than ASSERT so that a failed one does not skip that step.
    fs::current_path(tmp.path());
    EXPECT_TRUE(same_source("shots/a.mov", tmp / "shots/./a.mov"));
    EXPECT_TRUE(same_source("shots//b/../a.mov", "shots/a.mov"));
    EXPECT_FALSE(same_source("shots/A.mov", "shots/a.mov"));
    fs::current_path(cwd);
}

// Writers of different keys, in threads and in processes at once, never lose each
// other's change.
TEST(ClipMeta, ConcurrentEditsLoseNothing) {
    TempDir tmp;
    const fs::path dir = make_project(tmp.path(), "p", {{"display_name", "P"}});
    constexpr int kRounds = 15;

    // The children are forked before any thread starts. A fork copies only the calling thread, so
    // a lock held by another one at that moment would stay locked in the child for good.
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed expectation in the child would not be seen by the parent's test run, so the
            // exit code carries the result. Leaving through _exit keeps the child from running the
            // remaining tests or the destructor of tmp, whose folder the parent still uses.
            int code = 0;
            try {
                for (int i = 0; i < kRounds; ++i)
                    detail::_set_clip_meta(dir, "child_" + std::to_string(c) + "_" + std::to_string(i), i);
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    // Each thread keeps to its own keys, so the final values are known whatever the interleaving.
    // What can go wrong is a writer putting back a stale copy of the whole file and dropping keys
    // saved meanwhile.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) save_last_frame(dir, i);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) set_last_active_tool(dir, i % 2 ? "ltx" : "flux2");
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) detail::_set_clip_meta(dir, "thread_" + std::to_string(i), i);
    });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Both parts are needed: a child killed by a signal has no exit code to trust, and a code
        // of 1 means one of its saves threw.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    Json doc = read_json(dir / "p.tsy");
    EXPECT_EQ(doc["display_name"], "P");
    EXPECT_EQ(doc["clip"]["last_frame_index"], kRounds - 1);
    // With 15 rounds the last i is 14, which is even, so "flux2" is the final value.
    EXPECT_EQ(doc["generation_state"]["last_active_tool"], "flux2");
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(doc["clip"]["thread_" + std::to_string(i)], i);
        for (int c = 0; c < 2; ++c) EXPECT_EQ(doc["clip"]["child_" + std::to_string(c) + "_" + std::to_string(i)], i);
    }
}

// A rename moves the file while saves run: every save lands in the one project file,
// and no second file holding only the saved key appears beside it.
TEST(ClipMeta, SavesRacingRenamesKeepOneFile) {
    TempDir tmp;
    // The file starts as A.tsy inside the folder p, so saves have to find the project file rather
    // than derive its name from the folder.
    const fs::path dir = make_project(tmp.path(), "p", {{"display_name", "P"}}, "A.tsy");
    constexpr int kRounds = 40;
    std::thread renamer([&] {
        for (int i = 0; i < kRounds; ++i) set_project_name(dir, i % 2 ? "A" : "B");
    });
    for (int i = 0; i < kRounds; ++i) detail::_set_clip_meta(dir, "key_" + std::to_string(i), i);
    renamer.join();

    std::vector<std::string> files;
    for (const auto& name : names_in(dir))
        if (name.ends_with(".tsy")) files.push_back(name);
    // An ASSERT, because front() below needs an entry. Two files would mean that a save missed the
    // renamed file and made a new one.
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    Json doc = read_json(dir / files.front());
    // The last of the 40 renames has i = 39, which is odd, so the project ends up as "A".
    EXPECT_EQ(doc["display_name"], "A");
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(doc["clip"]["key_" + std::to_string(i)], i) << i;
}

}  // namespace clip_meta_test
}  // namespace tsy::project
