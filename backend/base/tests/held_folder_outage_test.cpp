// A job's held folders on a share whose file server restarts: every look that decides a
// folder was removed or moved aside tells a failing storage apart from absence.
#include "backend/base/core/held_folder.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/write_folders.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/support.h"

namespace held_folder_outage_test {

namespace fs = std::filesystem;
namespace hf = tsy::held_folder;
using tsy::Json;
using tsy::testing::TempDir;

// What each look says when it is refused; empty when it was not.
std::string refusal(const std::function<void()>& look) {
    try {
        look();
    } catch (const fs::filesystem_error& e) {
        return std::string(e.what()) + " {" + std::to_string(e.code().value()) + "}";
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// While every call fails with the storage's error (a soft mount whose file server
// restarts), each look that decides a pinned folder is gone says instead that it cannot be
// read, its storage cannot be reached, with that error; a removal reports the error rather
// than nothing there. Once the server answers, the job writes on into the same folder, and
// a folder truly removed or moved aside is still refused as such.
TEST(HeldFolderOutage, AFolderWhoseStorageFailsIsNeverTakenForOneRemoved) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Look {
        const char* name;
        std::function<void(const fs::path& folder, const hf::FolderIdentity& id)> run;
        bool in_words = true;  // whether it says so in words (a removal gives its error only)
    };
    const Look looks[] = {
        // Its look at the folder may be answered from what the client knows; the write then
        // fails on its own, with the storage's error.
        {"a write by path", [](const fs::path& f, const hf::FolderIdentity&) {
             tsy::atomic_io::write_bytes(f / "layer_1.1003.png", "x");
         }, false},
        {"a folder made below", [](const fs::path& f, const hf::FolderIdentity&) { hf::HeldFolder::make(f / "sub"); }},
        {"the pinned folder itself", [](const fs::path& f, const hf::FolderIdentity&) { hf::pinned_folder(f); }},
        {"the check before a read-back", [](const fs::path& f, const hf::FolderIdentity&) { hf::check_in_place(f); }},
        {"a server's hold of the folder checked",
         [](const fs::path& f, const hf::FolderIdentity& id) { hf::open_identified(f, id); }},
        {"a request's folder record", [](const fs::path& f, const hf::FolderIdentity&) {
             Json params = Json::object();
             tsy::write_folders::add(params, {f / "sub"});
         }},
        {"a file's removal", [](const fs::path& f, const hf::FolderIdentity&) {
             if (const std::error_code ec = hf::remove_file_at(f / "layer_1.1002.png"))
                 throw fs::filesystem_error("cannot remove", f / "layer_1.1002.png", ec);
         }, false},
    };
    const int errors[] = {EIO, ENOTCONN, ETIMEDOUT, ESTALE};
    TempDir tmp;
    tsy::testing::CutFs disk(tmp / "backing", tmp / "share");
    const fs::path folder = disk.root() / "shot/alpha/Hard/layer_1";
    fs::create_directories(folder / "sub");
    const hf::FolderIdentity id = hf::identity_of(folder);
    const hf::Pin pin(hf::HeldFolder::open(folder));
    for (const int err : errors) {
        for (const Look& look : looks) {
            SCOPED_TRACE(std::string(look.name) + ", " + std::strerror(err));
            tsy::atomic_io::write_bytes(folder / "layer_1.1002.png", "x");
            disk.fail(err);
            const std::string said = refusal([&] { look.run(folder, id); });
            disk.fail(0);
            if (look.in_words) {
                EXPECT_NE(said.find("its storage cannot be reached now"), std::string::npos) << said;
            }
            EXPECT_NE(said.find(std::strerror(err)), std::string::npos) << said;
            EXPECT_NE(said.find("{" + std::to_string(err) + "}"), std::string::npos) << said;
            EXPECT_EQ(said.find("removed"), std::string::npos) << said;
            EXPECT_EQ(said.find("moved aside"), std::string::npos) << said;
            EXPECT_EQ(refusal([&] { look.run(folder, id); }), "") << "once the server answers";
            EXPECT_TRUE(fs::exists(folder / "sub"));
        }
    }
    // The folder truly moved aside, then removed: said as such (a removed folder's look may
    // still be answered from what the client knows: the write then finds no folder).
    fs::rename(folder, folder.parent_path() / "aside");
    fs::create_directory(folder);
    EXPECT_NE(refusal([&] { hf::check_in_place(folder); }).find("moved aside"), std::string::npos);
    fs::remove_all(folder.parent_path() / "aside");
    const std::string said = refusal([&] { tsy::atomic_io::write_bytes(folder / "layer_1.1004.png", "x"); });
    EXPECT_NE(said.find("{" + std::to_string(ENOENT) + "}"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot be reached"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(folder / "layer_1.1004.png"));
}

}  // namespace held_folder_outage_test
