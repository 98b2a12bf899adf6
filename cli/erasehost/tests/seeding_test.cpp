// Run seeding, the repeatable-noise scope over a scatter-add slot, and integer settings.
#include <gtest/gtest.h>

#include <limits>

#include "cli/erasehost/seeding.h"
#include "cli/erasehost/tests/support.h"
#include "engines/erase_cpu/array_random.h"

namespace seeding_test {

using namespace erasehost_test;

// A negative seed wraps: -1 becomes 2^64-1, and its remainder modulo 2^32 is 4294967295. 2^32
// itself leaves 0 for the array state. Text and fractions become whole numbers, so 3.9 seeds with
// 3.
TEST(Seeding, EverySourceTakesTheSeedAndTheArrayStateItsRemainder) {
    struct Case {
        Json seed;
        std::uint64_t torch_seed;
        std::uint32_t array_seed;
    };
    const Case cases[] = {
        {-1, std::numeric_limits<std::uint64_t>::max(), 4294967295u},
        {4294967296LL, 4294967296ULL, 0u},
        {42, 42, 42},
        {"7", 7, 7},
        {3.9, 3, 3},
    };
    // The generator starts at seed 1, which none of the cases uses, so a matching current_seed
    // proves the call reset it.
    for (const Case& c : cases) {
        auto gen = std::make_shared<at::Generator>(at::detail::createCPUGenerator(1));
        CapturedStderr err;
        eh::_seed_the_run(gen, c.seed);
        EXPECT_EQ(at::detail::getDefaultCPUGenerator().current_seed(), c.torch_seed) << c.seed;
        EXPECT_EQ(ec::array_random_state().seeded_with, c.array_seed) << c.seed;
        EXPECT_EQ(gen->current_seed(), c.torch_seed) << c.seed;
        EXPECT_EQ(err.text(), "");
    }
    // Two runs with one seed draw the same global noise.
    eh::_seed_the_run(nullptr, 5);
    // Each draw advances the default generator, so the second seeding below has to rewind it for
    // the same four values to come out.
    const torch::Tensor a = torch::randn({4});
    CapturedStderr err;
    eh::_seed_the_run(nullptr, 5);
    EXPECT_TRUE(torch::equal(a, torch::randn({4})));
    // No generator yet: logged, the global sources seeded all the same.
    EXPECT_TRUE(err.has("[void_cli] generator seed reset failed: ")) << err.text();
    EXPECT_EQ(ec::array_random_state().seeded_with, 5u);
    // Text that is no number raises, whereas an absent generator is just logged.
    EXPECT_THROW(eh::_seed_the_run(nullptr, "five"), tsy::ValueError);
}

TEST(Seeding, EnvIntReadsAWholeNumberOrTheDefault) {
    // Surrounding blanks are ignored, "4.0" is not a whole number and falls back to 2, and 0 and
    // -3 come through without clamping.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {std::nullopt, 2}, {"4", 4}, {" 4 ", 4}, {"4.0", 2}, {"four", 2}, {"", 2}, {"0", 0}, {"-3", -3},
    };
    for (const auto& [value, expected] : cases) {
        tsy::testing::ScopedEnv env("VOID_VAE_DECODE_CHUNK", value);
        EXPECT_EQ(eh::_env_int("VOID_VAE_DECODE_CHUNK", 2), expected) << value.value_or("<unset>");
    }
}

using ScatterFn = std::function<torch::Tensor(const torch::Tensor&, const torch::Tensor&, std::int64_t)>;

// A scatter-add of `image` values into `size` bins at `index`.
torch::Tensor scatter_add(const torch::Tensor& image, const torch::Tensor& index, std::int64_t size) {
    // The bins take the image's dtype, and repeated indexes add up: 0.5 and 1.5 both at bin 0 give
    // 2.
    return torch::zeros({size}, image.options()).index_add_(0, index, image);
}

TEST(Seeding, BoolSafeScattersBooleansAsCountsAndPassesOthersThrough) {
    // The template arguments are the parameters after the image, here the index and the size.
    const ScatterFn safe = eh::bool_safe<const torch::Tensor&, std::int64_t>(ScatterFn(&scatter_add));
    const torch::Tensor index = torch::tensor({0, 0, 2, 3}, torch::kLong);
    // Two trues meet in bin 0 and must read back as one true, while the false sent to bin 2 leaves
    // it false.
    const torch::Tensor flags = torch::tensor({true, true, false, true});
    const torch::Tensor got = safe(flags, index, 5);
    EXPECT_EQ(got.scalar_type(), torch::kBool);
    EXPECT_TRUE(torch::equal(got, torch::tensor({true, false, false, true, false})));
    const torch::Tensor values = torch::tensor({0.5f, 1.5f, -2.0f, 4.0f});
    EXPECT_TRUE(torch::equal(safe(values, index, 5), scatter_add(values, index, 5)));
}

// Four combinations run: mode off or on beforehand, scope left normally or by an exception.
TEST(Seeding, TheRepeatableScopePutsModeAndSlotBackOnEveryExit) {
    tsy::CallbackSlot<ScatterFn> slot;
    slot = ScatterFn(&scatter_add);
    const torch::Tensor flags = torch::tensor({true, false});
    const torch::Tensor index = torch::tensor({1, 1}, torch::kLong);
    for (const bool was : {false, true}) {
        for (const bool fails : {false, true}) {
            eh::detail::set_deterministic_algorithms(was);
            try {
                // The scope ends with the try block, before the handler body runs, so the checks
                // after it see the restored state.
                auto scope = eh::_repeatable_noise_warp(slot);
                EXPECT_TRUE(eh::detail::deterministic_algorithms());
                // Inside, the slot holds the boolean detour.
                EXPECT_EQ(slot.get()(flags, index, 2).scalar_type(), torch::kBool);
                if (fails) throw std::runtime_error("warp failed");
            } catch (const std::runtime_error& e) {
                EXPECT_TRUE(fails);
                EXPECT_STREQ(e.what(), "warp failed");
            }
            EXPECT_EQ(eh::detail::deterministic_algorithms(), was);
            // target() matches the exact stored type, so this compares the function itself, and a
            // wrapper that merely behaves alike would not pass.
            EXPECT_EQ(*slot.get().target<torch::Tensor (*)(const torch::Tensor&, const torch::Tensor&, std::int64_t)>(),
                      &scatter_add);
        }
    }
    // The last combination leaves the mode on, which would carry over into later tests.
    eh::detail::set_deterministic_algorithms(false);
}

TEST(Seeding, RepeatableNoiseSwitch) {
    for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"", false}, {"1", true}, {"0", false}}) {
        tsy::testing::ScopedEnv env("TESSALY_VOID_REPEATABLE_NOISE", value);
        EXPECT_EQ(eh::_repeatable_noise_wanted(), on) << value.value_or("<unset>");
    }
}

}  // namespace seeding_test
