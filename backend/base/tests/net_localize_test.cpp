#include "backend/base/clip/net_localize.h"

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace net_localize_test {

namespace fs = std::filesystem;
namespace nl = tsy::net_localize;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(IOResolver, OffWorksWhereTheFolderLies) {
    EXPECT_FALSE(nl::localization_enabled());
    TempDir tmp;
    nl::detail::IOResolver resolver(nl::localization_enabled());
    EXPECT_EQ(resolver.output(tmp / "masks", true), tmp / "masks");
    EXPECT_NO_THROW(resolver.sync(tmp / "masks", true));
    EXPECT_FALSE(fs::exists(tmp / "masks"));
    resolver.cleanup();
}

TEST(IOResolver, OnWorksInASeededCopyAndSyncsItBack) {
    TempDir tmp;
    const fs::path server = tmp / "server/masks";
    write_file(server / "layer_1/layer_1.0001.png", "old");
    write_file(server / "stale.png", "stale");
    nl::detail::IOResolver resolver(true, tmp / "work");
    const fs::path local = resolver.output(server, true);
    EXPECT_NE(local, server);
    EXPECT_EQ(resolver.output(server), local) << "one copy per folder";
    EXPECT_EQ(read_file(local / "layer_1/layer_1.0001.png"), "old");

    write_file(local / "layer_1/layer_1.0001.png", "new one");
    write_file(local / "layer_1/layer_1.0002.png", "two");
    fs::remove(local / "stale.png");
    resolver.sync(server);
    EXPECT_EQ(read_file(server / "layer_1/layer_1.0001.png"), "new one");
    EXPECT_EQ(read_file(server / "layer_1/layer_1.0002.png"), "two");
    EXPECT_TRUE(fs::exists(server / "stale.png")) << "kept without delete_extraneous";
    resolver.sync(server, true);
    EXPECT_FALSE(fs::exists(server / "stale.png"));
    EXPECT_EQ(tsy::testing::names_in(server / "layer_1"),
              (std::vector<std::string>{"layer_1.0001.png", "layer_1.0002.png"}));

    resolver.cleanup();
    EXPECT_FALSE(fs::exists(local));
    EXPECT_TRUE(fs::exists(server / "layer_1/layer_1.0002.png"));
}

}  // namespace net_localize_test
