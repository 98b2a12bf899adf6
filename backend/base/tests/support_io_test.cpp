/*
 * Checks how per-object logits sidecars, mask digests, the dirty mark and the manifest reach the
 * disk and come back from it. Results are judged from outside the writers: by raw bytes, by the
 * matching reader, or by a listing of the folders around them. The digest test depends on the
 * order of its steps, because notes made by one call answer later lookups, whichever cache is
 * passed. The link test swaps folders in the middle of a write through a flush trace, which it
 * clears before checking anything.
 */
#include "backend/base/clip/support_io.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace support_io_test {

namespace fs = std::filesystem;

// The support folder lives inside the layer's mask folder, so it goes when the layer
// folder goes, and a listing of layer folders never takes it for a layer of its own.
TEST(SupportIo, SupportFolderLiesInsideTheLayerFolder) {
    const fs::path sam_dir = "/p/alpha/Hard";
    const fs::path dir = tsy::support_io::support_dir_for_layer(sam_dir, 4);
    EXPECT_EQ(dir, fs::path("/p/alpha/Hard/layer_4/.support"));
    EXPECT_EQ(dir.parent_path(), sam_dir / tsy::names::name("layer", 4));
    // Layers 1 and 10 share the text "layer_1", so a name cut short or matched by prefix would mix
    // them up.
    EXPECT_NE(tsy::support_io::support_dir_for_layer(sam_dir, 1),
              tsy::support_io::support_dir_for_layer(sam_dir, 10));
}

TEST(SupportIo, SidecarsHoldTheirHeaderAndHalfFloatLogits) {
    tsy::testing::TempDir tmp;
    // A half float holds -1.5 exactly, so the comparison after the round trip can ask for equality
    // instead of a tolerance.
    const cv::Mat logits(2, 3, CV_32F, cv::Scalar(-1.5));
    tsy::support_io::ObjFrameRecord record;
    record.object_score = 0.25;
    record.digest = "d";
    // Neither "out" nor the folder below it exists yet, so the write has to create both.
    const fs::path folder = tmp.path() / "out" / tsy::support_io::TRANSPORT_SUBDIR;
    const std::string name = tsy::support_io::write_obj_frame(folder, 4, 17, logits, record);
    EXPECT_EQ(name, tsy::support_io::obj_frame_name(4, 17));
    const std::string bytes = tsy::atomic_io::read_bytes(folder / name);
    ASSERT_EQ(bytes.rfind("TSYSUP1\n{\"obj_id\": 4, \"frame\": 17, \"width\": 3, \"height\": 2, ", 0), 0u) << bytes;
    // The marker "TSYSUP1" and its newline fill bytes 0 to 7. Searching from 8 therefore finds the
    // newline that ends the JSON header, and the pixels start one byte after it.
    const auto body = bytes.find('\n', 8) + 1;
    // Two rows of three values at two bytes each make 12 bytes. This has to stop the test on a
    // mismatch, since the matrix below reads that many bytes straight from the string.
    ASSERT_EQ(bytes.size() - body, 6u * 2u);
    // The matrix borrows the string's memory without copying it, so `bytes` must stay alive and
    // unchanged while `half` is in use.
    cv::Mat half(2, 3, CV_16F, const_cast<char*>(bytes.data() + body));
    cv::Mat back;
    half.convertTo(back, CV_32F);
    EXPECT_EQ(cv::countNonZero(back != logits), 0);
    EXPECT_THROW(tsy::support_io::write_obj_frame(folder, 4, 18, cv::Mat(2, 2, CV_8U), record), tsy::ValueError);

    // The digest tells masks apart by size and by content.
    const cv::Mat a = cv::Mat::zeros(4, 4, CV_8U);
    // Copying a cv::Mat by assignment shares its pixels, so without clone() the write to `b` would
    // change `a` as well.
    cv::Mat b = a.clone();
    b.at<std::uint8_t>(3, 3) = 255;
    EXPECT_EQ(tsy::support_io::mask_digest(a), tsy::support_io::mask_digest(a.clone()));
    EXPECT_NE(tsy::support_io::mask_digest(a), tsy::support_io::mask_digest(b));
    // Both matrices are 16 zero bytes, so only their shape, 4x4 against 2x8, can make the digests
    // differ.
    EXPECT_NE(tsy::support_io::mask_digest(a), tsy::support_io::mask_digest(cv::Mat::zeros(2, 8, CV_8U)));
    EXPECT_EQ(tsy::support_io::mask_digest(a).size(), 32u);
}

}  // namespace support_io_test

namespace support_io_test {

namespace sio = tsy::support_io;
using tsy::Json;

// Writes a small valid sidecar through the real writer and returns its full path, since the writer
// answers only the file name.
fs::path sidecar(const fs::path& folder, std::int64_t obj, std::int64_t frame, const std::string& digest) {
    sio::ObjFrameRecord record;
    record.digest = digest;
    record.run_id = "abcd1234";
    return folder / sio::write_obj_frame(folder, obj, frame, cv::Mat(2, 2, CV_32F, cv::Scalar(0.5)), record);
}

// The reader has three outcomes: a record for a good file, an empty result for a missing file or
// one without the marker, and ValueError for a file that has the marker but no usable header.
TEST(SupportIo, ReadObjFrameTellsMissingForeignAndBrokenFilesApart) {
    tsy::testing::TempDir tmp;
    const fs::path good = sidecar(tmp.path(), 4, 17, "d4");
    const auto record = sio::read_obj_frame(good);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["obj_id"], 4);
    EXPECT_EQ((*record)["frame"], 17);
    EXPECT_EQ((*record)["digest"], "d4");
    EXPECT_EQ((*record)["run_id"], "abcd1234");

    EXPECT_FALSE(sio::read_obj_frame(tmp.path() / "missing.sup"));
    tsy::testing::write_file(tmp.path() / "foreign.sup", "PK\x03\x04 something else");
    EXPECT_FALSE(sio::read_obj_frame(tmp.path() / "foreign.sup")) << "not a sidecar";
    // In turn: a header cut off inside its JSON, a header that is valid JSON but not an object,
    // and a marker with nothing after it.
    for (const char* broken : {"TSYSUP1\n{\"obj_id\": 4, \"fra", "TSYSUP1\n[1, 2]\n", "TSYSUP1\n"}) {
        tsy::testing::write_file(tmp.path() / "broken.sup", broken);
        EXPECT_THROW(sio::read_obj_frame(tmp.path() / "broken.sup"), tsy::ValueError) << broken;
    }
}

TEST(SupportIo, MaskFileDigestsDecodeOnceAndTrustNotesOnlyForTheSameFile) {
    tsy::testing::TempDir tmp;
    const fs::path base = tmp.path() / "Hard";
    const fs::path mask = base / "_raw" / "obj_1" / "obj_1.0003.png";
    fs::create_directories(mask.parent_path());
    cv::Mat pixels = cv::Mat::zeros(6, 5, CV_8U);
    pixels.at<std::uint8_t>(2, 2) = 255;
    // PNG is lossless, so decoding the file gives back exactly `pixels` and the two digests can be
    // compared.
    ASSERT_TRUE(cv::imwrite(mask.string(), pixels));

    sio::DigestCache cache;
    EXPECT_EQ(sio::mask_file_digest(mask, cache), sio::mask_digest(pixels));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(sio::mask_file_digest(base / "none.png", cache));
    tsy::testing::write_file(base / "junk.png", "junk");
    EXPECT_FALSE(sio::mask_file_digest(base / "junk.png", cache));

    // A noted digest stands for the file while it is the noted one.
    sio::note_mask_file_digest(mask, tsy::file_identity::file_key(mask), std::string("noted"));
    // An empty cache leaves the note as the only possible source of "noted", a text no real digest
    // would equal.
    sio::DigestCache fresh;
    EXPECT_EQ(sio::mask_file_digest(mask, fresh), "noted");
    EXPECT_EQ(fresh.size(), 0u) << "answered without decoding";
    // Noted without a digest: computed.
    sio::note_mask_file_digest(mask, tsy::file_identity::file_key(mask), std::nullopt);
    EXPECT_EQ(sio::mask_file_digest(mask, fresh), sio::mask_digest(pixels));

    // The note is taken while the old file is still in place, so its key describes the file that
    // the rename below replaces.
    sio::note_mask_file_digest(mask, tsy::file_identity::file_key(mask), std::string("noted"));
    cv::Mat other = pixels.clone();
    other.at<std::uint8_t>(0, 0) = 255;
    const fs::path staged = base / "staged.png";
    ASSERT_TRUE(cv::imwrite(staged.string(), other));
    fs::rename(staged, mask);
    sio::DigestCache third;
    EXPECT_EQ(sio::mask_file_digest(mask, third), sio::mask_digest(other)) << "a replaced file is read";
    EXPECT_EQ(sio::mask_file_digest(mask, cache), sio::mask_digest(other)) << "a cache entry of the old file is stale";

    // The note is answered even though `third` was already used for this same file and gave the
    // computed digest then.
    sio::note_mask_file_digest(mask, tsy::file_identity::file_key(mask), std::string("noted"));
    sio::forget_mask_file_digests(tmp.path() / "Hard-other");
    EXPECT_EQ(sio::mask_file_digest(mask, third), "noted") << "another folder's forget leaves it";
    // Forgetting a folder reaches notes for files at any depth below it; this mask lies under
    // _raw/obj_1.
    sio::forget_mask_file_digests(base);
    EXPECT_EQ(sio::mask_file_digest(mask, third), sio::mask_digest(other));
}

// The support folder a layer's sidecars, dirty mark and manifest go into, met as a colleague
// on a shared project (or the sender of a received one) would meet it: a link planted at its
// name ahead, the folder swapped for a link to a folder outside as it appears, or while its
// file is written, and the mask folder above it (pinned by the job) swapped before the
// layer's folder is made. Nothing outside changes in any row; a link met at the support
// folder is refused naming it; a folder swapped once held, or below the job's pin, still
// receives the file (and a withdrawal removes the layer's own manifest, never theirs).
TEST(SupportIo, NoSupportFileGoesThroughALinkOrASwappedFolder) {
    namespace sio = tsy::support_io;
    // One way of touching the support folder. An empty name means that no file is expected
    // afterwards.
    struct Write {
        const char* what;
        std::function<std::string(const fs::path&)> run;  // answers the file's name
    };
    const Write writes[] = {
        {"a sidecar", [](const fs::path& dir) { return sio::write_obj_frame(dir, 2, 1001, cv::Mat(2, 2, CV_32F, 0.5), {}); }},
        {"the dirty mark",
         [](const fs::path& dir) {
             sio::mark_dirty(dir);
             return std::string(sio::DIRTY_MARK_NAME);
         }},
        {"the manifest",
         [](const fs::path& dir) {
             sio::write_support_json(dir, sio::manifest_new(2, "run"));
             return std::string(sio::SUPPORT_JSON_NAME);
         }},
        {"the manifest withdrawn",
         [](const fs::path& dir) {
             sio::invalidate_support_json(dir);
             return std::string();
         }},
    };
    // The values index `attacks` below through a cast, so both lists must keep the same order.
    enum class Attack { planted_ahead, swapped_as_it_appears, swapped_while_written, pinned_parent_swapped };
    const char* attacks[] = {"a link planted ahead", "swapped as it appears", "swapped while its file is written",
                             "the pinned mask folder swapped"};
    for (const Write& w : writes) {
        const bool withdrawal = std::string(w.what) == "the manifest withdrawn";
        for (const Attack attack : {Attack::planted_ahead, Attack::swapped_as_it_appears, Attack::swapped_while_written,
                                    Attack::pinned_parent_swapped}) {
            // A withdrawal makes no folder and writes no file.
            if (withdrawal && (attack == Attack::swapped_as_it_appears || attack == Attack::swapped_while_written))
                continue;
            SCOPED_TRACE(std::string(w.what) + ", " + attacks[static_cast<int>(attack)]);
            tsy::testing::TempDir tmp;
            const fs::path hard = tmp / "clip/alpha/Hard";
            const fs::path dir = sio::support_dir_for_layer(hard, 2);
            const fs::path outside = tmp / "outside";
            tsy::testing::write_file(outside / "theirs.png", "theirs");
            fs::create_directories(hard);
            std::optional<tsy::held_folder::Pin> pin;
            // Where the genuine support folder can be found now: `dir` at first, and its new place
            // once a swap has moved it aside.
            fs::path held = dir;
            if (attack == Attack::planted_ahead) {
                fs::create_directories(dir.parent_path());
                // These carry the very names the writers use, so a write or removal that followed
                // the link would change the outside tree and be noticed.
                for (const char* name : {"obj_2.1001.sup", ".dirty", "support.json"})
                    tsy::testing::write_file(outside / name, "theirs");
                fs::create_directory_symlink(outside, dir);
            }
            if (attack == Attack::pinned_parent_swapped) {
                if (withdrawal) {
                    // This is the file a withdrawal would hit if it went by path through the
                    // swapped link. The layer's own manifest is made before the swap, so it moves
                    // along with its folder.
                    tsy::testing::write_file(outside / "layer_2/.support/support.json", "theirs");
                    tsy::testing::write_file(dir / "support.json", "the layer's own");
                }
                // The pin has to be opened before the swap; opened afterwards, it would be reached
                // through the link and hold the outside folder.
                pin.emplace(tsy::held_folder::HeldFolder::open(hard));
                held = tsy::testing::swap_for_link(hard, outside) / "layer_2/.support";
            }
            // Taken after everything has been planted, so any difference later comes from the call
            // under test.
            const auto before = tsy::testing::tree_of(outside);
            // The flushes of the write serve as its clock: a folder flush marks the moment the
            // folder appears, a file flush the moment its content is being written.
            tsy::durable::detail::set_trace([&](tsy::durable::detail::Flush kind, int) {
                std::error_code ec;
                const bool at_moment = (attack == Attack::swapped_as_it_appears && kind == tsy::durable::detail::Flush::folder) ||
                                       (attack == Attack::swapped_while_written && kind == tsy::durable::detail::Flush::file);
                // Comparing `held` with `dir` lets the swap happen only once. The status is read
                // without following links, so flushes that come before the folder exists, or a
                // link at its name, trigger nothing.
                if (at_moment && held == dir && fs::is_directory(fs::symlink_status(dir, ec)))
                    held = tsy::testing::swap_for_link(dir, outside);
            });
            std::string refused, name;
            try {
                name = w.run(dir);
            } catch (const std::exception& e) {
                refused = e.what();
            }
            // The callback refers to variables of this loop pass, so it must be removed before
            // they go out of scope.
            tsy::durable::detail::set_trace({});
            EXPECT_EQ(tsy::testing::tree_of(outside), before);
            // In these two cases the call must fail with the support folder's path in its message,
            // and there is no file to look for.
            if (attack == Attack::planted_ahead || attack == Attack::swapped_as_it_appears) {
                EXPECT_NE(refused.find(dir.string()), std::string::npos) << refused;
                continue;
            }
            EXPECT_EQ(refused, "");
            if (withdrawal)
                EXPECT_FALSE(fs::exists(held / "support.json"));
            else
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(held / name))) << held / name;
        }
    }
}

TEST(SupportIo, DirtyMarkAndManifest) {
    tsy::testing::TempDir tmp;
    const fs::path support = sio::support_dir_for_layer(tmp.path(), 3);
    EXPECT_EQ(sio::logits_dir(support), support / "logits");
    // The support folder does not exist yet, which must read as not dirty rather than as an error.
    EXPECT_FALSE(sio::is_dirty(support));
    sio::mark_dirty(support);
    EXPECT_TRUE(sio::is_dirty(support));

    Json manifest = sio::manifest_new(3, "run1");
    manifest["complete"] = true;
    // An entry carries its own run id: this one says "run0" inside the manifest of "run1", and
    // must come back unchanged.
    sio::manifest_set_entry(manifest, 1001, 7, {.name = "obj_7.1001.sup", .digest = "d", .run_id = "run0"});
    // Object 2 is added after 7 and is expected after it, so entries keep the order of insertion
    // and are not sorted.
    sio::manifest_set_entry(manifest, 1001, 2, {.name = "obj_2.1001.sup", .digest = "e", .run_id = "run1"});
    sio::manifest_set_mask_digest(manifest, 1001, "c");
    sio::write_support_json(support, manifest);
    const Json back = tsy::json::loads(tsy::testing::read_file(support / sio::SUPPORT_JSON_NAME));
    EXPECT_EQ(tsy::testing::keys_of(back),
              (std::vector<std::string>{"version", "layer_id", "run_id", "complete", "entries", "mask_digests"}));
    EXPECT_EQ(back["complete"], true);
    EXPECT_EQ(tsy::testing::keys_of(back["entries"]["1001"]), (std::vector<std::string>{"7", "2"}));
    EXPECT_EQ(back["entries"]["1001"]["7"]["run_id"], "run0");
    EXPECT_EQ(back["mask_digests"]["1001"], "c");

    sio::invalidate_support_json(support);
    EXPECT_FALSE(fs::exists(support / sio::SUPPORT_JSON_NAME));
    // The manifest is already gone here, so withdrawing it must be repeatable without an error.
    EXPECT_NO_THROW(sio::invalidate_support_json(support));
}

}  // namespace support_io_test
