// The proxy's line protocol: the request line it writes, the event lines it reads, the
// fields it takes from events and the texts of its failures.
#include "backend/engine_host/hostlink_internal.h"

#include "backend/base/core/values.h"

namespace tsy::hostlink {
namespace detail {

// ---------------------------------------------------------------------------------------
// Line protocol

std::string encode_line(const Json& payload) {
    // Non-ASCII text goes out as UTF-8 rather than as escapes. JSON escapes a line feed inside a
    // string, so the one appended below marks the end of the request.
    json::DumpOptions options;
    options.ensure_ascii = false;
    std::string line = json::dumps(payload, options);
    line.push_back('\n');
    return line;
}

// Turns arbitrary bytes into valid UTF-8, putting U+FFFD in place of each malformed unit; it never
// fails. For E2 82 41 the lead byte asks for three bytes, 82 fits and 41 does not, so E2 82
// becomes one U+FFFD and 41 is then read afresh as "A".
std::string decode_utf8_replace(std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int len = 0;
        // These bounds apply to the second byte only. Narrowing them rejects overlong forms (after
        // E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // No sequence starts with this byte: it is a stray continuation byte, C0, C1 or F5 and
        // above. ED A0 80 thus yields three replacements, since A0 is refused after ED and then A0
        // and 80 each end up here.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid beginning of a sequence counts as one malformed unit.
        std::size_t j = 1;
        bool ok = true;
        for (; j < static_cast<std::size_t>(len); ++j) {
            if (i + j >= s.size()) {
                ok = false;
                break;
            }
            const unsigned char c = byte(i + j);
            const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(s.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out += kReplacement;
            // Here j counts the bytes that did fit, at least the lead byte, so the loop always
            // advances. The byte that broke the sequence is not skipped, as it may start a
            // character of its own.
            i += j;
        }
    }
    return out;
}

namespace {

// Code point at the start (or before the end) of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> first_cp(std::string_view t) {
    // The text must not be empty. The length comes from the lead byte alone and is cut to what is
    // there; C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, a no-break space.
    const auto b0 = static_cast<unsigned char>(t[0]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    len = std::min(len, t.size());
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[k]) & 0x3F);
    return {cp, len};
}

// Also needs non-empty text. It steps back over at most three continuation bytes to find the lead
// byte, then decodes from there.
std::pair<char32_t, std::size_t> last_cp(std::string_view t) {
    std::size_t start = t.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80 && t.size() - start < 4) --start;
    return {first_cp(t.substr(start)).first, t.size() - start};
}

// Besides the usual blanks this covers the separators 0x1C to 0x1F and the Unicode spaces. U+200B
// and U+FEFF are not in the set, so stripping leaves them in place.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

// Expects valid UTF-8, which is why parse_event_line decodes before calling it. Whole code points
// are removed, so a multi-byte space is never cut in half.
std::string strip_text(std::string_view t) {
    while (!t.empty()) {
        auto [cp, len] = first_cp(t);
        if (!is_space(cp)) break;
        t.remove_prefix(len);
    }
    while (!t.empty()) {
        auto [cp, len] = last_cp(t);
        if (!is_space(cp)) break;
        t.remove_suffix(len);
    }
    return std::string(t);
}

// Removes the whole run of trailing CR and LF, so "a \r\n\n" becomes "a " with its blank kept.
std::string strip_line_end(std::string_view t) {
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    return std::string(t);
}

// A blank line gives nullopt and is no error, while malformed JSON or a value other than an object
// throws, so callers must handle both outcomes.
std::optional<Json> parse_event_line(std::string_view bytes) {
    // A line of ASCII, as nearly every event is, needs no decoding, and of the white space
    // only its ASCII members can occur at its ends: it is read in place.
    const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Declared outside the branch because `text` may point into it and must stay valid until the
    // parse below.
    std::string decoded;
    std::string_view text = bytes;
    if (ascii) {
        const auto space = [](char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); };
        while (!text.empty() && space(text.front())) text.remove_prefix(1);
        while (!text.empty() && space(text.back())) text.remove_suffix(1);
    } else {
        decoded = strip_text(decode_utf8_replace(bytes));
        text = decoded;
    }
    if (text.empty()) return std::nullopt;
    Json value = json::loads(text);
    if (!value.is_object())
        // Consumers read every event by its members; anything else is as unusable as
        // text that is no JSON at all.
        throw json::DecodeError("not a JSON object", 0, 1, 1);
    return value;
}

namespace {
// The pointer refers into `event` and lasts only as long as that object does. A member holding
// JSON null gives a non-null pointer; only an absent one gives nullptr.
const Json* member(const Json& event, const char* name) {
    if (!event.is_object()) return nullptr;
    auto it = event.find(name);
    return it == event.end() ? nullptr : &*it;
}
}  // namespace

// A missing type and one that is not a string both read as empty, so comparing the result with a
// known type simply fails.
std::string event_type(const Json& event) {
    const Json* t = member(event, "type");
    return t && t->is_string() ? t->get<std::string>() : std::string();
}

// An id that is not a string is compared by its text form. Absence matters to Inbox::keep, which
// queues an event without an id whatever request is in flight.
std::optional<std::string> event_id(const Json& event) {
    const Json* id = member(event, "id");
    if (!id) return std::nullopt;
    return values::str(*id);
}

std::int64_t progress_current(const Json& event) {
    const Json* v = member(event, "current");
    return v ? values::to_int(*v) : 0;
}

ProgressFields progress_fields(const Json& event) {
    ProgressFields f;
    f.current = progress_current(event);
    const Json* total = member(event, "total");
    // An absent total counts as 1, not 0, so {"current": 3} reads as 3 of 1; a total that was sent
    // is converted as it stands.
    f.total = total ? values::to_int(*total) : 1;
    f.message = message_text(event);
    return f;
}

std::string message_text(const Json& event) {
    const Json* v = member(event, "message");
    return v ? escape_controls(values::str(*v), true) : std::string();
}

// Absent or falsy values become an empty object, and an object is copied. An array is read as key
// and value pairs where a later key wins: [["a", 1], ["a", 2]] gives {"a": 2}.
Json as_dict(const Json* value) {
    if (!value || !values::truthy(*value)) return Json::object();
    if (value->is_object()) return *value;
    if (value->is_array()) {
        Json out = Json::object();
        std::size_t index = 0;
        for (const auto& item : *value) {
            if (!item.is_array() || item.size() != 2)
                throw ValueError("dictionary update sequence element #" + std::to_string(index) +
                                 " is not a [key, value] pair");
            if (!item[0].is_string())
                throw TypeError("dictionary update sequence element #" + std::to_string(index) +
                                " has a key that is not a string");
            out[item[0].get<std::string>()] = item[1];
            ++index;
        }
        return out;
    }
    throw TypeError("cannot convert " + values::repr(*value) + " to an object");
}

double heartbeat_idle(const Json& event) {
    const Json* v = member(event, "idle_sec");
    if (!v || !values::truthy(*v)) return 0.0;
    return values::to_float_or(*v, 0.0);
}

std::optional<double> heartbeat_gpu(const Json& event) {
    const Json* v = member(event, "gpu_util_pct");
    // Only absence and null mean no reading. A truthiness test, as in heartbeat_idle, would lose a
    // genuine 0 percent.
    if (!v || v->is_null()) return std::nullopt;
    return values::try_float(*v);
}

std::string stall_message(const std::string& env, const std::string& reason, double quiet_for) {
    // %.0f rounds to whole seconds, so 90.4 reads as "90s".
    return std::string(STALL_MARKER) + " " + env + " server stalled (" + reason + " for " +
           fmt::sprintf("%.0f", quiet_for) + "s). Server was restarted; retry the job.";
}

std::string timeout_message(const std::string& label, const std::string& command, double timeout) {
    return label + " timeout on '" + command + "' (" + fmt::sprintf("%.0f", timeout) +
           "s without progress). Server was restarted; retry the job.";
}

std::string exit_suffix_text(std::optional<int> code) {
    // An exit code of 0 is still shown, as " (exit=0)"; only an unknown code leaves the text out.
    // The leading space lets callers append the result directly.
    if (!code) return {};
    return " (exit=" + std::to_string(*code) + ")";
}

std::string out_of_memory_text(const std::string& label, std::optional<int> code,
                               std::optional<std::int64_t> kills_before, std::optional<std::int64_t> kills_now,
                               const std::optional<memory_budget::GroupLimit>& group) {
    return memory_budget::kill_words(label, code, kills_before, kills_now, group);
}

std::string death_message(const std::string& label, const std::string& when, std::optional<int> code,
                          const std::vector<std::string>& /*stderr_lines*/, const std::string& hint) {
    // `hint` is appended without a separator, so it has to bring its own leading space or
    // punctuation.
    return label + " died " + when + exit_suffix_text(code) + hint;
}

std::string startup_timeout_message(const std::string& label, double startup_timeout, const std::string& hint) {
    // %.0f, as used in timeout_message, would show a limit of 0.5 seconds as 0.
    return label + " did not signal ready in " + json::float_repr(startup_timeout) + "s" + hint;
}

}  // namespace detail
}  // namespace tsy::hostlink
