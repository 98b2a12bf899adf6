/*
 * Checks that notifier signals pass their arguments to connected receivers, may be emitted when
 * nobody listens, and stop reaching a receiver once its token is disconnected.
 */
#include "backend/promptbench/notifier.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace notifier_test {

namespace pb = tsy::promptbench;

TEST(SessionNotifier, SignalsCarryTheirArgumentsAndNeedNoReceivers) {
    pb::SessionNotifier notifier;
    notifier.prompt_added.emit(1, 2);
    notifier.session_reset.emit();
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    std::vector<std::int64_t> layers;
    auto token = notifier.keyframe_cleared.connect([&](std::int64_t l, std::int64_t f) { frames.emplace_back(l, f); });
    notifier.layer_changed.connect([&](std::int64_t l) { layers.push_back(l); });
    notifier.keyframe_cleared.emit(4, 12);
    notifier.layer_changed.emit(9);
    notifier.keyframe_cleared.disconnect(token);
    // This comes after the disconnect, so frame 13 must not be recorded; the layer_changed
    // receiver is unaffected.
    notifier.keyframe_cleared.emit(4, 13);
    EXPECT_EQ(frames, (std::vector<std::pair<std::int64_t, std::int64_t>>{{4, 12}}));
    EXPECT_EQ(layers, (std::vector<std::int64_t>{9}));
}

}  // namespace notifier_test
