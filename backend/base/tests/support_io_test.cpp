#include "backend/base/clip/support_io.h"

#include <gtest/gtest.h>

#include "backend/base/clip/names.h"

namespace support_io_test {

namespace fs = std::filesystem;

// The support folder lives inside the layer's mask folder, so it goes when the layer
// folder goes, and a listing of layer folders never takes it for a layer of its own.
TEST(SupportIo, SupportFolderLiesInsideTheLayerFolder) {
    const fs::path sam_dir = "/p/alpha/Hard";
    const fs::path dir = tsy::support_io::support_dir_for_layer(sam_dir, 4);
    EXPECT_EQ(dir, fs::path("/p/alpha/Hard/layer_4/.support"));
    EXPECT_EQ(dir.parent_path(), sam_dir / tsy::names::name("layer", 4));
    EXPECT_NE(tsy::support_io::support_dir_for_layer(sam_dir, 1),
              tsy::support_io::support_dir_for_layer(sam_dir, 10));
}

}  // namespace support_io_test
