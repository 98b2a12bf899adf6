// The folders a request hands a model server: the job's side takes each folder's identity
// as it holds it, the server's side holds only a folder that still has it.
#include "backend/base/core/write_folders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"

namespace write_folders_test {

namespace fs = std::filesystem;
using tsy::Json;
namespace wf = tsy::write_folders;

// A folder swapped between the job's check and the server's receipt of the request is
// refused naming it, and nothing is written into what its name leads to; the folder as
// checked takes the writes by path while the request runs.
TEST(WriteFolders, TheServerHoldsOnlyTheFolderTheJobChecked) {
    // `swap` runs after `wf::add` has recorded the folder and before `wf::pin` reads the record.
    // `aside` is a path not yet taken, `other` an existing folder outside the project.
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& aside, const fs::path& other)> swap;
        bool refused;
    };
    const Case cases[] = {
        {"left as it was", [](const fs::path&, const fs::path&, const fs::path&) {}, false},
        {"moved aside and its name linked elsewhere",
         [](const fs::path& f, const fs::path& aside, const fs::path& other) {
             fs::rename(f, aside);
             fs::create_directory_symlink(other, f);
         },
         true},
        {"moved aside and its name given to a new folder",
         [](const fs::path& f, const fs::path& aside, const fs::path&) {
             // The old folder lives on at `aside`, so its inode stays in use and the new folder
             // can't be given the same one. The path again leads to a real folder, and only the
             // identity tells the two apart.
             fs::rename(f, aside);
             fs::create_directory(f);
         },
         true},
        {"moved aside, nothing at its name",
         [](const fs::path& f, const fs::path& aside, const fs::path&) { fs::rename(f, aside); }, true},
        {"a folder above it linked elsewhere",
         [](const fs::path& f, const fs::path& aside, const fs::path& other) {
             // Here the last name is no link: `other`'s parent also holds a real `layer_1`, so a
             // look at the folder's own entry alone would find nothing odd.
             fs::rename(f.parent_path(), aside);
             fs::create_directory_symlink(other.parent_path(), f.parent_path());
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tsy::testing::TempDir tmp{"tsy-write-folders"};
        const fs::path folder = tmp / "project" / "alpha" / "layer_1";
        const fs::path other = tmp / "other" / "alpha" / "layer_1";
        fs::create_directories(folder);
        fs::create_directories(other);
        // `out_dir` goes in before `add`, so that the check on the first key below can show that
        // `add` puts its own key after it.
        Json params = Json{{"out_dir", folder.string()}};
        wf::add(params, {folder, tmp / "not made yet"});
        ASSERT_EQ(params[wf::KEY].size(), 1u) << "a folder not made yet is left out";
        EXPECT_EQ(params.begin().key(), "out_dir") << "the other keys keep their place";
        c.swap(folder, tmp / "moved aside", other);
        if (c.refused) {
            try {
                wf::pin(params);
                // ADD_FAILURE doesn't leave the block, so a `pin` that wrongly succeeds still gets
                // the check that `other` is empty.
                ADD_FAILURE() << "not refused";
            } catch (const fs::filesystem_error& e) {
                EXPECT_NE(std::string(e.what()).find("not the one the job checked"), std::string::npos) << e.what();
                // The error carries the path as the request gave it, not the place a link leads
                // to.
                EXPECT_EQ(e.path1(), folder) << e.what();
            }
            EXPECT_TRUE(tsy::testing::names_in(other).empty()) << "nothing written where the name leads";
            continue;
        }
        // `held` must outlive the write below: the swap now comes after the pin, and it is the
        // living pins that keep a write by path going to the folder first checked.
        const std::vector<tsy::held_folder::Pin> held = wf::pin(params);
        fs::rename(folder, tmp / "moved aside");
        fs::create_directory_symlink(other, folder);
        tsy::atomic_io::write_bytes(folder / "matte.png", "the job's matte");
        EXPECT_TRUE(tsy::testing::names_in(other).empty());
        // The file turns up under the folder's new name, which shows the write followed the held
        // folder and not the link now at its old path.
        EXPECT_EQ(tsy::testing::read_file(tmp / "moved aside" / "matte.png"), "the job's matte");
    }
}

TEST(WriteFolders, AFolderRecordThatIsNoneIsRefusedNamingTheKey) {
    // In order: the value is no array, an entry is no object, a device number is negative, a path
    // is no string.
    const Json bad[] = {
        Json{{wf::KEY, "/tmp"}},
        Json{{wf::KEY, Json::array({"/tmp"})}},
        Json{{wf::KEY, Json::array({Json{{"path", "/tmp"}, {"dev", -1}, {"ino", 2}}})}},
        Json{{wf::KEY, Json::array({Json{{"path", 3}, {"dev", 1}, {"ino", 2}}})}},
    };
    for (const Json& params : bad) {
        SCOPED_TRACE(params.dump());
        try {
            wf::pin(params);
            ADD_FAILURE() << "not refused";
        } catch (const tsy::ValueError& e) {
            // `rfind` with position 0 can match only at the start, so the message has to begin
            // with the key.
            EXPECT_EQ(std::string(e.what()).rfind(wf::KEY, 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(wf::pin(Json{{"out_dir", "/tmp"}}).empty()) << "a request without the key holds nothing";
}

}  // namespace write_folders_test
