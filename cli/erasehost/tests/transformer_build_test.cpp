// Building the transformer: the header check against a built network, damaged weight
// files, the building roads and the scope that puts the class's own building back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "cli/erasehost/transformer_build.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/safetensors.h"
#include "engines/erase_cpu/transformer.h"

namespace transformer_build_test {

namespace fs = std::filesystem;
namespace eh = tsy::erasehost;
namespace ec = tsy::erase_cpu;
namespace st = tsy::erase_cpu::safetensors;
using tsy::Json;

// The fixture builds its network from this object and two tests write the same object out as
// config.json, so the network made from the file has the names and shapes the weight files were
// written for.
const Json kConfig = {{"num_neighbours", 4}, {"stabilise_taps", 3}};

// Keyed by weight name in a std::map, so begin() and rbegin() give the alphabetically first and
// last names. The tests rely on that order when they predict which name is reported.
std::map<std::string, std::vector<std::int64_t>> shapes_of(const ec::CogVideoXTransformer& model) {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& [name, t] : model.state_dict()) out[name] = t.sizes().vec();
    return out;
}

// Writes a valid safetensors file with one F32 tensor per entry, filled with 0.5, because the
// tests look at names and shapes and not at values. The element count is the product of the
// dimensions: {2, 3} gives 6 floats, and an empty shape gives 1.
void write_weights(const fs::path& file, const std::map<std::string, std::vector<std::int64_t>>& shapes) {
    std::map<std::string, st::Entry> tensors;
    for (const auto& [name, shape] : shapes) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        tensors[name] = st::f32(shape, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
    }
    st::save_file(tensors, file);
}

// A file of an 8-byte little-endian header length, the header text and `data_bytes` bytes.
void write_raw(const fs::path& file, std::uint64_t declared_len, const std::string& header, std::size_t data_bytes) {
    // The length is stored lowest byte first: 300 (0x12c) becomes 2c 01 and six zero bytes. It is
    // written as declared and not checked against the header's size, which lets a test declare a
    // false length.
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((declared_len >> (8 * i)) & 0xff);
    bytes += header;
    bytes.append(data_bytes, '\0');
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read as soon as the function returns.
    std::ofstream(file, std::ios::binary) << bytes;
}

// The module search path and the loaded modules are shared by the whole process. Each test
// therefore runs against a repository in its own temporary folder, and the path found at the start
// is put back afterwards.
class TransformerBuild : public ::testing::Test {
protected:
    // The order matters: the repository must exist before the path points to it, and modules
    // loaded earlier are forgotten before from_config runs, so that they are looked up along the
    // new path. At least two weights are required because the tests treat the first and the last
    // name as different ones.
    void SetUp() override {
        saved_path_ = ec::search_path();
        ec::write_repository(tmp.path() / "repo");
        ec::set_search_path({tmp.path() / "repo"});
        ec::forget_modules();
        model = ec::CogVideoXTransformer::from_config(kConfig);
        shapes = shapes_of(*model);
        ASSERT_GE(shapes.size(), 2u);
    }
    // The old path goes back before the modules are forgotten, so a later lookup cannot find this
    // test's temporary repository.
    void TearDown() override {
        ec::set_search_path(saved_path_);
        ec::forget_modules();
    }
    tsy::testing::TempDir tmp;
    std::shared_ptr<ec::CogVideoXTransformer> model;
    std::map<std::string, std::vector<std::int64_t>> shapes;
    std::vector<fs::path> saved_path_;
};

// Each case stores a variation of the network's shapes and compares the names reported as
// unfilled. Names the network does not have are ignored, so the extra tensor gives an empty list.
TEST_F(TransformerBuild, HeaderCheckAgainstTheNetwork) {
    const std::string first = shapes.begin()->first, last = shapes.rbegin()->first;
    auto missing = shapes;
    missing.erase(last);
    auto reshaped = shapes;
    // A trailing dimension of 1 keeps the element count but changes the rank. The weight must
    // still be reported, since shapes are compared dimension by dimension.
    reshaped[first].push_back(1);
    auto extra = shapes;
    extra["not.in.the.network"] = {2};
    struct Case {
        std::string name;
        std::map<std::string, std::vector<std::int64_t>> stored;
        // An empty list means every weight is filled; nullopt means the file name did not qualify
        // and nothing was compared.
        std::optional<std::vector<std::string>> expect;
    };
    // The name test looks at the trailing text alone and is case-sensitive: "nodot_safetensors"
    // qualifies without a dot, "upper.SAFETENSORS" does not. The last two files hold well-formed
    // contents, so their names alone decide the result.
    const std::vector<Case> cases = {
        {"all.safetensors", shapes, std::vector<std::string>{}},
        {"missing.safetensors", missing, std::vector<std::string>{last}},
        {"reshaped.safetensors", reshaped, std::vector<std::string>{first}},
        {"extra.safetensors", extra, std::vector<std::string>{}},
        {"nodot_safetensors", missing, std::vector<std::string>{last}},
        {"upper.SAFETENSORS", shapes, std::nullopt},
        {"weights.bin", shapes, std::nullopt},
    };
    for (const Case& c : cases) {
        const fs::path file = tmp.path() / c.name;
        write_weights(file, c.stored);
        EXPECT_EQ(eh::_left_as_built(file.string(), *model), c.expect) << c.name;
    }
}

TEST_F(TransformerBuild, DamagedHeadersAreRefusedNamingTheFile) {
    // A consistent entry: two F32 values take 8 bytes, which is the span from 0 to 8. The cases
    // that use it are damaged elsewhere.
    const std::string ok_entry = R"("w": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]})";
    struct Case {
        const char* what;
        std::uint64_t declared;  // 0: the header's own length
        std::string header;
        std::size_t data;
    };
    // Each row breaks one rule. The second declares 100 header bytes where only 69 follow the
    // length field (61 of header, 8 of data). In the overlap row, 0-8 and 4-12 share bytes 4 to 8
    // although both fit in 12. A shape of [3] needs 12 bytes but its span holds 8.
    const std::vector<Case> cases = {
        {"length beyond the file", 1ull << 40, "{}", 0},
        {"length just past the file", 100, "{" + ok_entry + "}", 8},
        {"offsets outside the data", 0, "{" + ok_entry + "}", 4},
        {"overlap", 0, R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}, )"
                       R"("b": {"dtype": "F32", "shape": [2], "data_offsets": [4, 12]}})", 12},
        {"unknown dtype", 0, R"({"w": {"dtype": "Q4", "shape": [2], "data_offsets": [0, 8]}})", 8},
        {"shape against bytes", 0, R"({"w": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}})", 12},
        {"negative dimension", 0, R"({"w": {"dtype": "F32", "shape": [-2], "data_offsets": [0, 8]}})", 8},
        {"reversed offsets", 0, R"({"w": {"dtype": "F32", "shape": [0], "data_offsets": [8, 0]}})", 8},
        {"not JSON", 0, "{nope", 0},
        {"too short", 0, "", 0},
    };
    for (const Case& c : cases) {
        const fs::path file = tmp.path() / "damaged.safetensors";
        // An empty header marks the row whose file is shorter than the 8-byte length field; three
        // bytes are written instead.
        if (c.header.empty()) {
            std::ofstream(file, std::ios::binary) << "abc";
        } else {
            write_raw(file, c.declared ? c.declared : c.header.size(), c.header, c.data);
        }
        // The exception is caught by hand because its text is checked for the file path. An
        // exception of another type is not caught here and fails the test.
        try {
            eh::_left_as_built(file.string(), *model);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const tsy::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Two valid entries side by side pass.
    const fs::path good = tmp.path() / "good.safetensors";
    write_raw(good, 0, "", 0);
    // The second entry is empty: shape [0] with the span 8 to 8, starting where the first one
    // ends. It touches its neighbour and the end of the data without overlapping or overrunning
    // either.
    const std::string two = R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}, )"
                            R"("b": {"dtype": "U8", "shape": [0], "data_offsets": [8, 8]}})";
    write_raw(good, two.size(), two, 8);
    EXPECT_EQ(st::read_header(good).size(), 2u);
}

TEST_F(TransformerBuild, RoadsOfTheServersOwnBuilding) {
    const fs::path base = tmp.path() / "base";
    tsy::testing::write_file(base / "transformer" / "config.json", kConfig.dump());
    const fs::path full = tmp.path() / "pass1.safetensors";
    write_weights(full, shapes);
    // Dropping the first name leaves exactly one weight unfilled, which fixes both the count and
    // the name in the message expected below.
    auto partial = shapes;
    partial.erase(partial.begin());
    const fs::path part = tmp.path() / "partial.safetensors";
    write_weights(part, partial);

    int publisher_calls = 0;
    Json publisher_kwargs_seen;
    // Counts its calls and keeps the arguments it was given, so the test can tell which road was
    // taken. It returns a network built from the config and reads no weights.
    eh::BuildEntry publishers = [&](const fs::path&, const std::optional<std::string>&, const Json& kwargs) {
        ++publisher_calls;
        publisher_kwargs_seen = kwargs;
        return ec::CogVideoXTransformer::from_config(kConfig);
    };

    // The file fills every weight: built from the config, filled from the file.
    auto built = eh::_build_transformer(publishers, full.string(), base, "transformer", Json::object());
    EXPECT_EQ(publisher_calls, 0);
    EXPECT_FALSE(built->has_placeholders());

    // Asked for extra network arguments: the publisher's way with every argument.
    const Json extra = {{"transformer_additional_kwargs", {{"a", 1}}}, {"torch_dtype", "bf16"}};
    eh::_build_transformer(publishers, full.string(), base, "transformer", extra);
    EXPECT_EQ(publisher_calls, 1);
    EXPECT_EQ(publisher_kwargs_seen, extra);

    // Unfilled weights and no backbone weights installed: refused, naming both.
    try {
        eh::_build_transformer(publishers, part.string(), base, "transformer", Json::object());
        ADD_FAILURE() << "accepted";
    } catch (const ec::RuntimeError& e) {
        const std::string text = e.what();
        // rfind with position 0 matches at the start of the text alone, so this is a prefix test
        // and any text after the folder is left open.
        EXPECT_EQ(text.rfind(part.string() + " cannot be loaded on its own: it leaves 1 weight(s) unfilled, first " +
                                 shapes.begin()->first + ", and the backbone transformer weights are not installed in " +
                                 (base / "transformer").string(), 0), 0u) << text;
    }
    // With them installed: the publisher's way.
    tsy::testing::write_file(base / "transformer" / eh::WEIGHTS_SAFETENSORS_NAME, "");
    // The empty file written above is enough, because the build checks only that a regular file of
    // that name exists before it hands over.
    eh::_build_transformer(publishers, part.string(), base, "transformer", Json::object());
    EXPECT_EQ(publisher_calls, 2);
}

TEST_F(TransformerBuild, ScopeRestoresTheClassAfterAFailingBody) {
    auto& slot = ec::CogVideoXTransformer::from_pretrained_entry();
    int own_calls = 0;
    // A counting function takes the class's entry first, so that putting the entry back can be
    // observed: the count rises only when calls reach this function again.
    ec::ScopedReplacement<ec::CogVideoXTransformer::BuildFn> marker(
        slot, [&](const fs::path&, const std::optional<std::string>&, const Json&) {
            ++own_calls;
            return ec::CogVideoXTransformer::from_config(kConfig);
        });
    const fs::path base = tmp.path() / "base";
    tsy::testing::write_file(base / "transformer" / "config.json", kConfig.dump());
    const fs::path full = tmp.path() / "pass1.safetensors";
    write_weights(full, shapes);
    try {
        // The scope lives inside the try block, so it is destroyed while the exception unwinds,
        // before the handler runs. The call after the handler then has to reach the counting
        // function.
        eh::BackboneTransformerWeightsNotRead scope(full.string());
        auto built = ec::CogVideoXTransformer::from_pretrained(base, "transformer");
        EXPECT_EQ(own_calls, 0);  // the server's own building answered
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    ec::CogVideoXTransformer::from_pretrained(base, "transformer");
    EXPECT_EQ(own_calls, 1);

    // Without the repository's model module the scope does not open and the class is untouched.
    ec::set_search_path({tmp.path() / "nowhere"});
    ec::forget_modules();
    EXPECT_THROW(eh::BackboneTransformerWeightsNotRead(full.string()), ec::ModuleNotFoundError);
    // Calling the slot directly shows what it holds: the count going from 1 to 2 means the failed
    // constructor left the counting function in place.
    slot.get()(base, "transformer", Json::object());
    EXPECT_EQ(own_calls, 2);
}

}  // namespace transformer_build_test
