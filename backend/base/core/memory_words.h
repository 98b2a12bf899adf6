#pragma once
// How an out-of-memory failure is worded, for every engine and program alike. A kill by
// the kernel at a memory limit (a control group's: a farm job's memory request, a
// container) is the host's memory running out, and so is any shortage on a machine that
// runs its engines on the processor; only a shortage on a graphics card is the card's.
// The words name the memory that ran short, the limit where one is known, and advice
// that fits the job at hand.
#include <string>
#include <string_view>

namespace tsy::memory_words {

// ": out of memory: <who> was killed by the kernel at its memory limit of <limit>
// (control group <group>); give the job more memory (a larger memory request on the
// farm)". An empty `limit` leaves the limit out; an empty `group` the group.
std::string kill_text(std::string_view who, std::string_view limit, std::string_view group);

// Whether `text` tells of a kill by the kernel at a memory limit.
bool is_limit_kill(std::string_view text);

// Whether `text` names a graphics card's memory ("CUDA out of memory", "GPU", "VRAM"):
// such a shortage is the card's whatever the machine's probe says.
bool names_card(std::string_view text);

// The limit a kill text names ("700 MiB"); empty where it names none.
std::string named_limit(std::string_view text);

// The short reason a step stopped when the host's memory ran out: "the host ran out of
// memory (killed at the memory limit of 700 MiB)", the limit taken from `text`.
std::string host_reason(std::string_view text);

// Whether the shortage `text` tells of is the graphics card's: the engine ran on a card
// (`on_card`) or the text names one, and the text tells of no kill at a memory limit.
bool card_ran_short(std::string_view text, bool on_card);

// The short reason a step stopped for the shortage `text` tells of, where it is not known
// whether the engine ran on a card: "the graphics card ran out of memory" where the text
// names the card (card_ran_short), else host_reason(text).
std::string shortage_reason(std::string_view text);

// One out-of-memory failure of an engine run.
struct Shortage {
    std::string label;      // the engine, "MEMatte"
    std::string doing;      // what it was doing, "processing 'shot010'"
    std::string card_hint;  // the advice where the graphics card ran short
    std::string host_hint;  // the advice where the host's memory ran short
    bool on_card = true;    // the engine ran on a graphics card
};

// The failure's message, its own text `text` kept in brackets at the end:
// "MEMatte ran out of GPU memory processing 'shot010'. <card hint> (<text>)" where the card
// ran short (card_ran_short), else "MEMatte ran out of the host's memory processing
// 'shot010' (the memory limit of 700 MiB). <host hint> (<text>)", the limit part left out
// where `text` names none.
std::string message(const Shortage& shortage, std::string_view text);

}  // namespace tsy::memory_words
