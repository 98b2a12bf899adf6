// The Vuro Vared marker of a layer's alpha folder: its two forms, writing and reading it,
// and the comparisons that decide whether a layer is current, complete or stays lowered.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "backend/alphaflow/vuro_vared/vuro_vared_hashes.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/alphaflow/vuro_vared/vuro_vared_markers.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace vuro_vared_markers_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::keys_of;
using tsy::testing::TempDir;

// Every entry of `folder`, hidden ones too.
std::vector<std::string> all_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before a test compares them.
    std::sort(out.begin(), out.end());
    return out;
}

const Json FP = {{"count", 2}, {"total_bytes", 20}, {"newest_mtime_ns", 5}};

// Both ends are included, so 10 to 50 gives num_frames 41. Two ranges made here differ only in the
// members the settings hash leaves out.
Json range_params(int first, int last) {
    return Json{{"scope", "layer"},
                {"overlap", 4},
                {"mask_policy", "auto"},
                {"num_frames", last - first + 1},
                {"first_input", "p." + std::to_string(first) + ".png"},
                {"last_input", "p." + std::to_string(last) + ".png"}};
}

// Both hashes come from the one record, so they agree with each other. `lowered` sets the flag
// alone: a caller that wants the hashes of a lowered layer must put lower_to_fit into
// `hash_params` itself.
af::VuroVaredCandidate candidate(const Json& hash_params, bool lowered = false) {
    af::VuroVaredCandidate cand;
    cand.hash_params = hash_params;
    cand.params_hash = af::_vuro_vared_params_hash(hash_params);
    cand.settings_hash = af::_vuro_vared_settings_hash(hash_params);
    cand.lowered = lowered;
    cand.mask_fp = FP;
    // m.0002.png is in both lists with different times, 2:2 kept and 2:9 today, so a test can see
    // which of them a marker takes.
    cand.kept_frame_fps = {{"m.0001.png", "1:1"}, {"m.0002.png", "2:2"}};
    cand.frame_fps = {{"m.0002.png", "2:9"}, {"m.0003.png", "3:3"}};
    return cand;
}

TEST(VuroVaredMarkers, InProgressForm) {
    const af::VuroVaredCandidate cand = candidate(range_params(10, 50));
    // The frame numbers come unsorted, with one as text and one repeated, to show what the marker
    // does with a loose list.
    const Json marker = af::_vuro_vared_progress_marker(cand, Json::array({7, 3, "5", 3}));
    EXPECT_EQ(keys_of(marker),
              (std::vector<std::string>{"state", "params_hash", "settings_hash", "window_policy", "mask_frames", "done"}));
    EXPECT_EQ(marker["state"], std::string(af::detail::VURO_VARED_IN_PROGRESS));
    EXPECT_EQ(marker["done"], Json::array({3, 3, 5, 7})) << "ascending, texts as integers, repeats kept";
    EXPECT_EQ(marker["window_policy"], "ceiling_full_tail");
    EXPECT_EQ(marker["mask_frames"], (Json{{"m.0001.png", "1:1"}, {"m.0002.png", "2:9"}, {"m.0003.png", "3:3"}}))
        << "today's fingerprint wins, the names are the union";
    // A set of numbers is accepted as well as a JSON list, and is written in the same ascending
    // form.
    EXPECT_EQ(af::_vuro_vared_progress_marker(cand, std::set<af::DiskNumber>{7, 3, 5})["done"], Json::array({3, 5, 7}));

    const Json lowered = af::_vuro_vared_progress_marker(candidate(range_params(10, 50), true), Json::array());
    // The member is present only on a lowered marker: the key list checked above for the plain one
    // ends at done.
    EXPECT_EQ(keys_of(lowered).back(), "lower_to_fit");
    EXPECT_EQ(lowered["lower_to_fit"], true);
    // A text that is not an integer is refused instead of being skipped, so a wrong frame list
    // does not shrink silently.
    EXPECT_THROW(af::_vuro_vared_progress_marker(cand, Json::array({"x"})), tsy::ValueError);
}

TEST(VuroVaredMarkers, CompletionForm) {
    tsy::promptbench::Layer layer{3, "Hero", "#00ff00"};
    af::VuroVaredCandidate cand = candidate(range_params(10, 50), true);
    // The layer is borrowed by pointer and must outlive the candidate. It is set before the marker
    // is made, since the completion form records the layer's uid.
    cand.layer = &layer;
    // Frames 2 to 40, both included, are 39 frames, so the count and the coverage agree.
    const Json marker = af::_vuro_vared_complete_marker(cand, {.first = 2, .last = 40, .frames_written = 39});
    // Unlike the form for a run in progress, this one has no state and no done list; it carries
    // the coverage, the frame count and the fingerprint of the whole mask folder instead.
    EXPECT_EQ(keys_of(marker),
              (std::vector<std::string>{"scope", "layer_uid", "model_artifact_uid", "coverage", "params_hash",
                                        "settings_hash", "window_policy", "mask_fingerprint", "mask_frames",
                                        "frames_written", "completed_at", "lower_to_fit"}));
    EXPECT_EQ(marker["layer_uid"], layer.artifact_uid);
    EXPECT_EQ(marker["coverage"], Json::array({2, 40}));
    EXPECT_EQ(marker["mask_fingerprint"], FP);
    // The time depends on the clock, so only its kind is checked.
    EXPECT_TRUE(marker["completed_at"].is_number_float());
    EXPECT_TRUE(af::_vuro_vared_marker_matches(marker, cand.params_hash, FP));
}

TEST(VuroVaredMarkers, WrittenWholeReadBackAndCleared) {
    TempDir tmp;
    const af::VuroVaredCandidate cand = candidate(range_params(10, 50));
    // A folder without a marker reads as an empty optional, not as an error.
    EXPECT_FALSE(af::_vuro_vared_read_marker(tmp.path()));
    EXPECT_NO_THROW(af::_vuro_vared_clear_marker(tmp.path())) << "nothing to clear";
    const Json marker = af::_vuro_vared_progress_marker(cand, Json::array({1}));
    af::_vuro_vared_write_marker(tmp.path(), marker);
    // The listing includes hidden names, so a leftover temporary file would show whatever it was
    // called.
    EXPECT_EQ(all_names(tmp.path()), (std::vector<std::string>{std::string(af::detail::VURO_VARED_COMPLETE_MARKER)}))
        << "no temporary file left beside it";
    EXPECT_EQ(af::_vuro_vared_read_marker(tmp.path()), marker);
    af::_vuro_vared_clear_marker(tmp.path());
    EXPECT_FALSE(af::_vuro_vared_read_marker(tmp.path()));
    // Writing does not create the folder; a missing one is reported by an exception.
    EXPECT_THROW(af::_vuro_vared_write_marker(tmp / "missing", marker), fs::filesystem_error);
}

// Two questions are asked of one marker. The parameters are current when the window policy agrees
// and either the parameter hash or the settings hash is the same. The stricter match takes no
// settings hash, needs the exact parameter hash and the same mask fingerprint, and refuses a run
// still in progress.
TEST(VuroVaredMarkers, CurrentAndWholeMatch) {
    const af::VuroVaredCandidate made = candidate(range_params(10, 50));
    // Ten frames more than `made`, so the parameter hashes differ while the settings hashes are
    // equal.
    const af::VuroVaredCandidate today = candidate(range_params(10, 60));
    tsy::promptbench::Layer layer{1, "L", "#ffffff"};
    af::VuroVaredCandidate complete_cand = made;
    complete_cand.layer = &layer;
    // Frames 0 to 40 are 41, the same number that the range 10 to 50 gives.
    const Json complete = af::_vuro_vared_complete_marker(complete_cand, {.first = 0, .last = 40, .frames_written = 41});
    const Json in_progress = af::_vuro_vared_progress_marker(made, Json::array({10, 11}));
    Json no_policy = complete;
    no_policy.erase("window_policy");
    Json other_policy = complete;
    other_policy["window_policy"] = "ceiling";
    Json no_settings = complete;
    no_settings.erase("settings_hash");

    struct Case {
        const char* what;
        std::optional<Json> marker;
        std::string params;
        std::optional<std::string> settings;
        bool current, matches;
    };
    // An empty settings hash must not count as equal, and neither must one the marker lacks. A
    // missing or different window policy overrules hashes that do agree. The case of 10-50 against
    // 10-60 is current under the shared settings hash, yet not a whole match, as the longer range
    // still has frames to make.
    const Case cases[] = {
        {"complete, same range", complete, made.params_hash, std::nullopt, true, true},
        {"complete, 10-50 against 10-60 without the settings hash", complete, today.params_hash, std::nullopt,
         false, false},
        {"complete, 10-50 against 10-60 under one settings hash", complete, today.params_hash, today.settings_hash,
         true, false},
        {"empty settings hash", complete, today.params_hash, std::string(), false, false},
        {"in progress, same range", in_progress, made.params_hash, std::nullopt, true, false},
        {"window policy missing", no_policy, made.params_hash, made.settings_hash, false, false},
        {"another window policy", other_policy, made.params_hash, made.settings_hash, false, false},
        {"no settings hash recorded", no_settings, today.params_hash, today.settings_hash, false, false},
        {"no marker", std::nullopt, made.params_hash, made.settings_hash, false, false},
        {"not a record", Json::array({1}), made.params_hash, made.settings_hash, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(af::_vuro_vared_marker_params_current(c.marker, c.params, c.settings), c.current) << c.what;
        EXPECT_EQ(af::_vuro_vared_marker_matches(c.marker, c.params, FP), c.matches) << c.what;
    }
    // Moves one number of the fingerprint by one at a time, for example count from 2 to 3, to show
    // that each of the three is enough to break the match.
    for (const char* key : {"count", "total_bytes", "newest_mtime_ns"}) {
        Json moved = FP;
        moved[key] = moved[key].get<int>() + 1;
        EXPECT_FALSE(af::_vuro_vared_marker_matches(complete, made.params_hash, moved)) << key;
    }
    const Json reordered = {{"newest_mtime_ns", 5}, {"count", 2}, {"total_bytes", 20}};
    EXPECT_TRUE(af::_vuro_vared_marker_matches(complete, made.params_hash, reordered)) << "member by member";
}

// A layer stays lowered when four things hold: its marker was made lowered, at least one frame was
// made, the settings are the same apart from lower_to_fit, and no recorded mask was edited or
// deleted.
TEST(VuroVaredMarkers, StaysLowered) {
    const Json params = range_params(10, 50);
    Json lowered_params = params;
    // The marker is hashed with lower_to_fit while the cases ask with parameters that lack it, so
    // the comparison has to allow for that one member.
    lowered_params["lower_to_fit"] = true;
    // The marker of a layer made lowered from masks a and b.
    af::VuroVaredCandidate made = candidate(lowered_params, true);
    // Clears the sample fingerprints the helper put in. Otherwise m.0001.png and m.0002.png would
    // be in the marker too, count as deleted in the cases below, and turn the expected true
    // answers false.
    made.kept_frame_fps = Json::object();
    made.frame_fps = {{"a.png", "1:1"}, {"b.png", "2:2"}};
    const Json lowered_marker = af::_vuro_vared_progress_marker(made, Json::array({10}));
    Json no_frames = lowered_marker;
    no_frames.erase("mask_frames");
    af::VuroVaredCandidate plain = candidate(params, false);
    plain.kept_frame_fps = Json::object();
    plain.frame_fps = made.frame_fps;
    const Json plain_marker = af::_vuro_vared_progress_marker(plain, Json::array({10}));
    // A lowered run that failed or was cut short before its first frame; one that ended.
    const Json none_done = af::_vuro_vared_progress_marker(made, Json::array());
    // Turns the in-progress marker into a finished one by hand: without state and done,
    // frames_written is what tells whether a frame was made, 2 here and 0 in the copy below.
    Json completed = lowered_marker;
    completed.erase("state");
    completed.erase("done");
    completed["frames_written"] = 2;
    Json completed_empty = completed;
    completed_empty["frames_written"] = 0;

    struct Case {
        const char* what;
        std::optional<Json> marker;
        Json hash_params;
        Json now;
        bool stays;
    };
    // Added masks and a new range do not undo the lowering: 10 to 70 has another parameter hash
    // but the same settings hash. One edit does, as with b.png going from 2:2 to 2:7, and so does
    // a deletion. Without recorded masks there is nothing to show they are unchanged, so the
    // answer is false.
    const Case cases[] = {
        {"masks only grew", lowered_marker, params, {{"a.png", "1:1"}, {"b.png", "2:2"}, {"c.png", "3:3"}}, true},
        {"another range under the same settings", lowered_marker, range_params(10, 70),
         {{"a.png", "1:1"}, {"b.png", "2:2"}}, true},
        {"one mask edited", lowered_marker, params, {{"a.png", "1:1"}, {"b.png", "2:7"}}, false},
        {"one mask deleted", lowered_marker, params, {{"a.png", "1:1"}}, false},
        {"no mask_frames", no_frames, params, {{"a.png", "1:1"}, {"b.png", "2:2"}}, false},
        {"not made lowered", plain_marker, params, {{"a.png", "1:1"}, {"b.png", "2:2"}}, false},
        {"other settings", lowered_marker, Json{{"scope", "layer"}, {"overlap", 8}},
         {{"a.png", "1:1"}, {"b.png", "2:2"}}, false},
        {"no frame made lowered", none_done, params, {{"a.png", "1:1"}, {"b.png", "2:2"}}, false},
        {"completed lowered", completed, params, {{"a.png", "1:1"}, {"b.png", "2:2"}}, true},
        {"completed with no frame written", completed_empty, params, {{"a.png", "1:1"}, {"b.png", "2:2"}}, false},
        {"no marker", std::nullopt, params, {{"a.png", "1:1"}}, false},
        {"empty marker", Json::object(), params, {{"a.png", "1:1"}}, false},
    };
    for (const Case& c : cases) {
        // Kept for the check below, because the lowered comparison concerns a member these
        // parameters lack and must not leave it behind in the caller's record.
        const Json before = c.hash_params;
        EXPECT_EQ(af::_vuro_vared_stays_lowered(c.marker, c.hash_params, c.now), c.stays) << c.what;
        EXPECT_EQ(c.hash_params, before) << c.what << ": the parameters are not changed";
    }
}

}  // namespace vuro_vared_markers_test

namespace vuro_vared_markers_test {

// A layer's alpha folder a run holds is moved aside and its name linked to another shot's
// alpha folder holding files of the same names: what the run removes (its marker, a hand
// area left with no marks) goes from the folder held, and the other shot keeps its files.
TEST(AlphaFolderRemovals, AFileARunRemovesGoesFromTheFolderHeldNeverFromOneSwappedIn) {
    namespace tm = tsy::trimap_marks;
    // `file` names the file to plant and `remove` runs the code that should delete it; both take
    // the folder, so one loop can serve different removals.
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> file;
        std::function<void(const fs::path& folder)> remove;
    };
    const Case cases[] = {
        {"the Vuro Vared marker",
         [](const fs::path& f) { return f / std::string(af::detail::VURO_VARED_COMPLETE_MARKER); },
         [](const fs::path& f) { af::_vuro_vared_clear_marker(f); }},
        {"a hand area left with no marks", [](const fs::path& f) { return tm::picture_path(f, tm::HAND_FOLDER, 1001); },
         [](const fs::path& f) { tm::write_hand_area(f, 1001, {}, 4, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path folder = tmp / "shot/alpha/Soft/layer_1", other = tmp / "other shot/alpha/Soft/layer_1";
        fs::create_directories(folder);
        // Kept relative, so that one name can be looked up in the folder, in the other shot and in
        // the place the folder is moved to.
        const fs::path rel = c.file(folder).lexically_relative(folder);
        tsy::testing::write_file(folder / rel, "ours");
        tsy::testing::write_file(other / rel, "the other shot's");
        // Taken before the swap, while the two folders are still plainly separate.
        const auto before = tsy::testing::tree_of(other);
        // The folder has to be opened before the swap. Opened afterwards, the same path would lead
        // through the link and the other shot's folder would be the one held. The pin stays until
        // the end of this pass, so it covers the removal.
        const tsy::held_folder::Pin held(tsy::held_folder::HeldFolder::open(folder));
        const fs::path aside = tsy::testing::swap_for_link(folder, other);
        // Gets the old path, which by now is a link to the other shot. Going by the name alone
        // would delete the file planted there.
        c.remove(folder);
        EXPECT_EQ(tsy::testing::tree_of(other), before) << "the other shot keeps its files";
        // Checks that the removal did happen, in the folder that was moved aside. Without this,
        // code that simply did nothing after the swap would pass as well.
        EXPECT_FALSE(fs::exists(aside / rel)) << rel;
    }
}

}  // namespace vuro_vared_markers_test
