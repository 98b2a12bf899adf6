/*
 * Checks the download side of tsy::weightdirs: which groups show as rows, which specs and byte
 * totals a group expands to, and where fetched files are put. The tests run on the Sandbox
 * fixture, because the answers depend on the environment and on what lies in the install and
 * per-user folders. Specs and groups are mostly compared by their keys alone, in order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/weightdirs/tests/test_support.h"

namespace downloads_test {

namespace fs = std::filesystem;
namespace wd = tsy::weightdirs;
const std::string SOFT_EDGE(tsy::vuro_vared::names::ENGINE);

// Works for specs and groups alike, since it needs only a key member. Order and duplicates are
// kept, so a comparison with its result checks both.
template <class T>
std::vector<std::string> keys(const std::vector<T>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key);
    return out;
}

class Downloads : public wdtest::Sandbox {};

TEST_F(Downloads, RowsFollowTheKeyerFlag) {
    EXPECT_EQ(keys(wd::download_rows()), (std::vector<std::string>{"void", SOFT_EDGE}));
    EXPECT_EQ(keys(wd::row_groups("dirarevovuz2")), std::vector<std::string>{"dirarevovuz2"});
    // The flag changes between two calls in one process, so the row list has to follow the
    // environment on each call. The group itself can be looked up by key even while its row is
    // hidden.
    env("TESSALY_DIRAREVOVUZ", "1");
    EXPECT_EQ(keys(wd::download_rows()), (std::vector<std::string>{"void", SOFT_EDGE, "dirarevovuz2"}));
}

TEST_F(Downloads, RowsCoverTheirJoiningGroups) {
    // A row also takes in a group that joins it, but not the other way round: asking for mematte
    // gives mematte alone.
    EXPECT_EQ(keys(wd::row_groups(SOFT_EDGE)), (std::vector<std::string>{SOFT_EDGE, "mematte"}));
    EXPECT_EQ(keys(wd::row_groups("mematte")), std::vector<std::string>{"mematte"});
    EXPECT_EQ(keys(wd::row_specs(SOFT_EDGE, false)),
              (std::vector<std::string>{std::string(tsy::vuro_vared::names::MODEL_BASE),
                                        std::string(tsy::vuro_vared::names::MODEL), "mematte_s_real"}));
    EXPECT_THROW(wd::row_groups("nope"), tsy::KeyError);
}

TEST_F(Downloads, GroupSpecsAndSizes) {
    EXPECT_EQ(keys(wd::group_specs("void", false)),
              (std::vector<std::string>{"void_backbone", "void_pass1"}));
    // Optional specs follow the required ones in the group's own order: void_pass2 comes before
    // void_raft_large here, while the model table has them reversed.
    EXPECT_EQ(keys(wd::group_specs("void", true)),
              (std::vector<std::string>{"void_backbone", "void_pass1", "void_pass2", "void_raft_large"}));
    for (const auto& g : wd::GROUPS()) {
        for (bool optional : {false, true}) {
            std::int64_t sum = 0;
            for (const auto& s : wd::group_specs(g.key, optional)) sum += s.size_bytes;
            EXPECT_EQ(wd::group_size_bytes(g.key, optional), sum) << g.key << optional;
        }
    }
    // The total is 21100042384 bytes, far beyond 32 bits, so sizes have to stay 64-bit through the
    // whole sum.
    EXPECT_EQ(wd::group_size_bytes("void", false), 9957000000 + 11143042384);
    EXPECT_THROW(wd::group_specs("nope", false), tsy::KeyError);
}

TEST_F(Downloads, RequiredModelKeysAndKeyLists) {
    EXPECT_EQ(wd::required_model_keys("void"), (std::vector<std::string>{"void_backbone", "void_pass1"}));
    EXPECT_TRUE(wd::required_model_keys("sam3").empty());
    // A repeated key gives a repeated spec; the list is neither sorted nor reduced.
    EXPECT_EQ(keys(wd::specs_for_keys({"void_pass1", "sam3", "void_pass1"})),
              (std::vector<std::string>{"void_pass1", "sam3", "void_pass1"}));
    EXPECT_TRUE(wd::specs_for_keys({}).empty());
    // One unknown key makes the whole call throw, even after a good one.
    EXPECT_THROW(wd::specs_for_keys({"sam3", "nope"}), tsy::KeyError);
}

TEST_F(Downloads, TargetsLieInTheWriteFolder) {
    // The checkpoint exists only in the per-user folder, so reading resolves there while the
    // download target stays in the install's models folder.
    wdtest::touch(user_models_ / "sam3.1" / "sam3.1_multiplex.pt");
    EXPECT_EQ(wd::download_target("sam3"), install_ / "models" / "sam3.1");
    EXPECT_EQ(wd::resolve_model_path("sam3"), user_models_ / "sam3.1");
    EXPECT_EQ(wd::install_targets("void_pass1"),
              std::vector<fs::path>{install_ / "models" / "void" / "void_pass1.safetensors"});
    EXPECT_THROW(wd::download_target("nope"), tsy::KeyError);
}

}  // namespace downloads_test
