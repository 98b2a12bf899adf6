// How an out-of-memory failure is worded: a kill at a memory limit or a shortage on a
// machine without a card names the host's memory and the limit, never the graphics card.
#include <gtest/gtest.h>

#include "backend/base/core/memory_words.h"
#include "backend/base/gpu/memory_budget.h"

namespace memory_words_test {

namespace mw = tsy::memory_words;
namespace mb = tsy::memory_budget;

// A whole failure text as it reaches the wording functions: a head saying what died, then the
// sentence kill_text gives for "MEMatte", "700 MiB" and this group. The tests below use it to show
// that the limit is found inside a longer text.
const std::string KILL_700 = "MEMatte died mid-request (exit=-9): out of memory: MEMatte was killed by the kernel at "
                             "its memory limit of 700 MiB (control group /sys/fs/cgroup/memory/job); give the job "
                             "more memory (a larger memory request on the farm)";

TEST(MemoryWords, KillTextNamesTheLimitAndItsGroup) {
    struct Case {
        std::string limit, group, expected;
    };
    // Each expected text opens with ": " because it is appended to a message that already says
    // what failed. An empty group drops the parenthesis, and an empty limit also drops the "of
    // ..." part, so no blank is ever quoted.
    const Case cases[] = {
        {"700 MiB", "/g",
         ": out of memory: ffmpeg was killed by the kernel at its memory limit of 700 MiB (control group /g); give "
         "the job more memory (a larger memory request on the farm)"},
        {"1.5 GiB", "",
         ": out of memory: ffmpeg was killed by the kernel at its memory limit of 1.5 GiB; give the job more memory "
         "(a larger memory request on the farm)"},
        {"", "",
         ": out of memory: ffmpeg was killed by the kernel at its memory limit; give the job more memory (a larger "
         "memory request on the farm)"},
    };
    for (const Case& c : cases) {
        const std::string text = mw::kill_text("ffmpeg", c.limit, c.group);
        EXPECT_EQ(text, c.expected);
        EXPECT_TRUE(mw::is_limit_kill(text));
        // The kill text sits between other words here, so the limit has to be cut out of the
        // middle: up to " (control group" in the first row, up to ";" in the second. With no limit
        // named the answer is empty, not the words that follow.
        EXPECT_EQ(mw::named_limit("ffmpeg failed (-9) writing /v001/plate.mp4" + text + ": "), c.limit) << text;
    }
    // Running out of memory alone is no kill at a limit, and the 2 GiB of a failed allocation must
    // not be taken for one.
    EXPECT_FALSE(mw::is_limit_kill("CUDA out of memory"));
    EXPECT_EQ(mw::named_limit("CUDA out of memory. Tried to allocate 2 GiB"), "");
}

TEST(MemoryWords, MessageNamesTheMemoryThatRanShort) {
    struct Case {
        const char* what;
        std::string text;
        // Whether the work ran on a graphics card. It decides only when the text leaves the matter
        // open: a text naming CUDA is the card's even with false, and a kill at a limit is the
        // host's even with true.
        bool on_card;
        std::string head;
    };
    const Case cases[] = {
        {"the card ran short", "CUDA out of memory. Tried to allocate 2 GiB", true,
         "MEMatte ran out of GPU memory processing 'shot010'. Close other GPU applications."},
        {"a text naming the card is the card's on any machine", "CUDA out of memory", false,
         "MEMatte ran out of GPU memory processing 'shot010'. Close other GPU applications."},
        {"a kill at the group's limit on a machine with a card", KILL_700, true,
         "MEMatte ran out of the host's memory processing 'shot010' (the memory limit of 700 MiB). Matte fewer "
         "frames."},
        {"a kill at the group's limit on a CPU machine", KILL_700, false,
         "MEMatte ran out of the host's memory processing 'shot010' (the memory limit of 700 MiB). Matte fewer "
         "frames."},
        {"a shortage on a CPU machine, no limit known", "std::bad_alloc: out of memory", false,
         "MEMatte ran out of the host's memory processing 'shot010'. Matte fewer frames."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both hints are handed over in every row, and the expected head holds just the one that
        // fits the memory that ran short, so advice about GPU applications never follows a host
        // shortage.
        const std::string text = mw::message({.label = "MEMatte",
                                              .doing = "processing 'shot010'",
                                              .card_hint = "Close other GPU applications.",
                                              .host_hint = "Matte fewer frames.",
                                              .on_card = c.on_card},
                                             c.text);
        // The original text follows in parentheses, unchanged, so the cause stays readable behind
        // the friendlier head.
        EXPECT_EQ(text, c.head + " (" + c.text + ")");
    }
}

TEST(MemoryWords, HostReasonNamesTheLimit) {
    EXPECT_EQ(mw::host_reason(KILL_700), "the host ran out of memory (killed at the memory limit of 700 MiB)");
    // A kill that names no limit gives the bare reason, without an empty parenthesis.
    EXPECT_EQ(mw::host_reason(mw::kill_text("SAM3", "", "")), "the host ran out of memory");
}

// Only a shortage that is no kill at a limit, on a card or naming one, is the card's; the
// short reason, where the machine is not known, goes by the text alone.
TEST(MemoryWords, TheCardRanShortOnlyWhenItRanOnOneOrIsNamedAndNoLimitKilled) {
    // The last row is the one where the answers part: "std::bad_alloc: out of memory" is the
    // card's on a card machine and the host's on a CPU machine, while shortage_reason, which is
    // told no machine, says the host.
    struct Case {
        const char* what;
        std::string text;
        bool on_card_machine;     // card_ran_short(text, true)
        bool on_cpu_machine;      // card_ran_short(text, false)
        std::string reason;       // shortage_reason(text)
    };
    const std::string card = "the graphics card ran out of memory";
    const Case cases[] = {
        {"the card's own words", "CUDA out of memory. Tried to allocate 2 GiB", true, true, card},
        {"a cuBLAS allocation", "CUBLAS_STATUS_ALLOC_FAILED", true, true, card},
        {"a guard of the card's memory", "[VRAM GUARD] stopped before the card ran out", true, true, card},
        {"a kill at the group's limit", KILL_700, false, false,
         "the host ran out of memory (killed at the memory limit of 700 MiB)"},
        {"a kill at a limit naming none", "SAM3 died (exit=-9)" + mw::kill_text("SAM3", "", ""), false, false,
         "the host ran out of memory"},
        {"a shortage naming no card", "std::bad_alloc: out of memory", true, false, "the host ran out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mw::card_ran_short(c.text, true), c.on_card_machine);
        EXPECT_EQ(mw::card_ran_short(c.text, false), c.on_cpu_machine);
        EXPECT_EQ(mw::shortage_reason(c.text), c.reason);
    }
}

TEST(MemoryWords, OnlyASigkillThatTheGroupCountedIsAMemoryKill) {
    // 700 shifted left by 20 bits is 734003200 bytes, which has to come out as "700 MiB" in the
    // text compared below.
    const mb::GroupLimit group{.limit = 700LL << 20, .used = 0, .group = "/g", .version = 1};
    struct Case {
        // Exit code of the process, negative when a signal ended it: -9 is SIGKILL and -6 is
        // SIGABRT. No value means no code is known, which is never worded as a memory kill.
        std::optional<int> code;
        // The group's count of kills before the process ran and after it ended. A rise from 0 to 1
        // marks a kill, and so does a count of 1 with no earlier reading; without a later reading
        // nothing can be concluded.
        std::optional<std::int64_t> before, now;
        bool killed;
    };
    const Case cases[] = {
        {-9, 0, 1, true},
        {-9, std::nullopt, 1, true},
        {-9, 2, 2, false},             // killed by someone else: the count did not rise
        {-9, 0, std::nullopt, false},  // no group counts kills
        {-6, 0, 1, false},             // an abort is no memory kill
        {1, 0, 1, false},
        {std::nullopt, 0, 1, false},
    };
    for (const Case& c : cases) {
        const std::string text = mb::kill_words("ffmpeg", c.code, c.before, c.now, group);
        // Empty words are the answer for "not a memory kill", so a caller can append the result to
        // its message in either case.
        EXPECT_EQ(text.empty(), !c.killed) << text;
        if (c.killed) {
            EXPECT_EQ(text, mw::kill_text("ffmpeg", "700 MiB", "/g"));
        }
    }
    // With no group known, a counted SIGKILL is still worded as a memory kill, just without limit
    // or group.
    EXPECT_EQ(mb::kill_words("ffmpeg", -9, 0, 1, std::nullopt), mw::kill_text("ffmpeg", "", ""));
}

}  // namespace memory_words_test
