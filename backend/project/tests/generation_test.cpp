/*
 * Exercises the two stores a project folder keeps for its generation tools: the "generation_state"
 * block inside the .tsy file, with drawer settings and the last active tool, and
 * generation_queue.json, with one job list per tool. The tests that touch the disk work in a
 * temporary folder, write through a setter and compare both the getter's answer and the JSON that
 * was stored. Reads are lenient and answer damaged content with empty results, while a write
 * throws sooner than replace a file it cannot parse. Setters change one tool's entry at a time, so
 * the last test runs them in parallel threads on one queue file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/project/generation.h"
#include "test_support.h"

namespace tsy::project {
namespace generation_test {

using project_testing::make_project;
using project_testing::read_file;
using project_testing::read_json;
using project_testing::TempDir;
using project_testing::write_file;
namespace fs = std::filesystem;

TEST(GenerationState, ToolNames) {
    // An unknown tool is answered with nullopt, and the empty string counts as unknown too. The
    // bytes C2 A0 are a no-break space, so the trimming has to cover Unicode white space as well
    // as ASCII.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {" ZImage ", "zimage"}, {"LTX", "ltx"}, {"flux2", "flux2"}, {"sdxl", std::nullopt}, {"", std::nullopt},
        {"\xC2\xA0krea2\t", "krea2"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(detail::normalise_tool(given), expected) << given;
}

TEST(GenerationState, SettersKeepVersionAndOtherKeys) {
    TempDir tmp;
    // The starting document holds what a drawer write must carry through: a version other than 1,
    // the unknown keys "future" and "extra", and the clip block. The drawer state 5 is the one
    // value of the wrong type.
    const fs::path dir = make_project(tmp.path(), "p",
                                      {{"display_name", "P"},
                                       {"clip", {{"name", "p"}}},
                                       {"generation_state",
                                        {{"version", 2}, {"future", true}, {"ltx", {{"extra", 1}, {"drawer_state", 5}}}}}});
    EXPECT_EQ(get_generation_drawer_state(dir, "ltx"), std::nullopt);  // not an object
    // "LTX" has to land in the existing "ltx" entry. The setter merges into that entry:
    // drawer_state is replaced, but its neighbour "extra" stays.
    set_generation_drawer_state(dir, "LTX", {{"prompt", "harbour"}});
    Json block = read_json(dir / "p.tsy")["generation_state"];
    EXPECT_EQ(block["version"], 2);
    EXPECT_EQ(block["future"], true);
    EXPECT_EQ(block["ltx"]["extra"], 1);
    EXPECT_EQ(block["ltx"]["drawer_state"], (Json{{"prompt", "harbour"}}));
    EXPECT_TRUE(block["ltx"]["updated"].is_string());
    EXPECT_TRUE(block["updated"].is_string());
    // A drawer write without mark_active does not say which tool is active, so the key stays
    // absent.
    EXPECT_FALSE(block.contains("last_active_tool"));
    EXPECT_EQ(read_json(dir / "p.tsy")["clip"], (Json{{"name", "p"}}));

    set_generation_drawer_state(dir, "zimage", {{"seed", 3}}, {.mark_active = true});
    EXPECT_EQ(get_last_active_tool(dir), "zimage");
    EXPECT_EQ(get_generation_drawer_state(dir, " ZIMAGE"), (Json{{"seed", 3}}));
    set_last_active_tool(dir, " FLUX2 ");
    EXPECT_EQ(get_last_active_tool(dir), "flux2");
    // A drawer state has to be a JSON object; an array is refused with an exception, unlike an
    // unknown tool name, which is ignored.
    EXPECT_THROW(set_generation_drawer_state(dir, "ltx", Json::array()), TypeError);

    // A block of the wrong type reads as empty, and the next setter puts a new block in its place.
    // Only such a new block starts at version 1; the version 2 above was kept.
    const fs::path fresh = make_project(tmp.path(), "q", {{"generation_state", "not a block"}});
    EXPECT_EQ(read_generation_state(fresh), Json::object());
    set_last_active_tool(fresh, "krea2");
    block = read_json(fresh / "q.tsy")["generation_state"];
    EXPECT_EQ(block["version"], 1);
    EXPECT_EQ(block["last_active_tool"], "krea2");
}

// Setters given an unknown tool return without an error and without writing. The folder starts
// empty and has no .tsy file, so the emptiness check also catches a service folder or an empty
// queue file made too early.
TEST(GenerationState, UnknownToolTouchesNoFile) {
    TempDir tmp;
    const fs::path dir = tmp / "bare";
    fs::create_directories(dir);
    set_last_active_tool(dir, "sdxl");
    set_generation_drawer_state(dir, "", {{"a", 1}});
    set_generation_queue(dir, "sdxl", {Json{{"id", 1}}});
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(get_generation_queue(dir, "sdxl"), std::vector<Json>{});
    EXPECT_EQ(get_generation_drawer_state(dir, "sdxl"), std::nullopt);
}

TEST(GenerationQueue, ShapeAndWrite) {
    TempDir tmp;
    const fs::path dir = tmp / "p";
    fs::create_directories(dir);  // no service folder yet: the write makes the one it needs
    write_file(dir / "generation_queue.json",
               R"({"ltx": "oops", "zimage": [{"id": 1}, {"id": 2}], "notes": "x"})");
    auto queue = read_generation_queue(dir);
    // The result has an entry for each of the four known tools whatever the file holds: "ltx" is
    // no list and becomes empty, "flux2" is missing and is filled in, and "notes" is dropped.
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue["zimage"], (std::vector<Json>{{{"id", 1}}, {{"id", 2}}}));
    EXPECT_TRUE(queue["ltx"].empty());
    EXPECT_TRUE(queue["flux2"].empty());

    // The literal is split because "f" and "e" are hex digits and would otherwise be read as part
    // of the \xA4 escape.
    set_generation_queue(dir, "LTX", {Json{{"id", 9}, {"prompt", "h\xC3\xA4"
                                                                    "fen"}}});
    // Setting one tool rewrites the file in its full four-tool shape: the two zimage jobs are
    // carried over, krea2 gains an empty list and "notes" disappears.
    Json file = read_json(dir / "generation_queue.json");
    EXPECT_EQ(file.size(), 4u);
    EXPECT_EQ(file["ltx"], (Json::array({{{"id", 9}, {"prompt", "h\xC3\xA4"
                                                                 "fen"}}})));
    EXPECT_EQ(file["zimage"].size(), 2u);
    EXPECT_EQ(file["krea2"], Json::array());
    EXPECT_FALSE(file.contains("notes"));
    const std::string text = read_file(dir / "generation_queue.json");
    EXPECT_NE(text.find("h\xC3\xA4" "fen"), std::string::npos);  // non-ASCII kept as itself
    EXPECT_NE(text.find("\n \""), std::string::npos);            // one space per level
    EXPECT_TRUE(fs::is_directory(dir / ".tessaly"));

    set_generation_queue(dir, "ltx", {});
    EXPECT_EQ(read_json(dir / "generation_queue.json")["ltx"], Json::array());
    // The write may create the service folder inside a project, but not the project folder itself,
    // so a project deleted meanwhile does not come back as a stray folder.
    EXPECT_THROW(set_generation_queue(tmp / "gone", "ltx", {}), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(tmp / "gone"));
}

TEST(GenerationQueue, UnreadableFilesReadEmptyAndAreNeverReplaced) {
    TempDir tmp;
    const fs::path dir = make_project(tmp.path(), "p", Json::object());
    write_file(dir / "generation_queue.json", "{not json");
    // This is valid JSON but not an object, and it has to be treated just like text that does not
    // parse.
    write_file(dir / "p.tsy", "[]");
    logging::LogCapture capture;
    auto queue = read_generation_queue(dir);
    EXPECT_TRUE(queue["ltx"].empty());
    EXPECT_TRUE(capture.contains("Failed to read generation_queue.json at " + (dir / "generation_queue.json").string()));
    EXPECT_EQ(read_generation_state(dir), Json::object());
    // A setter keeps the other entries by reading the file first. Going on from an empty result
    // here would wipe whatever the damaged file still holds, so it throws and the bytes stay as
    // they were.
    EXPECT_THROW(set_generation_queue(dir, "ltx", {}), UnreadableJSON);
    EXPECT_THROW(set_last_active_tool(dir, "ltx"), UnreadableJSON);
    EXPECT_EQ(read_file(dir / "generation_queue.json"), "{not json");
    EXPECT_EQ(read_file(dir / "p.tsy"), "[]");

    // A missing file is the normal state of a project without jobs and must not be logged. The
    // capture is cleared first, since the message from the damaged file would still match.
    fs::remove(dir / "generation_queue.json");
    capture.clear();
    EXPECT_EQ(read_generation_queue(dir).size(), 4u);
    EXPECT_FALSE(capture.contains("Failed to read"));
}

TEST(GenerationQueue, ConcurrentSetsOfDifferentToolsBothSurvive) {
    TempDir tmp;
    const fs::path dir = make_project(tmp.path(), "p", Json::object());
    std::vector<std::thread> threads;
    // The tool name is captured by value because the loop variable ends with each pass; dir may be
    // captured by reference because the threads are joined before it goes out of scope.
    for (const std::string tool : {"ltx", "zimage", "krea2", "flux2"})
        threads.emplace_back([&, tool] {
            // Each call reads and rewrites the whole file, so unserialised calls could put back
            // another tool's older list. The lists grow from 1 to 10 jobs, which makes such a lost
            // final update show as a count below 10.
            for (int i = 1; i <= 10; ++i) set_generation_queue(dir, tool, std::vector<Json>(i, Json{{"tool", tool}}));
        });
    for (auto& t : threads) t.join();
    auto queue = read_generation_queue(dir);
    for (const auto& [tool, jobs] : queue) EXPECT_EQ(jobs.size(), 10u) << tool;
}

}  // namespace generation_test
}  // namespace tsy::project
