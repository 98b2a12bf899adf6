/*
 * Exercises reading, writing, editing and renaming JSON files on disk, each test in a scratch
 * folder of its own. The tests plant raw text, call the module, then compare the exact bytes and
 * the file names left behind, so a stray temporary file fails a test as surely as a wrong value.
 * Edits are checked as one locked step from read to write, with competing writers in two processes
 * and in two threads. The last tests tie the writer to the reader: a document must fit the size
 * and nesting the reader accepts, or the old file stays.
 */
#include "backend/base/core/json_state.h"
#include "backend/base/core/json_bounds.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace json_state_test {

namespace fs = std::filesystem;
namespace js = tsy::json_state;
using tsy::Json;

class JsonState : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart and the test name keeps tests within
        // one process apart.
        dir_ = fs::temp_directory_path() /
               ("tsy_json_state_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by a run that died could carry this name;
        // its old files would show up in files().
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller reads it.
    static void put(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that is missing gives the same empty string as a file with no bytes, so tests that
    // care about existence check it separately.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Names directly in the folder, the service folder left out.
    std::set<std::string> files() const {
        std::set<std::string> names;
        // An edit puts its lock file under .tessaly and leaves it there, so counting that folder
        // would break the name comparisons made after edits.
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != ".tessaly") names.insert(e.path().filename());
        return names;
    }

    fs::path dir_;
};

// Absence is a normal answer, even when the parent folder is absent too. A top-level list is also
// fine for read; only edit insists on an object.
TEST_F(JsonState, ReadGivesNoneForNoFileAndAnyDocumentOtherwise) {
    EXPECT_FALSE(js::read(dir_ / "none.json").has_value());
    EXPECT_FALSE(js::read(dir_ / "no_folder" / "none.json").has_value());
    put(dir_ / "list.json", "[1, 2]");
    EXPECT_EQ(js::read(dir_ / "list.json"), Json::parse("[1, 2]"));
    put(dir_ / "doc.json", R"({"b": 1, "a": {"x": null}})");
    const auto doc = js::read(dir_ / "doc.json");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->dump(), R"({"b":1,"a":{"x":null}})");  // key order kept
}

// A file that exists but can't be parsed must raise, not look absent: a caller told "none" could
// start a new document over the user's data.
TEST_F(JsonState, UnreadableFilesRaiseWithThePathAndReason) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: a folder in the file's place
    } cases[] = {
        {"empty.json", ""},
        {"cut.json", "{\"a\": 1"},
        {"words.json", "not json"},
        {"folder.json", nullptr},
    };
    for (const auto& c : cases) {
        const fs::path p = dir_ / c.name;
        // The test is on the pointer, not the length: "" still makes a file of zero bytes, and
        // nullptr makes the folder.
        if (c.content) put(p, c.content);
        else fs::create_directory(p);
        try {
            js::read(p);
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const tsy::UnreadableJSON& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(p.string()), std::string::npos) << text;
            // Ten characters beyond the path's own length is a rough sign that a reason follows
            // the path, without fixing its wording.
            EXPECT_GT(text.size(), p.string().size() + 10) << "no reason in: " << text;
        }
    }
}

TEST_F(JsonState, WriteLayoutFollowsTheOptions) {
    const Json doc = Json::parse(R"({"name": "caf\u00e9", "n": [1, 2], "e": {}})");
    struct Case {
        js::WriteOptions options;
        std::string expected;
    } cases[] = {
        {{}, "{\n  \"name\": \"caf\\u00e9\",\n  \"n\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}"},
        {{.indent = std::nullopt}, "{\"name\": \"caf\\u00e9\", \"n\": [1, 2], \"e\": {}}"},
        {{.indent = 1, .ensure_ascii = false},
         "{\n \"name\": \"caf\xc3\xa9\",\n \"n\": [\n  1,\n  2\n ],\n \"e\": {}\n}"},
    };
    const fs::path p = dir_ / "layout.json";
    // The cases share one path, so the second and third writes also show that an existing file is
    // replaced whole, with no tail of a longer earlier text.
    for (const auto& c : cases) {
        js::write(p, doc, c.options);
        EXPECT_EQ(slurp(p), c.expected);
        EXPECT_EQ(js::read(p), doc);
    }
    EXPECT_EQ(files(), std::set<std::string>{"layout.json"});
}

// A plain write doesn't create parent folders, and the failure must come without any leftover, not
// even a service folder.
TEST_F(JsonState, WriteIntoAMissingFolderFailsAndLeavesNothing) {
    EXPECT_THROW(js::write(dir_ / "gone" / "x.json", Json::object()), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(JsonState, EditStartsFromAnEmptyObjectAndWritesBackWhole) {
    const fs::path p = dir_ / "project.tsy";
    js::edit(p, [](Json& doc) {
        EXPECT_EQ(doc, Json::object());
        doc["version"] = 2;
        doc["display_name"] = "Shot";
    });
    // The second edit sees the keys of the first and adds to them. Layout belongs to the call, not
    // the file: the indented text of the first edit becomes one line here.
    js::edit(p, [](Json& doc) { doc["clip"] = {{"fps", 24}}; }, {.indent = std::nullopt});
    EXPECT_EQ(slurp(p), R"({"version": 2, "display_name": "Shot", "clip": {"fps": 24}})");
    // The lock file is named after the document and outlives the edit, so its presence does not
    // mean that the lock is held.
    EXPECT_TRUE(fs::exists(dir_ / ".tessaly" / "project.tsy.lock"));
    EXPECT_EQ(files(), std::set<std::string>{"project.tsy"});
}

TEST_F(JsonState, EditWhoseChangeThrowsLeavesTheFileExactlyAsItWas) {
    const fs::path p = dir_ / "project.tsy";
    const std::string original = "{\"a\":1,   \"b\": [2]}\n";  // a layout the module never writes
    put(p, original);
    EXPECT_THROW(js::edit(p,
                          [](Json& doc) {
                              // The document is altered before the throw, so the test would catch
                              // an edit that saved whatever the change had done so far.
                              doc["a"] = 99;
                              doc.erase("b");
                              throw std::runtime_error("change failed");
                          }),
                 std::runtime_error);
    EXPECT_EQ(slurp(p), original);
    EXPECT_EQ(files(), std::set<std::string>{"project.tsy"});

    // Without a file, a failed change creates none.
    EXPECT_THROW(js::edit(dir_ / "new.json", [](Json&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(dir_ / "new.json"));

    // The lock was released: the next edit goes through.
    js::edit(p, [](Json& doc) { doc["c"] = 3; });
    EXPECT_EQ(js::read(p)->at("c"), 3);
}

// Text that doesn't parse and text that parses to something other than an object are refused
// alike, before the change is called, since the change is promised an object.
TEST_F(JsonState, EditRefusesAFileItCannotReadAndNeverReplacesIt) {
    struct Case {
        const char* name;
        const char* content;
    } cases[] = {
        {"broken.tsy", "{\"clip\": "},
        {"list.json", "[1, 2, 3]"},
        {"text.json", "\"just text\""},
    };
    for (const auto& c : cases) {
        const fs::path p = dir_ / c.name;
        put(p, c.content);
        bool called = false;
        try {
            js::edit(p, [&](Json&) { called = true; });
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const tsy::UnreadableJSON& e) {
            EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
        }
        EXPECT_FALSE(called) << c.name;
        EXPECT_EQ(slurp(p), c.content);
    }
}

// An edit creates the service folder when needed, but it must not bring back a project folder that
// was deleted. std::system_error is the base of filesystem_error, so either type passes.
TEST_F(JsonState, EditInAFolderThatIsGoneFailsAndCreatesNothing) {
    const fs::path gone = dir_ / "deleted_project";
    bool called = false;
    EXPECT_THROW(js::edit(gone / "p.tsy", [&](Json&) { called = true; }), std::system_error);
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(gone));
}

// Each writer bumps its own key; with the lock held from read to write no increment of
// either key is lost.
void bump(const fs::path& p, const std::string& key, int times) {
    for (int i = 0; i < times; ++i) {
        js::edit(p, [&](Json& doc) {
            // The default of 0 starts a key that is not there yet, so 150 calls on a fresh file
            // leave the key at exactly 150.
            const int n = doc.value(key, 0);
            std::this_thread::yield();  // widen the window between read and write
            doc[key] = n + 1;
        });
    }
}

// Each process writes the whole document, the other's key included. Without a lock the parent
// could read child = 10, the child save 11, and the parent then put 10 back, leaving a final count
// short of 150.
TEST_F(JsonState, EditsFromTwoProcessesLoseNothing) {
    const fs::path p = dir_ / "shared.json";
    constexpr int kTimes = 150;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        // An exception leaving this block would unwind the child into the test runner and run
        // further tests a second time. The child reports through its exit code instead, and _exit
        // skips the exit handlers and buffered output inherited from the parent.
        try {
            bump(p, "child", kTimes);
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    bump(p, "parent", kTimes);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by exiting, not by a signal, so this is
    // asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto doc = js::read(p);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->value("parent", 0), kTimes);
    EXPECT_EQ(doc->value("child", 0), kTimes);
    EXPECT_EQ(files(), std::set<std::string>{"shared.json"});
}

// Some file locks belong to the process and don't hold back its other threads, so exclusion
// between threads needs a test besides the one with fork.
TEST_F(JsonState, EditsFromTwoThreadsExcludeEachOther) {
    const fs::path p = dir_ / "shared.json";
    constexpr int kTimes = 150;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto work = [&](const std::string& key) {
        for (int i = 0; i < kTimes; ++i) {
            js::edit(p, [&](Json& doc) {
                // fetch_add returns the count before the addition: 0 means this change runs alone,
                // anything else that the other thread is inside its own change.
                if (inside.fetch_add(1) != 0) ++overlaps;
                const int n = doc.value(key, 0);
                std::this_thread::yield();
                doc[key] = n + 1;
                inside.fetch_sub(1);
            });
        }
    };
    std::thread a(work, "a");
    std::thread b(work, "b");
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    const auto doc = js::read(p);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->value("a", 0), kTimes);
    EXPECT_EQ(doc->value("b", 0), kTimes);
}

// A plain POSIX rename silently replaces an existing target, so the refusal has to come from the
// module. Both files must keep their bytes after it.
TEST_F(JsonState, RenameMovesButNeverOverwrites) {
    const fs::path old_name = dir_ / "Old.tsy";
    const fs::path new_name = dir_ / "New.tsy";
    const fs::path taken = dir_ / "Taken.tsy";
    put(old_name, R"({"display_name": "New"})");
    put(taken, R"({"display_name": "Taken"})");

    try {
        js::rename(old_name, taken);
        ADD_FAILURE() << "overwrote " << taken;
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
        EXPECT_EQ(e.path1(), old_name);
        EXPECT_EQ(e.path2(), taken);
    }
    EXPECT_EQ(slurp(old_name), R"({"display_name": "New"})");
    EXPECT_EQ(slurp(taken), R"({"display_name": "Taken"})");

    js::rename(old_name, new_name);
    EXPECT_EQ(files(), (std::set<std::string>{"New.tsy", "Taken.tsy"}));
    EXPECT_EQ(slurp(new_name), R"({"display_name": "New"})");

    EXPECT_THROW(js::rename(dir_ / "Missing.tsy", dir_ / "Other.tsy"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir_ / "Other.tsy"));
}

// A value nested `depth` deep: lists in lists around one number, under a project-like key.
Json nest(std::size_t depth) {
    // nest(3) gives "received": [[[7]]], two lists from the loop and one from the return line. The
    // outer object adds a level, so the document nests depth + 1 deep, and MAX_DEPTH - 1 is the
    // argument that lands on the bound.
    Json inner = 7;
    for (std::size_t i = 1; i < depth; ++i) inner = Json::array({std::move(inner)});
    return Json{{"display_name", "Deep"}, {"received", Json::array({std::move(inner)})}};
}

// Whatever its depth up to the deepest its reader takes, a rewritten document stays
// within a fixed multiple of its one-line form and reads back as it was; an indent that
// grew every level made 1 KB at depth 511 into 526 KB.
TEST_F(JsonState, DeepNestsAreWrittenWithinAFixedMultipleOfTheirOneLineForm) {
    const fs::path file = dir_ / "Deep.tsy";
    for (std::size_t depth : {std::size_t{3}, std::size_t{40}, std::size_t{200}, tsy::json::MAX_DEPTH - 1}) {
        SCOPED_TRACE(depth);
        const Json doc = nest(depth);
        js::edit(file, [&](Json& d) { d = doc; });
        const std::string one_line = tsy::json::dumps(doc);
        // The constant gives small documents room for ordinary indentation; the factor of 4 is
        // what stops growth with the square of the depth.
        EXPECT_LE(slurp(file).size(), 4 * one_line.size() + 4096);
        EXPECT_EQ(js::read(file), doc);
        EXPECT_EQ(tsy::json::nesting_depth(doc), depth + 1);
    }
    // A shallow document keeps its indented layout.
    js::write(file, Json{{"a", Json::array({1, 2})}});
    EXPECT_EQ(slurp(file), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

// A document replaces the one on disk only in a form its reader takes back: indented
// when that fits the read bound, in one line when only that fits, and refused naming the
// file (the old one kept) when neither fits or it nests deeper than the reader reads.
TEST_F(JsonState, AWriteStaysWithinTheBoundsItsReaderApplies) {
    const fs::path file = dir_ / "Big.tsy";
    Json layers = Json::array();
    for (int i = 0; i < 200; ++i) layers.push_back(Json{{"object_id", i}, {"keyframes", Json{{"0", {1, 2}}}}});
    const Json doc{{"promptbench", Json{{"layers", layers}}}};
    const std::uintmax_t one_line = tsy::json::dumps(doc).size();
    const std::uintmax_t indented = tsy::json::dumps(doc, {.indent = 2}).size();
    // The two forms must lie well apart, or the bounds tried below would not tell the indented
    // choice from the one-line choice.
    ASSERT_GT(indented, one_line + 1000);

    struct Case {
        std::uintmax_t bound;
        bool written;
        bool one_line;
    };
    // Both limits are inclusive: a bound equal to the indented size keeps the indent, one byte
    // less switches to one line, and one byte below the one-line size is refused.
    for (const Case& c : {Case{indented, true, false}, Case{indented - 1, true, true}, Case{one_line, true, true},
                          Case{one_line - 1, false, false}}) {
        SCOPED_TRACE(c.bound);
        put(file, R"({"display_name": "Before"})");
        try {
            js::detail::write_within(file, doc, {}, c.bound);
            EXPECT_TRUE(c.written);
        } catch (const tsy::ValueError& e) {
            EXPECT_FALSE(c.written);
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("read back"), std::string::npos) << e.what();
        }
        if (!c.written) {
            EXPECT_EQ(slurp(file), R"({"display_name": "Before"})");
            continue;
        }
        EXPECT_EQ(slurp(file).size(), c.one_line ? one_line : indented);
        EXPECT_EQ(js::detail::read_within(file, c.bound), doc);
    }

    // Nested past the reader's bound: refused, the old file kept; at the bound: written and read.
    put(file, R"({"display_name": "Before"})");
    // nest(MAX_DEPTH) is one level past the bound because of its outer object.
    EXPECT_THROW(js::edit(file, [&](Json& d) { d = nest(tsy::json::MAX_DEPTH); }), tsy::ValueError);
    EXPECT_EQ(slurp(file), R"({"display_name": "Before"})");
    js::edit(file, [&](Json& d) { d = nest(tsy::json::MAX_DEPTH - 1); });
    EXPECT_EQ(js::read(file), nest(tsy::json::MAX_DEPTH - 1));
}

}  // namespace json_state_test
