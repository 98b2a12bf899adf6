// The per-frame pieces of a propagation: progress texts, spilled memory, the VRAM guard's
// rule, its observation with one reclaim, and the pre-frame hook.
#include "cli/maskserver/video/propagation_pass.h"

#include <gtest/gtest.h>

#include <optional>

#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/server.h"
#include "cli/maskserver/tests/recorded_emits.h"

namespace propagation_pass_test {

namespace ms = tsy::maskserver;
namespace guard = tsy::maskserver::sam3_vram_guard;
using tsy::Json;
using tsy::device_probe::FakeProbe;

constexpr std::uint64_t GiB = FakeProbe::GiB;

// A card whose reclaim frees `freed` bytes.
class ReclaimingCard : public FakeProbe {
public:
    // One-shot amount: the next empty_cache adds it to the free bytes and zeroes it, so a later
    // reclaim frees nothing until a test sets it again.
    std::uint64_t freed = 0;
    void empty_cache() override {
        // The base call keeps cache_releases counting, which a test reads back; this class does
        // not touch that counter itself.
        FakeProbe::empty_cache();
        free_bytes += freed;
        freed = 0;
    }
};

// Records the sent messages and prepares a card that is short of free memory but not
// over-reserved: 0.25 GiB free is under a floor of 0.5, while 8 of 24 GiB reserved is a ratio of
// 0.33, far below 0.94. The card takes effect only where a test installs it with ScopedProbe.
class Propagation : public ::testing::Test {
protected:
    void SetUp() override {
        recorded_.emplace(sent);
        card->total_bytes = 24 * GiB;
        card->free_bytes = GiB / 4;  // below the default half GiB
        card->reserved_bytes = 8 * GiB;
    }
    void TearDown() override { recorded_.reset(); }

    std::vector<Json> sent;
    ms::SAM3Server server{"/ckpt"};
    std::shared_ptr<ReclaimingCard> card = std::make_shared<ReclaimingCard>();

private:
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

TEST(ProgressText, PaceAndTimeLeft) {
    struct Case {
        double per_frame;
        double eta;
        const char* want;
    };
    // The time left is cut to whole seconds, so 59.9 reads 0:59, and minutes do not roll over into
    // hours: 7500 s is 125:00.
    const Case cases[] = {
        {0.53, 173.0, "Frame 12/340 - 0.53s/frame - ETA 2:53"},
        {0.5, 59.9, "Frame 12/340 - 0.50s/frame - ETA 0:59"},
        {0.5, 60.0, "Frame 12/340 - 0.50s/frame - ETA 1:00"},
        {2.0, 7500.0, "Frame 12/340 - 2.00s/frame - ETA 125:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(ms::PropagationRun::progress_text(12, 340, c.per_frame, c.eta), c.want);
}

TEST_F(Propagation, ProgressCountsWorkAndShowsFrames) {
    ms::PropagationRun run(server, "prop");
    run._emit_progress();  // no plan: nothing
    run.plan_frame_total = 4;
    run._emit_progress();  // no work yet: nothing
    EXPECT_TRUE(sent.empty());
    // Frame 2 in both directions: two units of work, one frame shown.
    run.frames_seen = {2};
    run.work_seen = {{false, 2}, {true, 2}};
    run._emit_progress();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["current"], 2);
    EXPECT_EQ(sent[0]["total"], 4);
    EXPECT_EQ(sent[0]["message"].get<std::string>().rfind("Frame 1/4 - ", 0), 0u) << sent[0].dump();
    // More work than planned stays at the total, with nothing left.
    for (std::int64_t f = 0; f < 6; ++f) {
        // After the loop there are 6 frames and, with the {true, 2} entry from above, 7 units of
        // work; both counts are held at the plan's 4.
        run.frames_seen.insert(f);
        run.work_seen.insert({false, f});
    }
    run._emit_progress();
    EXPECT_EQ(sent[1]["current"], 4);
    const std::string text = sent[1]["message"];
    EXPECT_EQ(text.rfind("Frame 4/4 - ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 9), " ETA 0:00");
}

TEST_F(Propagation, OneMessagePerDirectionAndFrame) {
    ms::PropagationRun run(server, "prop");
    run.plan_frame_total = 10;
    run._saw_frame(false, 3);
    // The pair (false, 3) has been seen, so no message goes out. The pair (true, 3) is new work on
    // a known frame: current becomes 2 while the text stays at frame 1.
    run._saw_frame(false, 3);
    run._saw_frame(true, 3);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["current"], 2);
    EXPECT_EQ(sent[1]["message"].get<std::string>().rfind("Frame 1/10 - ", 0), 0u);
}

TEST(VRAMGuardRule, PressureMustLastForItsSamples) {
    // On a card of 10 GiB a tenth of the reserved figure is the ratio: 9.5 gives 0.95, above the
    // limit of 0.94, and 5 gives 0.5.
    auto snap = [](double free_gib, double reserved_gib) {
        ms::VRAMSnapshot s;
        s.total_bytes = 10 * GiB;
        s.free_bytes = static_cast<std::uint64_t>(free_gib * GiB);
        s.reserved_bytes = static_cast<std::uint64_t>(reserved_gib * GiB);
        return s;
    };
    guard::VRAMGuard g(true, 0.5, 0.94, 2);
    EXPECT_FALSE(g.is_under_pressure(snap(4, 5)));
    EXPECT_TRUE(g.is_under_pressure(snap(0.4, 5)));
    EXPECT_TRUE(g.is_under_pressure(snap(4, 9.5)));
    // The snapshot is the one that passed in the first check; the second argument of 1 is enough
    // to make it count as pressure.
    EXPECT_TRUE(g.is_under_pressure(snap(4, 5), 1));
    // Asking is_under_pressure does not add to the count, or the calls above would make this
    // sample stop the pass. The count runs 1 here, 0 at frame 8, 1 at frame 9 and 2 at frame 10,
    // where the stop comes.
    EXPECT_FALSE(g.observe(snap(0.4, 5), 7, "forward"));
    EXPECT_FALSE(g.observe(snap(4, 5), 8, "forward")) << "a sample without pressure starts the count again";
    EXPECT_FALSE(g.observe(snap(0.4, 5), 9, "forward"));
    const auto stop = g.observe(snap(0.4, 5), 10, "forward");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->frame_index, 10);
    EXPECT_EQ(stop->reason, "VRAM guard: 0.40 GiB free, below 0.50 GiB for 2 sample(s) in a row");
    const Json d = stop->to_dict();
    // The dictionary rounds: 0.4 GiB was cut to 429496729 whole bytes, which divided back is
    // slightly less than 0.4.
    EXPECT_EQ(d["free_gb"], 0.4);
    EXPECT_EQ(d["reserved_ratio"], 0.5);
    guard::VRAMGuard off(false);
    // No free memory and a ratio of 1.0 break both limits, so only the switch holds the guard back
    // here.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(off.observe(snap(0, 10), i, "forward"));
    EXPECT_TRUE(guard::looks_like_cuda_oom(std::runtime_error("CUDA out of memory. Tried to allocate 20.00 MiB")));
    EXPECT_FALSE(guard::looks_like_cuda_oom(std::runtime_error("index out of range")));
}

TEST_F(Propagation, AReclaimThatRelievesThePressureLetsThePassGoOn) {
    tsy::device_probe::ScopedProbe scoped(card);
    ms::PropagationRun run(server, "prop", guard::VRAMGuard(true, 0.5, 0.94, 1));
    // One sample is enough for this guard, so 0.25 GiB free leads straight to the reclaim. That
    // adds 2 GiB, the second reading shows 2.25, and no stop is returned.
    card->freed = 2 * GiB;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run._observe_vram_guard(5, "forward"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[sam3_cli] [VRAM GUARD] allocator reclaim restored 2.25 GiB free; continuing\n");
    EXPECT_EQ(card->cache_releases.load(), 1);
    // Now the reclaim frees nothing: the stop carries the second snapshot.
    card->free_bytes = GiB / 8;
    const auto stop = run._observe_vram_guard(6, "backward");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->direction, "backward");
    // An eighth is exactly 0.125, a tie that prints as 0.12 with two decimals.
    EXPECT_EQ(stop->reason, "VRAM guard: 0.12 GiB free, below 0.50 GiB for 1 sample(s) in a row; pressure remained after "
                            "allocator reclaim");
    EXPECT_EQ(stop->snapshot.free_bytes, GiB / 8);
}

TEST_F(Propagation, TheHookStopsOnceAndThenAnswersWithoutSampling) {
    tsy::device_probe::ScopedProbe scoped(card);
    ms::PropagationRun run(server, "prop", guard::VRAMGuard(true, 0.5, 0.94, 1));
    run.frame_offset = 100;
    EXPECT_TRUE(run._before_propagate_frame(10, false, "forward"));
    ASSERT_TRUE(run.guard_stop_decision);
    // The decision carries the frame with the run's offset added: 100 + 10.
    EXPECT_EQ(run.guard_stop_decision->frame_index, 110);
    const int queries = card->mem_info_queries.load();
    EXPECT_TRUE(run._before_propagate_frame(11, false, "forward"));
    // The hook answers from the stored decision, so the card is not asked again. This is also why
    // the cardless check below needs a run of its own.
    EXPECT_EQ(card->mem_info_queries.load(), queries);
    // Without a card no observation takes place.
    ms::PropagationRun cardless(server, "prop", guard::VRAMGuard(true, 0.5, 0.94, 1));
    tsy::device_probe::ScopedProbe none(std::make_shared<tsy::device_probe::CpuProbe>());
    EXPECT_FALSE(cardless._before_propagate_frame(10, false, "forward"));
}

TEST_F(Propagation, SpilledMemoryCountsFromTheFirstReading) {
    ms::PropagationRun run(server, "prop");
    EXPECT_EQ(run._spilled(), 0);
    std::int64_t spilled = 100;
    // The reader returns a pair whose second number is the spilled bytes. It holds `spilled` by
    // reference, so each assignment below changes what the next reading gives.
    run.residency = std::make_shared<tsy::card_residency::ProcessCardMemory>(
        42, [&](pid_t) { return std::make_optional(std::make_pair(std::int64_t{0}, spilled)); });
    run.residency_base = run.residency->read();
    spilled = 300;
    // The base is 100, so a reading of 300 counts as 200, and a later 50 would be -50 and is held
    // at 0.
    EXPECT_EQ(run._spilled(), 200);
    spilled = 50;
    EXPECT_EQ(run._spilled(), 0) << "never negative";
    EXPECT_FALSE(tsy::card_residency::ProcessCardMemory(42).read()) << "no counters in this build";
}

}  // namespace propagation_pass_test
