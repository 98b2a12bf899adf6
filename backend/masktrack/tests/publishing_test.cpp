// Streamed masks into the raw store and their composites, sidecar promotion, the one file
// move, the replay of failed composites and the sweep of stale flat masks, on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"
#include "backend/masktrack/masktrack.h"
#include "backend/masktrack/track_helpers.h"
#include "backend/masktrack/track_writes.h"
#include "backend/masktrack/tests/publish_fixtures.h"

namespace publishing_test {

namespace fs = std::filesystem;
using namespace tsy;
using namespace tsy::masktrack;
using namespace publish_fixtures;
using tsy::testing::TempDir;

// Only paths are formed here; apart from the temporary folder, nothing exists until a test writes
// it. The order of the fields matters, since `base` is built from `tmp` and `flat` from `base`.
struct Tree {
    TempDir tmp;
    fs::path base = tmp.path() / "Hard";
    fs::path flat = base / "_inflight" / "job1";
};

// Follows frame 5 of a layer with two members through three promotions. The squares do not
// overlap, so foreground counts simply add up: 16 for the first, 32 with the second, then 20 after
// the first is replaced by a 2x2 square.
TEST(PromoteStreamedMask, MembersArriveInTurnAndSidecarsFollowTheirMasks) {
    Tree t;
    // The remembered pictures belong to the process and not to this tree, so the test starts by
    // dropping what an earlier one may have left.
    mask_publish::detail::forget_member_pictures();
    // Stored files are numbered start_frame plus the array index, so frame 5 becomes 1005 on disk.
    const PromoteStreamedMaskOptions first{.layer_id = 1, .member_obj_ids = {1, 2}, .start_frame = 1000};

    // Nothing announced under that name: nothing is made.
    EXPECT_FALSE(SegmentationMixin::_promote_streamed_mask(t.base, t.flat, 1, 5, first));
    // A refused promotion must not leave empty folders behind, as they would look like a layer
    // that has been published.
    EXPECT_FALSE(fs::exists(t.base / "_raw"));
    EXPECT_FALSE(fs::exists(t.base / "layer_1"));

    const cv::Mat a = square(0, 0, 4), b = square(8, 4, 4);
    write_flat(t.flat, 1, 5, a);
    // A copy, so `first` stays without a sidecar and can serve the later promotions that bring
    // none.
    PromoteStreamedMaskOptions with_support = first;
    with_support.support_name = write_transport(t.flat, 1, 5, support_io::mask_digest(a));
    with_support.support_digest = support_io::mask_digest(a);
    ASSERT_TRUE(SegmentationMixin::_promote_streamed_mask(t.base, t.flat, 1, 5, with_support));
    const fs::path composite = mask_publish::layer_frame_path(t.base, 1, 5, 1000);
    EXPECT_EQ(pixels_of(composite), 16) << "the first member alone";
    // The flat mask is moved into the raw store and not copied, so its old place is empty
    // afterwards.
    EXPECT_FALSE(fs::exists(flat_path(t.flat, 1, 5)));
    EXPECT_EQ(pixels_of(mask_publish::raw_member_path(t.base, 1, 5, 1000)), 16);
    EXPECT_TRUE(fs::exists(logits_file(t.base, 1, 1, 1005))) << "sidecars are named by disk number";
    // The digest read from the stored file equals the one taken from the pixels, so a sidecar
    // stamped with the latter still matches its mask after the move.
    support_io::DigestCache cache;
    EXPECT_EQ(support_io::mask_file_digest(mask_publish::raw_member_path(t.base, 1, 5, 1000), cache),
              support_io::mask_digest(a));

    write_flat(t.flat, 2, 5, b);
    ASSERT_TRUE(SegmentationMixin::_promote_streamed_mask(t.base, t.flat, 2, 5, first));
    // Only member 2 arrived in this call; member 1's part of the union has to come from the raw
    // store.
    EXPECT_EQ(pixels_of(composite), 32) << "the union of both";

    // The same object and frame again (the overlap of a two-way track): replaced.
    write_flat(t.flat, 1, 5, square(0, 0, 2));
    ASSERT_TRUE(SegmentationMixin::_promote_streamed_mask(t.base, t.flat, 1, 5, first));
    EXPECT_EQ(pixels_of(mask_publish::raw_member_path(t.base, 1, 5, 1000)), 4);
    // 4 pixels of the new first member plus 16 of the second. A union with the old composite would
    // have stayed at 32.
    EXPECT_EQ(pixels_of(composite), 20);
    // This promotion named no sidecar. Keeping the earlier one would pair it with pixels it was
    // not made from.
    EXPECT_FALSE(fs::exists(logits_file(t.base, 1, 1, 1005))) << "the old sidecar does not survive a new mask";
    // Digests are remembered by file, so those below this tree are dropped before its folder goes
    // away.
    support_io::forget_mask_file_digests(t.base);
}

// The acceptance checks of a streamed sidecar, each on its own tree.
TEST(PromoteOrEvictSupport, SidecarTable) {
    const cv::Mat mask = square(2, 2, 5);
    const std::string digest = support_io::mask_digest(mask);
    // What is left in the transport folder after the call. `absent` covers a sidecar that was
    // moved, one that was deleted and one that was never written.
    enum class Source { absent, present, kept };
    struct Case {
        const char* what;
        std::int64_t claimed_frame;  // the frame the sidecar record names
        // Without a value, the record's digest is not compared with anything.
        std::optional<std::string> expected;
        std::optional<std::string> support_name;  // none: the default transport name
        const char* raw_record;                    // replaces the sidecar's bytes when given
        bool write_sidecar;
        bool promoted;
        Source source_after;
        bool dirty;
        // A part of the one warning expected; null means that no warning may be logged.
        const char* warning;
    };
    // Three outcomes besides acceptance. A readable sidecar that does not match, or a file without
    // the TSYSUP1 header, is removed quietly. One with the header but a record that cannot be used
    // stays, with a warning and a dirty layer. A name that leaves the folder is refused with a
    // warning, and the layer stays clean.
    const Case cases[] = {
        {"accepted", 3, digest, std::nullopt, nullptr, true, true, Source::absent, false, nullptr},
        {"accepted without a digest to check", 3, std::nullopt, std::nullopt, nullptr, true, true, Source::absent,
         false, nullptr},
        {"never reached the transport folder", 3, digest, std::nullopt, nullptr, false, false, Source::absent, false,
         nullptr},
        {"frame given as disk number", 1003, digest, std::nullopt, nullptr, true, false, Source::absent, false,
         nullptr},
        {"digest mismatch", 3, std::string("0000"), std::nullopt, nullptr, true, false, Source::absent, false,
         nullptr},
        {"not a sidecar", 3, digest, std::nullopt, "PK not ours", true, false, Source::absent, false, nullptr},
        {"unreadable record", 3, digest, std::nullopt, "TSYSUP1\n{broken", true, false, Source::kept, true,
         "support sidecar promotion failed for obj 4 frame 3 (layer marked dirty)"},
        {"record without digest", 3, digest, std::nullopt, "TSYSUP1\n{\"obj_id\": 4, \"frame\": 3}\n", true, false,
         Source::kept, true, "layer marked dirty"},
        {"name leaving the transport folder", 3, digest, std::string("../x"), nullptr, true, false, Source::kept,
         false, "support sidecar name ../x refused for obj 4 frame 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        const fs::path transport = t.flat / support_io::TRANSPORT_SUBDIR;
        fs::create_directories(transport);
        std::string name = support_io::obj_frame_name(4, 3);
        if (c.write_sidecar) {
            name = write_transport(t.flat, 4, c.claimed_frame, digest);
            // The file goes back to the name for frame 3, so only the frame inside the record is
            // wrong. Otherwise the case would end as "never reached the transport folder" and the
            // record would not be checked.
            if (c.claimed_frame != 3) fs::rename(transport / name, transport / support_io::obj_frame_name(4, 3));
            name = support_io::obj_frame_name(4, 3);
            if (c.raw_record) tsy::testing::write_file(transport / name, c.raw_record);
        }
        // A file outside the transport folder that "../x" would name.
        tsy::testing::write_file(t.flat / "x", "outside");
        // A sidecar of an earlier publish of the same object and frame.
        tsy::testing::write_file(logits_file(t.base, 7, 4, 1003), "earlier");

        // Starts after the setup, so the warnings counted below come from the call alone.
        logging::LogCapture logs;
        // Object 4, frame 3, layer 7. With start frame 1000 the destination is numbered 1003, the
        // same file that was filled with "earlier" above.
        _promote_or_evict_support(t.base, t.flat, 4, 3, 7,
                                  {.start_frame = 1000, .support_name = c.support_name, .expected_digest = c.expected});
        const fs::path dest = logits_file(t.base, 7, 4, 1003);
        if (c.promoted) {
            ASSERT_TRUE(fs::exists(dest));
            // The file is named by disk number but its record keeps the array index, 3. Reading it
            // also shows that this is the new sidecar and not the "earlier" text.
            EXPECT_EQ((*support_io::read_obj_frame(dest))["frame"], 3);
        } else {
            // Every rejection also clears the destination, since the earlier sidecar belongs to a
            // mask that has been replaced.
            EXPECT_FALSE(fs::exists(dest)) << "no earlier sidecar survives";
        }
        // In the refused-name case `name` is still the ordinary one, so this checks that the valid
        // sidecar in the folder is left alone.
        EXPECT_EQ(fs::exists(transport / name), c.source_after == Source::kept);
        EXPECT_EQ(tsy::testing::read_file(t.flat / "x"), "outside");
        EXPECT_EQ(support_io::is_dirty(support_io::support_dir_for_layer(t.base, 7)), c.dirty);
        const auto warnings = logs.messages("backend.masktrack", logging::Level::warning);
        if (c.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        } else {
            // The message is built only when the check fails, so front() is not called on an empty
            // list.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
    }
}

// Here the digest to compare comes from the pixels themselves and no transport name is given, so
// the call has to form it from object and frame index.
TEST(PromoteOrEvictSupport, PixelsToVerifyAndTheDefaultTransportName) {
    Tree t;
    const cv::Mat mask = square(1, 1, 3);
    // The transport name is formed with the frame index, the destination with the disk number.
    write_transport(t.flat, 2, 9, support_io::mask_digest(mask));
    _promote_or_evict_support(t.base, t.flat, 2, 9, 2, {.start_frame = 100, .verify_pixels = &mask});
    // 100 plus index 9 gives 109.
    EXPECT_TRUE(fs::exists(logits_file(t.base, 2, 2, 109)));

    // Same size and same number of foreground pixels as `mask`, only in another place, so a check
    // that merely counted pixels would accept it.
    const cv::Mat other = square(5, 5, 3);
    write_transport(t.flat, 2, 10, support_io::mask_digest(mask));
    _promote_or_evict_support(t.base, t.flat, 2, 10, 2, {.start_frame = 100, .verify_pixels = &other});
    EXPECT_FALSE(fs::exists(logits_file(t.base, 2, 2, 110)));
    // The rejected sidecar is deleted from the transport folder as well, not just kept from the
    // destination.
    EXPECT_FALSE(fs::exists(t.flat / support_io::TRANSPORT_SUBDIR / support_io::obj_frame_name(2, 10)));
}

TEST(ReplaceOrCopy, RenamesElseCopiesBesideTheTarget) {
    TempDir tmp;
    const fs::path src = tmp / "src.png", dst = tmp / "dst.png";
    // Each call uses up the source or changes the target, so both are written anew before the next
    // part.
    auto reset = [&] {
        tsy::testing::write_file(src, "new content");
        tsy::testing::write_file(dst, "old");
        // The first entry is the access time, the second the modification time. Both lie far in
        // the past, so a copy stamped with the current time is easy to tell apart.
        const struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
        ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    };
    reset();
    _replace_or_copy(src, dst);
    EXPECT_EQ(tsy::testing::read_file(dst), "new content");
    EXPECT_FALSE(fs::exists(src));

    // Across volumes: the first rename fails, the copy keeps the times, no ".tmp" stays.
    reset();
    int renames = 0;
    {
        // The replacement holds until the end of this block. Only the first rename fails, the
        // direct one; the second has to work, because it puts the finished ".tmp" copy in the
        // target's place.
        detail::ScopedReplaceOps ops({.rename = [&](const fs::path& a, const fs::path& b) {
            if (++renames == 1)
                throw fs::filesystem_error("rename", a, b, std::make_error_code(std::errc::cross_device_link));
            fs::rename(a, b);
        }});
        _replace_or_copy(src, dst);
    }
    EXPECT_EQ(tsy::testing::read_file(dst), "new content");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(tmp / "dst.png.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    // The source's modification time, which a plain rewrite of the content would have lost.
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

    // The copy fails half way: its error comes out, the source stays, no ".tmp" is left.
    reset();
    {
        // Every rename fails here, so the copy is tried. It writes a first piece and then reports
        // a full disk.
        detail::ScopedReplaceOps ops(
            {.rename = [](const fs::path& a, const fs::path& b) {
                 throw fs::filesystem_error("rename", a, b, std::make_error_code(std::errc::cross_device_link));
             },
             .copy = [](const fs::path& a, const fs::path& b) {
                 tsy::testing::write_file(b, "new");
                 throw fs::filesystem_error("copy", a, b, std::make_error_code(std::errc::no_space_on_device));
             }});
        try {
            _replace_or_copy(src, dst);
            FAIL() << "the copy's error must come out";
        } catch (const fs::filesystem_error& e) {
            // The caller must see why the copy failed, not the cross-device error that led to the
            // copy.
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_space_on_device));
        }
    }
    EXPECT_EQ(tsy::testing::read_file(src), "new content");
    // The partial "new" went to the file beside the target. Had the copy written straight to the
    // target, the old content would be gone.
    EXPECT_EQ(tsy::testing::read_file(dst), "old");
    EXPECT_FALSE(fs::exists(tmp / "dst.png.tmp"));
}

// Three states of the transport folder in turn: no flat folder, a plain file under its name, and a
// real folder. Only the last is removed, and none of them is worth a log line.
TEST(DropSupportSidecars, RemovesOnlyATransportFolder) {
    Tree t;
    logging::LogCapture logs;
    SegmentationMixin::_drop_support_sidecars(t.flat);  // no flat folder at all
    tsy::testing::write_file(t.flat / support_io::TRANSPORT_SUBDIR, "a plain file");
    SegmentationMixin::_drop_support_sidecars(t.flat);
    EXPECT_TRUE(fs::is_regular_file(t.flat / support_io::TRANSPORT_SUBDIR));
    // The plain file has to go first, because a folder of the same name cannot be made while it
    // stands.
    fs::remove(t.flat / support_io::TRANSPORT_SUBDIR);
    write_transport(t.flat, 1, 1, "d");
    SegmentationMixin::_drop_support_sidecars(t.flat);
    EXPECT_FALSE(fs::exists(t.flat / support_io::TRANSPORT_SUBDIR));
    EXPECT_TRUE(logs.messages("backend.masktrack").empty());
}

// Pairs are (layer, frame), and the caller's set is changed in place. A pair goes once its
// composite exists, whoever made it, and stays while it is missing, so that it can be tried again.
TEST(ReplayFailedPublishes, AscendingOrderAndPruningToWhatIsStillMissing) {
    Tree t;
    mask_publish::detail::forget_member_pictures();
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    // With nothing to replay the result is zero, even though the tree has not been made yet.
    EXPECT_EQ(SegmentationMixin::_replay_failed_publishes(t.base, pairs, {}), 0);

    // Layer 2 (members 2, 3) on frame 4; layer 5 without an entry (itself its member) on
    // frame 1; layer 1 on frame 0 has nothing in the raw store; layer 6's member does not
    // decode, but its composite exists all the same.
    write_png(mask_publish::raw_member_path(t.base, 3, 4, 10), square(0, 0, 3));
    write_png(mask_publish::raw_member_path(t.base, 5, 1, 10), square(0, 0, 2));
    tsy::testing::write_file(mask_publish::raw_member_path(t.base, 6, 2, 10), "junk");
    write_png(mask_publish::layer_frame_path(t.base, 6, 2, 10), square(0, 0, 1));
    // Given out of order; the set itself sorts them, so the replay meets layers 1, 2, 5 and 6 in
    // that order.
    pairs = {{6, 2}, {5, 1}, {2, 4}, {1, 0}};
    logging::LogCapture logs;
    // Layers 2 and 5 are rebuilt, which gives 2. Layer 6 fails on its junk member, and layer 1 has
    // an entry without members, so neither counts.
    const std::int64_t n = SegmentationMixin::_replay_failed_publishes(t.base, pairs, {{2, {2, 3}}, {1, {}}}, 10);
    EXPECT_EQ(n, 2);
    // Layer 6 is pruned although its replay failed, as its composite is on disk. Only layer 1
    // still lacks one.
    EXPECT_EQ(pairs, (std::set<std::pair<std::int64_t, std::int64_t>>{{1, 0}}));
    // Member 2 has no raw mask on this frame, so the composite is member 3's 3x3 square alone.
    EXPECT_EQ(pixels_of(mask_publish::layer_frame_path(t.base, 2, 4, 10)), 9);
    EXPECT_EQ(pixels_of(mask_publish::layer_frame_path(t.base, 5, 1, 10)), 4);
    const auto lines = logs.messages("backend.masktrack");
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared, since what follows is the text of the underlying error.
    EXPECT_EQ(lines[0].rfind("replay of layer 6 frame 2 failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Replayed 2 layer composite(s) from _raw after a failed incremental publish");
}

// The folder holds two real flat masks among look-alikes: a mask of the same name inside _raw, a
// layer's composite, a text file and a link whose name fits the pattern.
TEST(SweepFlatObjMasks, DeletesFlatMasksHereOnlyAndNeverThroughALink) {
    Tree t;
    write_flat(t.base, 1, 3, square(0, 0, 1));
    write_flat(t.base, 12, 40, square(0, 0, 1));
    tsy::testing::write_file(t.base / "notes.txt", "keep");
    tsy::testing::write_file(t.base / "layer_1/layer_1.0003.png", "keep");
    write_flat(t.base / "_raw", 1, 3, square(0, 0, 1));
    tsy::testing::write_file(t.tmp / "elsewhere/obj_9.0001.png", "theirs");
    fs::create_symlink(t.tmp / "elsewhere/obj_9.0001.png", t.base / "obj_9.0001.png");
    logging::LogCapture logs;
    // obj 1 and obj 12. The link is neither removed nor counted, so it still shows in the listing
    // below.
    EXPECT_EQ(SegmentationMixin::_sweep_flat_obj_masks(t.base), 2);
    EXPECT_EQ(tsy::testing::names_in(t.base),
              (std::vector<std::string>{"_raw", "layer_1", "notes.txt", "obj_9.0001.png"}));
    EXPECT_TRUE(fs::exists(t.base / "_raw/obj_1.0003.png"));
    EXPECT_EQ(logs.messages("backend.masktrack"),
              std::vector<std::string>{"Cleaned 2 stale obj_*.png file(s) from " + t.base.string()});
    logs.clear();
    // Run again, the sweep finds only the link and stays silent; the summary is logged only when
    // something was deleted.
    EXPECT_EQ(SegmentationMixin::_sweep_flat_obj_masks(t.base), 0);
    EXPECT_TRUE(logs.messages("backend.masktrack").empty());

    // A linked mask folder, and one behind a link: refused whole.
    write_flat(t.tmp / "real/Hard", 1, 1, square(0, 0, 1));
    // Two ways to reach the same real folder: its own name is a link, or a parent is one. The
    // second needs a look at the whole path, because the last part is an ordinary folder.
    fs::create_directory_symlink(t.tmp / "real/Hard", t.tmp / "linked-hard");
    fs::create_directory_symlink(t.tmp / "real", t.tmp / "clip");
    for (const fs::path& folder : {t.tmp / "linked-hard", t.tmp / "clip/Hard"}) {
        logs.clear();
        EXPECT_EQ(SegmentationMixin::_sweep_flat_obj_masks(folder), 0);
        EXPECT_EQ(logs.messages("backend.masktrack"),
                  std::vector<std::string>{"flat-mask sweep skipped: " + folder.string() + " is a link or sits behind one"});
    }
    // Both attempts pointed at this file, so its survival covers both.
    EXPECT_TRUE(fs::exists(t.tmp / "real/Hard/obj_1.0001.png"));
}

}  // namespace publishing_test

namespace publishing_test {

// A shot's layer folder that a re-track holds is moved aside and its name linked to another
// shot's layer folder: the earlier sidecar a new mask replaces is removed from the folder
// held, and the other shot's sidecars, whose names are the same, all stay.
TEST(PromoteOrEvictSupport, TheEarlierSidecarGoesFromTheHeldFolderNeverFromOneSwappedIn) {
    Tree t;
    const fs::path ours = logits_file(t.base, 7, 4, 1003);
    const fs::path layer = t.base / "layer_7";
    // The relative path used below is only meaningful if the sidecar lies inside the layer folder;
    // otherwise it would lead elsewhere and the later checks would prove nothing.
    ASSERT_EQ(ours.string().rfind(layer.string(), 0), 0u) << ours;
    const fs::path other = t.tmp.path() / "other shot/Hard/layer_7";
    tsy::testing::write_file(ours, "earlier");
    tsy::testing::write_file(other / ours.lexically_relative(layer), "the other shot's");
    const auto before = tsy::testing::tree_of(other);
    // The folder has to be opened before the swap, and the pin has to live through the call.
    // Opened afterwards, the name would already lead to the other shot.
    const held_folder::Pin held(held_folder::HeldFolder::open(layer));
    const fs::path aside = tsy::testing::swap_for_link(layer, other);
    // No sidecar is offered, so the call has only the removal to do. Removing by path would follow
    // the link and delete the other shot's file of the same name.
    _promote_or_evict_support(t.base, t.flat, 4, 3, 7, {.start_frame = 1000});
    EXPECT_EQ(tsy::testing::tree_of(other), before);
    EXPECT_FALSE(fs::exists(aside / ours.lexically_relative(layer))) << "the held folder's earlier sidecar went";
}

}  // namespace publishing_test

namespace publishing_test {

// A layer folder a track holds is moved aside and its name linked to another shot's folder
// holding files of the same names: each file the track removes goes from the folder held,
// and the other shot keeps every one of its files.
TEST(TrackRemovals, AFileATrackRemovesGoesFromTheFolderHeldNeverFromOneSwappedIn) {
    // One row for each call that removes something. `remove` gets the folder's usual path, which
    // by then is a link to the other shot.
    struct Case {
        const char* name;
        std::vector<std::string> files;  // below the folder, each removed by the call
        std::function<void(const fs::path& folder)> remove;
        // Checked apart from `files`, since a call could delete the files inside a folder and
        // still leave the empty folder behind.
        std::vector<std::string> gone{};  // folders below it the call removes as well
    };
    const std::string mask = tsy::names::name("obj", 1, {.frame = 3, .ext = "png"});
    const std::string sidecar = std::string(tsy::support_io::TRANSPORT_SUBDIR) + "/obj_1.0003.sup";
    const std::string crop(CROP_INFLIGHT_SUBDIR);
    // The sweep refuses a linked folder that nobody holds, as tested above. Here the folder is
    // held, so the same call is expected to do its work in the held one.
    const Case cases[] = {
        {"the write record of a track that writes every frame", {tsy::track_writes::WRITES_FILE},
         [](const fs::path& f) { tsy::track_writes::save(f, nullptr, 0); }},
        {"a mask and its sidecar on a frame the track does not write", {mask, sidecar},
         [](const fs::path& f) { tsy::masktrack::detail::drop_unwritten(f, 1, 3, "obj_1.0003.sup"); }},
        {"the flat masks a sweep of an in-flight folder finds", {mask},
         [](const fs::path& f) { SegmentationMixin::_sweep_flat_obj_masks(f); }},
        {"a crop scratch folder with its flat masks", {crop + "/" + mask},
         [crop](const fs::path& f) { SegmentationMixin::_drop_crop_scratch(f / crop); }, {crop}},
        {"the frame views of a track that ended", {"frames_0_9_999999/000000.png"},
         [](const fs::path& f) { tsy::masktrack::detail::sweep_dead_subset_folders(f); }, {"frames_0_9_999999"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path folder = tmp / "shot/alpha/Hard/layer_1", other = tmp / "other shot/alpha/Hard/layer_1";
        // Both shots get the same relative names, so a removal that went through the link would
        // find a file there and show up as a change.
        for (const std::string& file : c.files) {
            tsy::testing::write_file(folder / file, "ours");
            tsy::testing::write_file(other / file, "the other shot's");
        }
        const auto before = tsy::testing::tree_of(other);
        // Pinned before the swap, as the pin must refer to the original folder. `aside` is where
        // that folder ends up, and the files are looked for there.
        const held_folder::Pin held(held_folder::HeldFolder::open(folder));
        const fs::path aside = tsy::testing::swap_for_link(folder, other);
        c.remove(folder);
        EXPECT_EQ(tsy::testing::tree_of(other), before) << "the other shot keeps its files";
        // Without this a call that did nothing at all would pass, because the other shot would be
        // unchanged then too.
        for (const std::string& file : c.files) EXPECT_FALSE(fs::exists(aside / file)) << file;
        for (const std::string& sub : c.gone) EXPECT_FALSE(fs::exists(aside / sub)) << sub;
    }
}

}  // namespace publishing_test
