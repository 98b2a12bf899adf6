// The NPY array format: what the writer lays out, what the reader takes and what it refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "cli/erasehost/npy.h"

namespace npy_test {

namespace npy = tsy::erasehost::npy;

// Shape and values are not checked against each other, which lets a test build an array whose
// bytes don't fit its shape.
npy::Array floats(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    npy::Array a{.descr = "<f4", .shape = std::move(shape), .data = {}};
    // Copies the floats in the host's byte order, so the "<f4" label holds on a little-endian
    // machine.
    a.data.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    return a;
}

// A file's bytes with the given version and header text.
std::string file_bytes(int major, const std::string& header, const std::string& data) {
    std::string out("\x93NUMPY", 6);
    out += static_cast<char>(major);
    out += '\0';
    const std::size_t n = header.size();
    // The header length goes low byte first, and two bytes hold at most 65535.
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    // Version 2 has a four-byte length field, so the two high bytes follow as zeros; any other
    // version number gets the two-byte form.
    if (major == 2) out += std::string(2, '\0');
    // The header goes in unpadded, so callers supply its closing newline and the data may start at
    // an unaligned offset.
    return out + header + data;
}

TEST(Npy, WritesAnAlignedVersionOneFileAndReadsItBack) {
    tsy::testing::TempDir tmp;
    const npy::Array a = floats({2, 3}, {0, 1, 2, 3, 4, 5});
    npy::write(tmp.path() / "a.npy", a);
    const std::string bytes = tsy::atomic_io::read_bytes(tmp.path() / "a.npy");
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // Without the unsigned casts a length byte of 0x80 or more could sign-extend and spoil the
    // sum.
    const std::size_t header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    // Ten bytes of magic, version and length precede the header. Here 59 characters and a newline
    // would end at 70, so padding has to carry the data start to a multiple of 64, such as 128.
    EXPECT_EQ((10 + header_len) % 64, 0u);
    EXPECT_EQ(bytes.substr(10, 59), "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }");
    EXPECT_EQ(bytes[10 + header_len - 1], '\n');
    const npy::Array back = npy::read(tmp.path() / "a.npy");
    EXPECT_EQ(back.descr, "<f4");
    EXPECT_EQ(back.shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(back.data, a.data);
    // One axis is written as a one-element tuple; half floats keep their bytes.
    npy::Array h{.descr = "<f2", .shape = {3}, .data = std::string("\x00\x3c\x00\x40\x00\xc0", 6)};
    EXPECT_NE(npy::encode(h).find("'shape': (3,), }"), std::string::npos);
    // The bytes are 1.0, 2.0 and -2.0 as little-endian halves.
    EXPECT_EQ(npy::decode(npy::encode(h), "h").data, h.data);
    // Four floats need 16 bytes and only 8 are given, so the writer refuses too.
    EXPECT_THROW(npy::encode(floats({4}, {1, 2})), tsy::ValueError);
}

TEST(Npy, ReadsVersionTwoAndSpacingVariants) {
    const std::string data(8, '\0');
    // Double quotes, no spaces and no trailing comma; 2 x 2 halves take the 8 bytes.
    const npy::Array a = npy::decode(file_bytes(2, "{\"descr\":\"<f2\",\"fortran_order\":False,\"shape\":(2,2)}\n", data), "v2");
    EXPECT_EQ(a.descr, "<f2");
    EXPECT_EQ(a.shape, (std::vector<std::int64_t>{2, 2}));
    const npy::Array scalar = npy::decode(file_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (), }\n",
                                                     std::string(4, '\0')),
                                          "scalar");
    EXPECT_TRUE(scalar.shape.empty());
    // An empty shape is a single value, the empty product, hence the 4 data bytes.
    EXPECT_EQ(scalar.count(), 1);
}

TEST(Npy, RefusesWhatItCannotReadSafely) {
    const std::string good = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }\n";
    struct Case {
        std::string bytes;
        std::string fragment;
    };
    // Payloads match the declared shape and type where these are readable, except the 5-byte case,
    // where two floats need 8. The last two have no data, so the header itself must be what is
    // refused.
    const Case cases[] = {
        {"PK\x03\x04 not an array", "NPY magic"},
        {file_bytes(3, good, std::string(8, '\0')), "format version 3.0"},
        {file_bytes(1, "{'descr': '|O', 'fortran_order': False, 'shape': (2,), }\n", std::string(16, '\0')),
         "object array"},
        {file_bytes(1, "{'descr': '>f4', 'fortran_order': False, 'shape': (2,), }\n", std::string(8, '\0')),
         "element type >f4"},
        {file_bytes(1, "{'descr': '<i8', 'fortran_order': False, 'shape': (2,), }\n", std::string(16, '\0')),
         "element type <i8"},
        {file_bytes(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (2,), }\n", std::string(8, '\0')),
         "Fortran"},
        {file_bytes(1, good, std::string(5, '\0')), "needs 8"},
        {file_bytes(1, "{'descr': '<f4', 'fortran_order': False}\n", ""), "no shape"},
        {file_bytes(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, x), }\n", ""), "shape holds"},
    };
    for (const Case& c : cases) {
        try {
            npy::decode(c.bytes, "noises.npy");
            ADD_FAILURE() << c.fragment;
        } catch (const tsy::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
            // The label passed to decode must appear in the message, so a user can tell which file
            // was refused.
            EXPECT_NE(std::string(e.what()).find("noises.npy"), std::string::npos) << e.what();
        }
    }
}

}  // namespace npy_test
