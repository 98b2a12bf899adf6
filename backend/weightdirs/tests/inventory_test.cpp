/*
 * Pins the inventory of model weights: the rows and order of the model and group tables, the links
 * between the two, and the error for an unknown key. Expected rows are written out by hand, so a
 * change to a table has to be repeated here. The relation checks walk the tables in both
 * directions through spec_for and group_for, and the other tests look at single rows or at one
 * property across all rows.
 */
#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/weightdirs/weightdirs.h"

namespace inventory_test {

namespace wd = tsy::weightdirs;
namespace el = tsy::vuro_vared::names;

std::vector<std::string> keys_of(const std::vector<wd::ModelSpec>& specs) {
    std::vector<std::string> out;
    for (const auto& s : specs) out.push_back(s.key);
    return out;
}

// The whole key list is compared in order, so moving a row breaks this test just as adding or
// removing one does. ResearchRows also leans on the order, because it finds its rows by counting
// from the end.
TEST(Inventory, TablesHoldTheirRowsInOrder) {
    const std::vector<std::string> expected = {
        "sam3", "void_backbone", "void_pass1", "void_raft_large", "void_pass2", "dirarevovuz2",
        "dirarevovuz2_code", "dirarevovuz2_cradio", "dirarevovuz2_moge", "dirarevovuz2_rvm",
        "ltx_hdr", "ltx_sulphur2", "zimage_turbo", "zimage_checkpoints", "zimage_controlnet",
        "qwen_vl", "flux2_klein_4b", "flux2_klein_9b_stack", std::string(el::MODEL_BASE),
        std::string(el::MODEL), "mematte", "mematte_s_real", "zimage_depth_dpt",
        "ptlflow_waft_twins_a2", "ptlflow_recover_cx", "ptlflow_videoflow_bof",
        "ptlflow_flow_anything"};
    EXPECT_EQ(keys_of(wd::MODELS()), expected);
    // The lookup by key must cover the whole table: the list above has 27 keys, and a smaller
    // number here would mean that a row cannot be found through it.
    EXPECT_EQ(wd::detail::BY_KEY().size(), 27u);

    std::vector<std::string> groups;
    for (const auto& g : wd::GROUPS()) groups.push_back(g.key);
    EXPECT_EQ(groups, (std::vector<std::string>{"void", std::string(el::ENGINE), "mematte",
                                                "dirarevovuz2"}));
    EXPECT_EQ(wd::detail::GROUPS_BY_KEY().size(), 4u);
}

TEST(Inventory, TablesKeepTheirRelations) {
    std::set<std::string> model_keys, group_keys;
    // Inserting into a set reports false in second when the key is already there, so a duplicate
    // is named by its own message.
    for (const auto& s : wd::MODELS()) EXPECT_TRUE(model_keys.insert(s.key).second) << s.key;
    for (const auto& g : wd::GROUPS()) EXPECT_TRUE(group_keys.insert(g.key).second) << g.key;

    for (const auto& g : wd::GROUPS()) {
        std::vector<std::string> all = g.member_keys;
        all.insert(all.end(), g.optional_keys.begin(), g.optional_keys.end());
        for (const auto& key : all) {
            // A hard assertion, because spec_for on the next line throws for an unknown key and
            // would hide which group listed it.
            ASSERT_TRUE(model_keys.count(key)) << g.key << " lists unknown " << key;
            // A link is written down twice, in the group's lists and in the model's group field.
            // This loop checks from group to model, and the loop over the models further down
            // checks the way back.
            EXPECT_EQ(wd::spec_for(key).group, g.key) << key;
        }
        // Joining goes one step deep: the group joined must exist, must be another group and must
        // join nothing itself. That rules out chains and cycles, so one lookup is enough to follow
        // a join.
        if (!g.joins.empty()) {
            ASSERT_TRUE(group_keys.count(g.joins)) << g.key;
            EXPECT_NE(g.joins, g.key);
            EXPECT_TRUE(wd::group_for(g.joins).joins.empty()) << g.key;
        }
    }
    for (const auto& s : wd::MODELS()) {
        // rfind with position 0 can match only at the very start, so this is a prefix test:
        // "models/sam3.1" gives 0, while "x/models/sam3.1" gives npos.
        EXPECT_EQ(s.rel_path.rfind("models/", 0), 0u) << s.key;
        if (!s.built_rel_path.empty()) {
            EXPECT_EQ(s.built_rel_path.rfind("models/", 0), 0u) << s.key;
        }
        // A model may stand outside the groups, as sam3 does, and then there is no list to look
        // in.
        if (s.group.empty()) continue;
        const auto& g = wd::group_for(s.group);
        // The two counts are added and turned into a bool, so a key in either the member list or
        // the optional list is enough.
        const bool listed =
            std::count(g.member_keys.begin(), g.member_keys.end(), s.key) +
            std::count(g.optional_keys.begin(), g.optional_keys.end(), s.key);
        EXPECT_TRUE(listed) << s.key << " is not listed by its group " << s.group;
    }
}

TEST(Inventory, Sam3RowIsTheShippedTrackingCheckpoint) {
    const wd::ModelSpec& s = wd::spec_for("sam3");
    EXPECT_EQ(s.rel_path, "models/sam3.1");
    // For this folder row rel_path names the folder and the sentinel names the checkpoint file
    // inside it.
    EXPECT_EQ(s.kind, wd::Kind::dir);
    EXPECT_EQ(s.sentinel, "sam3.1_multiplex.pt");
    EXPECT_EQ(s.requirement, wd::Req::required);
    EXPECT_EQ(s.built_rel_path, "models/sam3.1/sam3_trt");
    // The value is above the 32-bit signed limit of 2147483647, so the field needs its 64 bits.
    EXPECT_EQ(s.size_bytes, 3502763069);
    EXPECT_EQ(s.size_human, "~3.5 GB");
    // No group, repository or direct address: the row describes files that are expected in place,
    // with nothing to fetch them from.
    EXPECT_TRUE(s.group.empty());
    EXPECT_TRUE(s.repo_id.empty());
    EXPECT_TRUE(s.direct_url.empty());
    EXPECT_FALSE(s.sha256.has_value());
    EXPECT_EQ(s.revision, "main");
}

TEST(Inventory, RequirementAndSelectionFlags) {
    std::vector<std::string> required, recommended;
    for (const auto& s : wd::MODELS())
        if (s.requirement == wd::Req::required) required.push_back(s.key);
    for (const auto& g : wd::GROUPS())
        if (g.recommended) recommended.push_back(g.key);
    EXPECT_EQ(required, (std::vector<std::string>{"sam3", "void_backbone", "void_pass1"}));
    EXPECT_EQ(recommended, std::vector<std::string>{"void"});

    // These are the rows with a folder for machine-built files. built_dir throws for a known model
    // without one, such as void_pass1.
    std::vector<std::string> built;
    for (const auto& s : wd::MODELS())
        if (!s.built_rel_path.empty()) built.push_back(s.key);
    EXPECT_EQ(built, (std::vector<std::string>{"sam3", std::string(el::MODEL), "mematte_s_real"}));
    // The MEMatte models folder belongs to no download; the fine-detail group brings one file.
    EXPECT_TRUE(wd::spec_for("mematte").group.empty());
    // The key "mematte" exists in both tables, once as a model and once as a group, so spec_for
    // and group_for give unrelated answers for it.
    EXPECT_EQ(wd::group_for("mematte").member_keys, std::vector<std::string>{"mematte_s_real"});
}

// Where each row is fetched from. Only sources recorded from the publishers are kept: the
// other rows carry no repository id, address or digest (the program cannot download them),
// and every file is verified by its size.
TEST(Inventory, DownloadSourcesAreOnlyTheRecordedOnes) {
    // The key is a std::string because some keys are built from name constants, while the other
    // two fields are plain literals.
    struct Case {
        std::string key;
        const char* repo_id;
        const char* hf_filename;
    };
    const std::vector<Case> fetched = {
        {"void_backbone", "alibaba-pai/CogVideoX-Fun-V1.5-5b-InP", ""},
        {"void_pass1", "netflix/void-model", "void_pass1.safetensors"},
        {"void_pass2", "netflix/void-model", "void_pass2.safetensors"},
        {"dirarevovuz2_cradio", "nvidia/C-RADIOv4-SO400M", ""},
        {"flux2_klein_4b", "black-forest-labs/FLUX.2-klein-4B", ""},
        {"flux2_klein_9b_stack", "black-forest-labs/FLUX.2-klein-9B", ""},
        {std::string(el::MODEL_BASE), "stabilityai/stable-video-diffusion-img2vid-xt", ""},
        {"zimage_depth_dpt", "Intel/dpt-hybrid-midas", ""},
    };
    // Collects the keys checked in the first loop, so that the second can require every other row
    // to have no source: 8 of the 27 rows are fetched, which leaves 19.
    std::set<std::string> with_source;
    for (const auto& c : fetched) {
        const wd::ModelSpec& s = wd::spec_for(c.key);
        EXPECT_EQ(s.repo_id, c.repo_id) << c.key;
        EXPECT_EQ(s.hf_filename, c.hf_filename) << c.key;
        EXPECT_TRUE(s.direct_url.empty()) << c.key;
        with_source.insert(c.key);
    }
    for (const auto& s : wd::MODELS()) {
        // Stands before the skip on purpose, so it covers the rows with a source too.
        EXPECT_FALSE(s.sha256.has_value()) << s.key << ": no digest has been recorded";
        if (with_source.count(s.key)) continue;
        EXPECT_TRUE(s.repo_id.empty()) << s.key;
        EXPECT_TRUE(s.direct_url.empty()) << s.key;
    }
}

// The research rows, as the optical-flow row data gives them.
TEST(Inventory, ResearchRows) {
    struct Case {
        const char* key;
        const char* title;
        const char* rel_path;
        const char* size_human;
        std::int64_t size_bytes;
    };
    const std::vector<Case> cases = {
        {"ptlflow_waft_twins_a2", "WAFT-twins a2 (optical flow, Sintel)",
         "models/ptlflow/waft_twins_a2-sintel-c3348f5f.ckpt", "~0.5 GB", 544294038},
        {"ptlflow_recover_cx", "ReCoVEr-CX (optical flow, Sintel)", "models/ptlflow/recover_cx-sintel-3d446466.ckpt",
         "~0.15 GB", 160278462},
        {"ptlflow_videoflow_bof", "VideoFlow-BOF (optical flow, Sintel)",
         "models/ptlflow/videoflow_bof-sintel-c2010097.ckpt", "~0.05 GB", 50921979},
        {"ptlflow_flow_anything", "Flow-Anything (optical flow, mixed TSKH)",
         "models/ptlflow/flow_anything-mixed_tskh432-4786f170.ckpt", "~0.08 GB", 78898239},
    };
    const auto& models = wd::MODELS();
    // Guards the unsigned subtraction below: with fewer models than cases, size() - size() would
    // wrap to a huge number unless the index brought it back.
    ASSERT_GE(models.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The cases must be the last rows of the table, in this order. With 27 models and 4 cases,
        // i = 0 reads row 23 and i = 3 reads row 26, so a new row appended after them shifts the
        // window.
        const wd::ModelSpec& s = models[models.size() - cases.size() + i];
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.title, c.title) << c.key;
        EXPECT_EQ(s.rel_path, c.rel_path) << c.key;
        EXPECT_EQ(s.kind, wd::Kind::file) << c.key;
        EXPECT_EQ(s.requirement, wd::Req::optional) << c.key;
        EXPECT_EQ(s.feature, "Research: optical flow (ptlflow)") << c.key;
        EXPECT_EQ(s.size_human, c.size_human) << c.key;
        EXPECT_EQ(s.size_bytes, c.size_bytes) << c.key;
        EXPECT_TRUE(s.group.empty()) << c.key;
    }
}

TEST(Inventory, UnknownKeysAreKeyErrors) {
    // Written with try and catch because the error's key is checked as well as its type.
    try {
        wd::spec_for("sam2");
        FAIL() << "no error";
    } catch (const tsy::KeyError& e) {
        EXPECT_EQ(e.key(), "sam2");
    }
    // A valid model key is still an unknown group key; the lookups do not fall back on each other.
    EXPECT_THROW(wd::group_for("sam3"), tsy::KeyError);
}

}  // namespace inventory_test
