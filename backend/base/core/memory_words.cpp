/*
 * Builds the wording of out-of-memory failures and reads it back. The text of a kill carries one
 * fixed phrase, and the readers search for that phrase to tell such a kill from other shortages
 * and to recover the limit named behind it. Writer and readers therefore depend on each other: a
 * change to the phrase, to the " of " after it or to the characters that follow the limit has to
 * be made on both sides.
 */
#include "backend/base/core/memory_words.h"

#include <algorithm>
#include <cctype>

#include "backend/base/core/tsy_text.h"

namespace tsy::memory_words {

namespace {
// The phrase every kill text carries and the readers below find it by.
constexpr std::string_view KILLED_AT = "was killed by the kernel at its memory limit";
}  // namespace

std::string kill_text(std::string_view who, std::string_view limit, std::string_view group) {
    std::string text = ": out of memory: " + std::string(who) + " " + std::string(KILLED_AT);
    if (!limit.empty()) {
        text += " of " + std::string(limit);
        // The group is named only beside a limit; without a limit it is dropped even when given.
        if (!group.empty()) text += " (control group " + std::string(group) + ")";
    }
    return text + "; give the job more memory (a larger memory request on the farm)";
}

bool is_limit_kill(std::string_view text) { return text.find(KILLED_AT) != std::string_view::npos; }

bool names_card(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view word : {"cuda", "cublas", "gpu", "vram"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

std::string named_limit(std::string_view text) {
    const std::size_t at = text.find(KILLED_AT);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = text.substr(at + KILLED_AT.size());
    constexpr std::string_view OF = " of ";
    if (rest.substr(0, OF.size()) != OF) return {};
    const std::string_view limit = rest.substr(OF.size());
    // The limit ends at the group's bracket or the advice's semicolon, whichever comes first: " of
    // 700 MiB (control group a); give" yields "700 MiB". With neither present both searches give
    // npos and the whole rest is taken.
    return std::string(limit.substr(0, std::min(limit.find(" ("), limit.find(';'))));
}

std::string host_reason(std::string_view text) {
    const std::string limit = named_limit(text);
    if (limit.empty()) return tsy_text::tr("the host ran out of memory", "why a step stopped");
    return tsy_text::tr("the host ran out of memory (killed at the memory limit of {limit})",
                        "why a step stopped; {limit} is a size such as 700 MiB", Json{{"limit", limit}});
}

// The kill phrase outranks both other signs: a kill text that mentions a GPU, from a run with
// on_card true, still counts as the host's memory.
bool card_ran_short(std::string_view text, bool on_card) { return !is_limit_kill(text) && (on_card || names_card(text)); }

std::string shortage_reason(std::string_view text) {
    if (card_ran_short(text, /*on_card=*/false))
        return tsy_text::tr("the graphics card ran out of memory", "why a step stopped");
    return host_reason(text);
}

std::string message(const Shortage& s, std::string_view text) {
    const std::string detail = " (" + std::string(text) + ")";
    if (card_ran_short(text, s.on_card))
        return s.label + " ran out of GPU memory " + s.doing + ". " + s.card_hint + detail;
    const std::string limit = named_limit(text);
    const std::string where = limit.empty() ? "" : " (the memory limit of " + limit + ")";
    return s.label + " ran out of the host's memory " + s.doing + where + ". " + s.host_hint + detail;
}

}  // namespace tsy::memory_words
