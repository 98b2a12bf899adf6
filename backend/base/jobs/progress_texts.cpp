/*
 * Turns fixed source sentences and run values into the status lines the user sees. The builders
 * hand tsy_text::tr a sentence, a context note and, where the sentence has names in braces, a Json
 * object with a key for each name. plain() tidies a server's message before the same lookup, while
 * prepares_acceleration() only tests a message and translates nothing. The functions share no
 * state and can be called in any order.
 */
#include "backend/base/jobs/progress_texts.h"

#include <algorithm>
#include <cctype>

#include "backend/base/core/tsy_text.h"

namespace tsy::progress_texts {

std::string shown(std::string_view text) { return tsy_text::tr(text, "model loading status"); }

std::string warming_up_for(std::string_view engine) {
    return tsy_text::tr("Warming up {engine}...", "model loading status", Json{{"engine", std::string(engine)}});
}

std::string engine_at_work(std::string_view engine) {
    return tsy_text::tr("Matting with {engine}...", "matting status", Json{{"engine", std::string(engine)}});
}

// The hint goes in as given, without a tr call of its own here.
std::string nothing_to_continue(std::string_view hint) {
    return tsy_text::tr("Nothing to continue: every selected frame already has a matte. {hint}",
                        "{hint} tells how to compute the frames again.", Json{{"hint", std::string(hint)}});
}

std::string smoothing_of(std::string_view layer_name) {
    return tsy_text::tr("Smoothing {layer} over time...", "matting status", Json{{"layer", std::string(layer_name)}});
}

std::string strands_of(std::string_view layer_name) {
    return tsy_text::tr("Combing fine strands into {layer}...", "matting status",
                        Json{{"layer", std::string(layer_name)}});
}

std::string full_card_at(std::int64_t frame) {
    return tsy_text::tr("The graphics card ran out of memory at frame {frame}; the track starts again from there.",
                        "{frame} is a frame number.", Json{{"frame", frame}});
}

std::string card_holds(std::int64_t held, std::int64_t deferred) {
    return tsy_text::tr("The graphics card holds {held} layer(s) in this pass; {deferred} more get a pass of their own.",
                        "{held} and {deferred} are numbers of layers.", Json{{"held", held}, {"deferred", deferred}});
}

// The key for `to_compute` is "count", as the sentence names it; rename both together.
std::string layers_to_compute(std::int64_t to_compute, std::int64_t skipped) {
    return tsy_text::tr("{count} layer(s) to compute, {skipped} already up to date",
                        "{count} and {skipped} are numbers of layers.",
                        Json{{"count", to_compute}, {"skipped", skipped}});
}

// Drops one tag at most: " [sam3_cli] Loading " becomes "Loading", and "[a] [b] x" becomes "[b]
// x".
std::string plain(std::string_view message) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // Only narrows the view, so the result still points into the caller's text.
    auto trim = [&](std::string_view t) {
        while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
        while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
        return t;
    };
    std::string_view t = trim(message);
    // An empty tag is kept: in "[] x" the bracket closes at index 1, which fails close > 1.
    if (t.size() > 1 && t.front() == '[') {
        const auto close = t.find(']');
        // A tag with nothing after it is the message itself.
        if (close != std::string_view::npos && close > 1 && !trim(t.substr(close + 1)).empty())
            t = trim(t.substr(close + 1));
    }
    if (t.empty()) return {};
    return tsy_text::tr(t, "model server status");
}

// Give it the server's raw message, as the words sought are English and plain() may return a
// translation.
bool prepares_acceleration(std::string_view message) {
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The words sought must stay in lower case to match the lowered copy.
    return lower.find("acceleration") != std::string::npos || lower.find("tensorrt") != std::string::npos;
}

}  // namespace tsy::progress_texts
