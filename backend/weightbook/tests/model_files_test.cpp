// The resident engines follow the models folder: a getter compares the identity of the
// model files a held client's server loaded with what the folder holds now, ends the
// server and makes a new client when they differ, and fails naming the model when a file
// it needs is gone.
#include <atomic>

#include "backend/base/core/errors.h"
#include "backend/weightbook/tests/test_support.h"

namespace wb_test {
namespace model_files_test {

namespace wd = tsy::weightdirs;

class FollowsModels : public Residency {};

// The identity of one model file at `path`, written at `when`.
std::vector<wd::ModelIdentity> files_at(const std::string& path, std::int64_t when) {
    return {wd::ModelIdentity{.key = "k", .present = true, .files = {{.path = path, .size = 4, .modified_ns = when}}}};
}

TEST_F(FollowsModels, AHeldClientIsKeptWhileItsFilesStandAndReplacedWhenTheyChange) {
    struct Case {
        const char* name;
        const char* family;  // "sam3" or "void"
        std::vector<wd::ModelIdentity> later;
        bool gone;       // the file is gone by the second get
        bool replaced;   // the second get makes a new client and shuts the first one down
    };
    const Case cases[] = {
        {"tracker, files as they were", "sam3", files_at("/m/sam3.pt", 1), false, false},
        {"tracker, file rewritten", "sam3", files_at("/m/sam3.pt", 2), false, true},
        {"tracker, found in another folder", "sam3", files_at("/n/sam3.pt", 1), false, true},
        {"tracker, file gone", "sam3", {}, true, false},
        {"removal, files as they were", "void", files_at("/m/sam3.pt", 1), false, false},
        {"removal, file rewritten", "void", files_at("/m/sam3.pt", 2), false, true},
        {"removal, file gone", "void", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w = make_residency();
        fakes.log->clear();
        logs.clear();
        std::atomic<bool> changed{false};  // the folder as it is after the first get
        const auto files = [&] {
            if (changed && c.gone) throw tsy::ModelNotFoundError("k is not in the models folders");
            return changed ? c.later : files_at("/m/sam3.pt", 1);
        };
        const bool sam3 = std::string(c.family) == "sam3";
        fakes.setup_tracker = nullptr;
        fakes.setup_void = nullptr;
        if (sam3)
            fakes.setup_tracker = [&](FakeSAM3Tracker& t) { t.files = files; };
        else
            fakes.setup_void = [&](FakeVoidWrapper& v) { v.files = files; };
        const auto get = [&]() -> std::shared_ptr<void> {
            if (sam3) return w->_get_sam3_tracker();
            return w->_get_void_wrapper();
        };
        const std::string prefix = sam3 ? "sam3." : "void.";

        const auto first = get();
        ASSERT_NE(first, nullptr);
        changed = true;
        if (c.gone) {
            EXPECT_THROW(get(), tsy::ModelNotFoundError);
            EXPECT_EQ(fakes.log->count("make." + std::string(c.family)), 1u);
            EXPECT_FALSE(fakes.log->has(prefix + "shutdown")) << "the held client is left as it is";
            continue;
        }
        const auto second = get();
        EXPECT_EQ(second != first, c.replaced);
        EXPECT_EQ(fakes.log->has(prefix + "shutdown"), c.replaced);
        EXPECT_EQ(fakes.log->count("make." + std::string(c.family)), c.replaced ? 2u : 1u);
        if (c.replaced) {
            EXPECT_TRUE(logged("model files changed since its server loaded them"));
            EXPECT_EQ(get(), second) << "the files stand as they are now: the new client is kept";
        }
    }
}

TEST_F(FollowsModels, AFileGoneBeforeTheFirstGetFailsItAndKeepsNoClient) {
    fakes.setup_void = [](FakeVoidWrapper& v) {
        v.files = []() -> std::vector<wd::ModelIdentity> { throw tsy::ModelNotFoundError("void_pass1 missing"); };
    };
    EXPECT_THROW(w->_get_void_wrapper(), tsy::ModelNotFoundError);
    EXPECT_EQ(w->_void_wrapper.get(), nullptr);
    EXPECT_FALSE(fakes.log->has("void.preload")) << "no server is asked for anything";
}

}  // namespace model_files_test
}  // namespace wb_test
