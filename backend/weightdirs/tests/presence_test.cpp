/*
 * Checks how the library decides that a model is present, broken or missing, and which location it
 * hands to a loader. The tests lay files into the install, per-user or extra folders of a fresh
 * sandbox tree, then put questions about keys of the inventory to the library. RulePerKind works
 * on hand-made specs and a location of its own instead, so the rule of a kind is tested apart from
 * the inventory. Within a test the disk state carries over from one step to the next, so the order
 * of making and removing files matters.
 */
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/weightdirs/tests/test_support.h"

namespace presence_test {

namespace fs = std::filesystem;
namespace wd = tsy::weightdirs;
using wdtest::touch;

const std::string MARKER(wd::DOWNLOAD_INCOMPLETE_MARKER);

class Presence : public wdtest::Sandbox {};

// Only kind and sentinel vary; the other fields are fixed fillers. The caller passes the location
// to _present_at itself, so rel_path does not decide where the files are made.
wd::ModelSpec spec_of(wd::Kind kind, std::optional<std::string> sentinel) {
    return wd::ModelSpec{.key = "k", .title = "t", .rel_path = "models/m", .kind = kind,
                         .requirement = wd::Req::optional, .feature = "f", .sentinel = sentinel};
}

// Runs one table through the presence rule. Neighbouring rows mostly differ in one detail, so a
// failing row points at the part of the rule that changed: ".gitkeep" alone still reads as empty,
// ".gitkeep" with "a" as present, and the marker beside a matching sentinel as absent.
TEST_F(Presence, RulePerKind) {
    struct Case {
        const char* name;
        wd::Kind kind;
        std::optional<std::string> sentinel;
        std::vector<std::string> files;  // made below the location: "x/" a folder, "/" the location itself
        bool present;
    };
    using K = wd::Kind;
    const Case cases[] = {
        {"dir, no sentinel, missing", K::dir, std::nullopt, {}, false},
        {"dir, no sentinel, empty", K::dir, std::nullopt, {"/"}, false},
        {"dir, no sentinel, only .gitkeep", K::dir, std::nullopt, {".gitkeep"}, false},
        {"dir, no sentinel, one entry", K::dir, std::nullopt, {".gitkeep", "a"}, true},
        {"dir, empty sentinel reads as none", K::dir, "", {"a"}, true},
        {"dir, sentinel file there", K::dir, "ck.pt", {"ck.pt"}, true},
        {"dir, sentinel file absent", K::dir, "ck.pt", {"other.pt"}, false},
        {"dir, sentinel names a sub-folder", K::dir, "base", {"base/"}, true},
        {"dir, relative sentinel path", K::dir, "a/b.bin", {"a/b.bin"}, true},
        {"dir, pattern matches", K::dir, "*.safetensors", {"w.safetensors"}, true},
        {"dir, pattern misses", K::dir, "*.safetensors", {"w.bin"}, false},
        {"dir, pattern in a sub-folder", K::dir, "sub/w?.pt", {"sub/w1.pt"}, true},
        {"dir, class pattern", K::dir, "[xy].bin", {"z.bin"}, false},
        {"dir, any depth", K::dir, "**/deep.pt", {"a/b/deep.pt"}, true},
        {"dir, sentinel there but unfinished", K::dir, "ck.pt", {"ck.pt", MARKER}, false},
        {"dir, no sentinel, only the marker", K::dir, std::nullopt, {MARKER}, false},
        {"diffusers, sentinel file", K::diffusers, "model_index.json", {"model_index.json"}, true},
        {"diffusers, sentinel is a folder", K::diffusers, "model_index.json", {"model_index.json/"}, false},
        {"diffusers, no sentinel, folder", K::diffusers, std::nullopt, {"/"}, true},
        {"diffusers, unfinished", K::diffusers, "model_index.json", {"model_index.json", MARKER}, false},
        {"ckpt_glob, default pattern", K::ckpt_glob, std::nullopt, {"a.pth"}, true},
        {"ckpt_glob, default pattern misses", K::ckpt_glob, std::nullopt, {"a.ckpt"}, false},
        {"ckpt_glob, own pattern", K::ckpt_glob, "*.ckpt", {"a.ckpt"}, true},
        {"ckpt_glob, unfinished", K::ckpt_glob, std::nullopt, {"a.pth", MARKER}, false},
        {"unknown kind", static_cast<K>(42), std::nullopt, {"a"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each row its own folder (case0/m, case1/m and so on), so files of one
        // row cannot change the answer for another. With an empty list "m" is never created, which
        // is the missing case.
        const fs::path at = base_ / ("case" + std::to_string(n++)) / "m";
        for (const std::string& f : c.files) {
            // This test has to come before the one for a trailing slash, which "/" would pass too.
            // Joining an absolute path replaces the left side, so at / "/" would be the root of
            // the file system and not the case's folder.
            if (f == "/")
                fs::create_directories(at);
            else if (f.back() == '/')
                fs::create_directories(at / f);
            else
                touch(at / f);
        }
        // All rows share this line, so the row's name is needed to tell which one failed.
        EXPECT_EQ(wd::detail::_present_at(at, spec_of(c.kind, c.sentinel)), c.present) << c.name;
    }
}

TEST_F(Presence, FileRuleIgnoresTheFolderMarker) {
    const wd::ModelSpec& pass1 = wd::spec_for("void_pass1");
    EXPECT_FALSE(wd::is_present(pass1));
    touch(user_models_ / "void" / "void_pass1.safetensors");
    // A model that is a single file shares its folder with others, so a marker beside it says
    // nothing about this file and the answer stays true.
    touch(user_models_ / "void" / MARKER);
    EXPECT_TRUE(wd::is_present(pass1));
    // The file has to go first, because a folder cannot be made under a name that a regular file
    // holds.
    fs::remove(user_models_ / "void" / "void_pass1.safetensors");
    fs::create_directories(user_models_ / "void" / "void_pass1.safetensors");
    EXPECT_FALSE(wd::is_present(pass1));  // a folder is not the file
}

TEST_F(Presence, MarkerHidesAFinishedLookingFolderUntilRemoved) {
    const wd::ModelSpec& sam3 = wd::spec_for("sam3");
    touch(install_ / "models" / "sam3.1" / "sam3.1_multiplex.pt");
    EXPECT_TRUE(wd::is_present(sam3));
    // The weights are left untouched, so the marker alone turns the answer to false.
    touch(install_ / "models" / "sam3.1" / MARKER);
    EXPECT_FALSE(wd::is_present(sam3));
    // The same spec is asked again after the marker is gone; an answer remembered from the earlier
    // call would fail here.
    fs::remove(install_ / "models" / "sam3.1" / MARKER);
    EXPECT_TRUE(wd::is_present(sam3));
}

TEST_F(Presence, ResolveModelPathPrefersTheFirstFolderWithACopy) {
    const fs::path extra = base_ / "proj";
    env("TESSALY_MODELS_ROOTS", extra.string());
    // No folder holds a copy yet, so the answer is the place below the extra root. Asking must not
    // create that place, which the next check confirms.
    EXPECT_EQ(wd::resolve_model_path("sam3"), extra / "models" / "sam3.1");
    EXPECT_FALSE(fs::exists(extra / "models"));

    touch(user_models_ / "sam3.1" / "sam3.1_multiplex.pt");
    // A real copy in the per-user folder wins over the extra root, which is still empty.
    EXPECT_EQ(wd::resolve_model_path("sam3"), user_models_ / "sam3.1");
    touch(install_ / "models" / "sam3.1" / "sam3.1_multiplex.pt");
    // Both folders now hold a copy and the install's is chosen, so the install is searched before
    // the per-user folder.
    EXPECT_EQ(wd::resolve_model_path("sam3"), install_ / "models" / "sam3.1");
    EXPECT_EQ(wd::model_path("sam3"), install_ / "models/sam3.1");

    // A given root stands in for the install; the per-user copy is still found.
    const fs::path other = base_ / "other_root";
    // The extra root is taken out first, so that only the given root, which is never created, and
    // the per-user folder can supply the answers below.
    env("TESSALY_MODELS_ROOTS", std::nullopt);
    // The install still holds a finished copy of this model. Getting the per-user one shows that
    // the given root replaces the install in the search and is not added to it.
    EXPECT_EQ(wd::resolve_model_path("sam3", other), user_models_ / "sam3.1");
    // This model has no copy anywhere, so the path falls back to the given root although nothing
    // exists there.
    EXPECT_EQ(wd::resolve_model_path("void_pass1", other),
              other / "models" / "void" / "void_pass1.safetensors");
    // An unknown key raises in both lookups; no path is made up from the key.
    EXPECT_THROW(wd::resolve_model_path("nope"), tsy::KeyError);
    EXPECT_THROW(wd::model_path("nope"), tsy::KeyError);
}

// What an interrupted copy leaves, an empty file where a model's file should be, is listed
// as broken, never as present; a load site is pointed at the damaged copy.
TEST_F(Presence, AnEmptyModelFileIsBrokenNotPresent) {
    struct Case {
        const char* key;
        std::string empty_file;  // below the install's models folder
        std::vector<std::string> whole_files;
    };
    // The void_backbone row also gets a whole model_index.json, so its empty file lies deeper in
    // an otherwise finished-looking folder. That shows the check for empty files reaches into
    // sub-folders.
    const Case cases[] = {
        {"sam3", "sam3.1/sam3.1_multiplex.pt", {}},
        {"void_pass1", "void/void_pass1.safetensors", {}},
        {"void_backbone", "CogVideoX-Fun-V1.5-5b-InP/text_encoder/model.safetensors",
         {"CogVideoX-Fun-V1.5-5b-InP/model_index.json"}},
        {"mematte", "mematte/MEMatte_ViTS_Real.pth", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const wd::ModelSpec& spec = wd::spec_for(c.key);
        const fs::path models = install_ / "models";
        for (const std::string& f : c.whole_files) touch(models / f);
        // The empty text must be passed explicitly, since the default of touch writes one
        // character and the file would no longer be empty.
        touch(models / c.empty_file, "");
        EXPECT_FALSE(wd::is_present(spec));
        EXPECT_EQ(wd::model_state(spec), wd::ModelState::broken);
        EXPECT_EQ(wd::to_string(wd::model_state(spec)), "broken");
        // The rel_path of a spec starts with the models folder, which the local path already ends
        // in, so the prefix is stripped to avoid naming it twice. The expected path is the model's
        // own location, which for a folder model is the folder and not the empty file in it.
        EXPECT_EQ(wd::resolve_model_path(c.key), models / wd::detail::_strip_models_prefix(spec.rel_path));
        // Writing content into the same file is enough to turn broken into present; nothing else
        // on disk changes.
        touch(models / c.empty_file, "weights");
        EXPECT_EQ(wd::model_state(spec), wd::ModelState::present);
        // Clears the tree for the next row, which uses the same install, and at the same time sets
        // up the third state: with nothing left the model is missing, not broken.
        fs::remove_all(models);
        EXPECT_EQ(wd::model_state(spec), wd::ModelState::missing);
    }
    // Hidden names are no model files: an empty marker or ".gitkeep" breaks nothing.
    touch(install_ / "models" / "mematte" / "MEMatte_ViTS_Real.pth");
    touch(install_ / "models" / "mematte" / ".gitkeep", "");
    EXPECT_EQ(wd::model_state(wd::spec_for("mematte")), wd::ModelState::present);
}

// Where no folder holds a usable copy, the path handed to the loader is the one where
// something stands in the model's place (a folder, a FIFO, a dangling link), so that its
// refusal names what the user has to mend, not an empty place in another folder.
TEST_F(Presence, ResolveModelPathNamesTheDamagedEntryWhenNoneIsUsable) {
    // This root is never created. It is the answer when nothing stands in the model's place, so a
    // result of mine can only come from the damaged entry.
    const fs::path other = base_ / "other_root";
    const fs::path mine = user_models_ / "void" / "void_pass1.safetensors";
    struct Case {
        const char* name;
        // Run inside the loop, after the folder has been reset, because the three kinds of damage
        // all use the same path.
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(mine); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(mine.c_str(), 0600), 0); }},
        {"a dangling link", [&] { fs::create_symlink(base_ / "gone.safetensors", mine); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name must be free before each case, as mkfifo and create_symlink fail on one that
        // exists. The parent is then made again, since neither of them creates folders.
        fs::remove_all(user_models_ / "void");
        fs::create_directories(mine.parent_path());
        c.damage();
        EXPECT_EQ(wd::resolve_model_path("void_pass1", other), mine);
    }
    // The counterpart to the cases above: with the damaged entry gone, the path moves to the given
    // root.
    fs::remove_all(user_models_ / "void");
    EXPECT_EQ(wd::resolve_model_path("void_pass1", other), other / "models" / "void" / "void_pass1.safetensors");
}

TEST_F(Presence, MissingAndValidateFollowTheLevels) {
    // Reduces the specs to their keys, so that the comparisons below check the order of the list
    // as well as its content.
    auto keys = [](const std::vector<wd::ModelSpec>& specs) {
        std::vector<std::string> out;
        for (const auto& s : specs) out.push_back(s.key);
        return out;
    };
    // Called without levels, the list leaves out the optional models, although many of them are
    // missing too, as the count further down shows.
    EXPECT_EQ(keys(wd::missing()), (std::vector<std::string>{"sam3", "void_backbone", "void_pass1"}));
    touch(install_ / "models" / "sam3.1" / "sam3.1_multiplex.pt");
    EXPECT_EQ(keys(wd::missing()), (std::vector<std::string>{"void_backbone", "void_pass1"}));
    // An empty set of levels selects no model, so the list is empty even while two models are
    // still missing.
    EXPECT_TRUE(wd::missing({.levels = {}}).empty());
    // This number follows the inventory: adding or removing an optional model means changing it
    // here.
    EXPECT_EQ(wd::missing({.levels = {wd::Req::optional}}).size(), 24u);

    touch(install_ / "models" / "CogVideoX-Fun-V1.5-5b-InP" / "model_index.json");
    touch(install_ / "models" / "void" / "void_pass1.safetensors");
    const wd::ValidationReport report = wd::validate();
    EXPECT_TRUE(report.ok());
    EXPECT_TRUE(report.missing.empty());
    // The default check passes while optional models are missing; the same disk state fails once
    // that level is asked for.
    EXPECT_FALSE(wd::validate({wd::Req::optional}).ok());
}

}  // namespace presence_test
