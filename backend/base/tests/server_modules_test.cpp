// The small modules the model servers start with: switches, allocator options,
// plan fallbacks and the lost-context exit.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/gpu/allocator_env.h"
#include "backend/base/gpu/trt_plans.h"
#include "backend/base/tests/support.h"

namespace server_modules_test {

using namespace tsy;

using testing_env = tsy::testing::ScopedEnv;

// Recognised texts win over either default, with case and surrounding blanks ignored. Anything
// else leaves the decision to the default, so "maybe" is off with one and on with the other;
// running each text against both defaults is what tells an explicit off from an unknown text.
TEST(PayloadBool, SwitchTextsAgainstEitherDefault) {
    struct Case {
        const char* value;  // null: unset
        bool with_default_off;
        bool with_default_on;
    };
    const Case cases[] = {
        {nullptr, false, true}, {"", false, true},     {"   ", false, true}, {"1", true, true},
        {" TRUE ", true, true}, {"yes", true, true},   {"On", true, true},   {"0", false, false},
        {"false", false, false}, {"No", false, false}, {"off", false, false}, {"maybe", false, true},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each case sets the variable afresh, or leaves it
        // unset for a null value.
        testing_env var("TSY_TEST_SWITCH", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(payload_bool::env_switch("TSY_TEST_SWITCH", false), c.with_default_off) << label;
        EXPECT_EQ(payload_bool::env_switch("TSY_TEST_SWITCH", true), c.with_default_on) << label;
    }
    EXPECT_FALSE(payload_bool::says_on(""));
    // There is no default to fall back on here: a text that is not a known "on" word is simply
    // false.
    EXPECT_FALSE(payload_bool::says_on("2"));
    EXPECT_TRUE(payload_bool::says_on(" yes\n"));
}

TEST(AllocatorEnv, SetsTheOptionsUnlessTheUserSetThemFirst) {
    {
        // The two blocks keep the overrides apart, so this one has ended before the user's value
        // is set below.
        testing_env clear(allocator_env::ALLOC_CONF_ENV, std::nullopt);
        EXPECT_EQ(allocator_env::configure_allocator("expandable_segments:True"), "expandable_segments:True");
        EXPECT_STREQ(std::getenv(allocator_env::ALLOC_CONF_ENV), "expandable_segments:True");
    }
    {
        testing_env user(allocator_env::ALLOC_CONF_ENV, "max_split_size_mb:128");
        // The result is the setting in force, not the one asked for: the user's value comes back
        // and the environment keeps it.
        EXPECT_EQ(allocator_env::configure_allocator("expandable_segments:True"), "max_split_size_mb:128");
        EXPECT_STREQ(std::getenv(allocator_env::ALLOC_CONF_ENV), "max_split_size_mb:128");
    }
}

TEST(TrtPlans, FallbacksAreHandedOverOnceInTheOrderNoted) {
    // The notes outlive a single test, so whatever was noted earlier in the process is taken out
    // first. Without this the empty check below would depend on which tests ran before.
    trt_plans::take_fallbacks();
    EXPECT_EQ(trt_plans::take_fallbacks(), Json::array());
    trt_plans::note_fallback(Json{{"plan", "a"}});
    trt_plans::note_fallback(Json{{"plan", "b"}});
    // Comparing the whole text pins the order as well as the content: a was noted first and comes
    // out first.
    EXPECT_EQ(json::dumps(trt_plans::take_fallbacks()), R"([{"plan": "a"}, {"plan": "b"}])");
    // Taking the notes also empties the list, so the same fallback is not reported twice.
    EXPECT_EQ(trt_plans::take_fallbacks(), Json::array());
}

TEST(ContextPoisoned, OnlyTheDeviceLayersOwnFailureEndsTheProcess) {
    std::string logged;
    auto log = [&](std::string_view line) { logged += line; };
    // Texts that read like a driver failure prove nothing: a request's path can hold them.
    const std::vector<std::shared_ptr<std::exception>> ordinary = {
        std::make_shared<ValueError>("bad box"),
        std::make_shared<EngineError>("CUDA out of memory. Tried to allocate 2.00 GiB"),
        std::make_shared<ValueError>("cannot read the image /shots/misaligned address/plate_0001.png"),
        std::make_shared<std::runtime_error>("CUDA error: an illegal memory access was encountered"),
        std::make_shared<EngineError>("/plates/gpu is lost/device-side assert/0001.png"),
    };
    // An exit here would end the whole test program, so reaching the next line already shows that
    // none of these failures counted. The empty log shows that nothing was reported either.
    for (const auto& failure : ordinary) exit_if_context_poisoned(*failure, log);
    EXPECT_EQ(logged, "");

    // A string_view need not end in a null character, so its length is passed along.
    auto to_stderr = [](std::string_view line) { fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
    // The statement runs in a child process, which is why the exit does not end the tests. Text
    // gathered in logged would be lost with that child, so this log goes to stderr, where the
    // expected message is matched.
    EXPECT_EXIT(exit_if_context_poisoned(GPUContextLostError("CUDA error: an illegal memory access was encountered"),
                                         to_stderr),
                ::testing::ExitedWithCode(CONTEXT_POISONED_EXIT),
                "GPU context is unusable after: GPUContextLostError: CUDA error");
    // Wrapped by an engine on its way out: the device's failure inside still counts.
    auto wrapped = [] {
        try {
            try {
                throw GPUContextLostError("CUDA error: unspecified launch failure");
            } catch (...) {
                // Has to be called inside the handler, as it attaches the exception being handled
                // to the new one. The outer EngineError alone would count as ordinary, so the
                // check must look at the nested failure.
                std::throw_with_nested(EngineError("tracking frame 12 failed"));
            }
        } catch (const std::exception& e) {
            exit_if_context_poisoned(e, [](std::string_view) {});
        }
    };
    // Judged by the exit code, as the callback above prints nothing.
    EXPECT_EXIT(wrapped(), ::testing::ExitedWithCode(CONTEXT_POISONED_EXIT), "");
}

}  // namespace server_modules_test
