#include "backend/base/clip/win_safe_files.h"

#include <gtest/gtest.h>

#include "backend/base/core/durable.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace win_safe_files_test {

namespace fs = std::filesystem;
namespace wsf = tsy::win_safe_files;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(SafeDelete, FilesLinksAndWhatItRefuses) {
    TempDir tmp;
    write_file(tmp / "a.png", "a");
    write_file(tmp / "target/keep.png", "k");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    struct Case {
        const char* name;
        bool deleted;
        std::string_view reason;
    };
    const Case cases[] = {
        {"a.png", true, wsf::REASON_DELETED},
        {"a.png", false, wsf::REASON_NOT_FOUND},
        {"target", false, wsf::REASON_NOT_A_FILE},
        {"link", true, wsf::REASON_DELETED},  // the link goes, never its target
    };
    for (const auto& c : cases) {
        auto out = wsf::safe_delete(tmp / c.name);
        EXPECT_EQ(out.deleted, c.deleted) << c.name;
        EXPECT_EQ(out.reason, c.reason) << c.name;
    }
    EXPECT_TRUE(fs::exists(tmp / "target/keep.png"));
}

TEST(SafeDeleteTree, InPlaceOrIntoATrashFolder) {
    TempDir tmp;
    write_file(tmp / "one/x/y.png", "y");
    write_file(tmp / "two/z.png", "z");
    write_file(tmp / "file.png", "f");
    write_file(tmp / "target/keep.png", "k");
    fs::create_directory_symlink(tmp / "target", tmp / "link");

    auto in_place = wsf::safe_delete_tree(tmp / "one");
    EXPECT_TRUE(in_place.deleted);
    EXPECT_EQ(in_place.reason, wsf::REASON_DELETED);
    EXPECT_FALSE(fs::exists(tmp / "one"));

    auto trashed = wsf::safe_delete_tree(tmp / "two", {.trash_root = tmp / "trash"});
    EXPECT_TRUE(trashed.deleted);
    EXPECT_EQ(trashed.reason, wsf::REASON_TRASHED);
    ASSERT_TRUE(trashed.moved_to);
    EXPECT_EQ(tsy::testing::read_file(*trashed.moved_to / "z.png"), "z");
    EXPECT_EQ(trashed.moved_to->parent_path().parent_path(), tmp / "trash");

    EXPECT_EQ(wsf::safe_delete_tree(tmp / "two").reason, wsf::REASON_NOT_FOUND);
    EXPECT_EQ(wsf::safe_delete_tree(tmp / "file.png").reason, wsf::REASON_NOT_A_FOLDER);
    EXPECT_TRUE(wsf::safe_delete_tree(tmp / "link", {.trash_root = tmp / "trash"}).deleted);
    EXPECT_TRUE(fs::exists(tmp / "target/keep.png"));
    EXPECT_NE(wsf::new_trash_batch(tmp / "trash"), wsf::new_trash_batch(tmp / "trash"));
}

// A tree moved into a trash, met as a colleague on a shared folder would meet it: as the
// trash's new batch folder appears, the tree's own folder, the trash, or the batch itself is
// moved aside and a link to a folder outside put at its name. Nothing outside changes in any
// row; the tree lands in the batch held, or, when the batch's name was swapped before it was
// held, is deleted in place as with no trash to be had.
TEST(SafeDeleteTree, NoFolderOfTheMoveIsReachedThroughASwappedName) {
    enum class Swapped { tree_folder, trash, batch };
    struct Case {
        const char* name;
        Swapped swapped;
        std::string_view reason;
    };
    const Case cases[] = {{"the tree's folder", Swapped::tree_folder, wsf::REASON_TRASHED},
                          {"the trash", Swapped::trash, wsf::REASON_TRASHED},
                          {"the new batch", Swapped::batch, wsf::REASON_DELETED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path folder = tmp / "alpha", trash = tmp / "trash", outside = tmp / "outside";
        write_file(folder / "layer_1/a.png", "a");
        fs::create_directories(trash);
        // A folder of theirs under the tree's name, but where the batch itself is swapped: there
        // the tree would be moved in under its own name.
        write_file(outside / (c.swapped == Swapped::batch ? "theirs.png" : "layer_1/b.png"), "theirs");
        const auto before = tsy::testing::tree_of(outside);
        fs::path held_trash = trash;
        bool swapped = false;
        tsy::durable::detail::set_trace([&](tsy::durable::detail::Flush, int) {
            if (swapped) return;
            std::optional<fs::path> batch;
            for (const auto& e : fs::directory_iterator(trash))
                if (e.is_directory() && !e.is_symlink() && !e.path().filename().string().starts_with("."))
                    batch = e.path();
            if (!batch) return;
            swapped = true;
            if (c.swapped == Swapped::tree_folder) tsy::testing::swap_for_link(folder, outside);
            if (c.swapped == Swapped::trash) held_trash = tsy::testing::swap_for_link(trash, outside);
            if (c.swapped == Swapped::batch) tsy::testing::swap_for_link(*batch, outside);
        });
        const auto out = wsf::safe_delete_tree(folder / "layer_1", {.trash_root = trash});
        tsy::durable::detail::set_trace({});
        EXPECT_TRUE(swapped);
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        EXPECT_TRUE(out.deleted);
        EXPECT_EQ(out.reason, c.reason);
        if (c.swapped == Swapped::batch) continue;
        if (!out.moved_to) {
            ADD_FAILURE() << "not moved into the trash";
            continue;
        }
        EXPECT_EQ(tsy::testing::read_file(held_trash / out.moved_to->parent_path().filename() / "layer_1/a.png"), "a");
    }
}

// Every move into a trash keeps it within the bound the settings give (the transaction's
// rollback and the working-area wipe go this road): five removals of 8 kB under 0.02 MB.
TEST(SafeDeleteTree, EachMoveIntoTheTrashKeepsItWithinItsBound) {
    TempDir tmp;
    tsy::testing::ScopedEnv env("XDG_CONFIG_HOME", (tmp / "config").string());
    write_file(tmp / "config/Tessaly/settings.json", R"({"trash/max_mb": 0.02, "trash/max_age_days": 30})");
    const auto trash_bytes = [&] {
        std::uintmax_t total = 0;
        for (const auto& e : fs::recursive_directory_iterator(tmp / "trash"))
            if (e.is_regular_file()) total += e.file_size();
        return total;
    };
    for (int i = 0; i < 5; ++i) {
        write_file(tmp / "alpha/layer_1/frame.exr", std::string(8000, 'x'));
        const auto out = wsf::safe_delete_tree(tmp / "alpha/layer_1", {.trash_root = tmp / "trash"});
        ASSERT_TRUE(out.deleted) << i;
        ASSERT_TRUE(out.moved_to) << i;
        EXPECT_EQ(tsy::testing::read_file(*out.moved_to / "frame.exr").size(), 8000u) << "the last removal is kept";
        EXPECT_LE(trash_bytes(), 16000u) << "after removal " << i;
    }
}

}  // namespace win_safe_files_test
