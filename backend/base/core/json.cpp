#include "backend/base/core/json_bounds.h"
#include "backend/base/core/json.h"
#include "backend/base/core/utf8.h"

#include <locale.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace tsy::json {
namespace {

// A damaged file still decodes: a malformed byte reads as U+FFFD and only that byte is
// consumed, so positions stay meaningful.
using utf8::next_code_point;

// strtod in the "C" locale, whatever locale the process runs in: a number in a file
// must not read differently on a machine that writes decimals with a comma.
double c_strtod(const std::string& text) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that stand for themselves inside a string, in the reader and in the writer:
// printable ASCII other than the quote and the backslash.
struct PlainBytes {
    bool table[256] = {};
    constexpr PlainBytes() {
        for (int b = 0x20; b < 0x7F; ++b) table[b] = b != '"' && b != '\\';
    }
    bool operator()(char c) const { return table[static_cast<unsigned char>(c)]; }
};
constexpr PlainBytes is_plain{};

// A string is bytes: one that is not UTF-8 (a path named in an older encoding) is carried
// through JSON by writing each malformed byte b as the lone low surrogate U+DC00 + b
// (b is 0x80..0xFF), and reading such a lone surrogate back as the byte. Well-formed
// UTF-8 is written as it always was, and a real character never reads as one of these.
constexpr char32_t kEscapedByteBase = 0xDC00;
constexpr bool is_escaped_byte(char32_t cp) { return cp >= kEscapedByteBase + 0x80 && cp <= kEscapedByteBase + 0xFF; }
char32_t escaped_byte(char byte) { return kEscapedByteBase + static_cast<unsigned char>(byte); }

// Nesting deeper than this is refused rather than risking the stack of whoever walks
// the document afterwards (copying, comparison).
constexpr std::size_t kMaxDepth = MAX_DEPTH;

// Reads the UTF-8 bytes as they stand. Positions in error texts count code points, as if
// the text had been decoded first (each malformed byte one U+FFFD); they are worked out
// only when an error is raised.
class Parser {
public:
    // A container under construction. Its members wait on the parser's value and key
    // stacks from `base` on, and the container is made in one piece, at its exact size,
    // when it closes.
    struct Frame {
        bool is_object = false;
        std::size_t base = 0;      // first waiting value
        std::size_t key_base = 0;  // first waiting key (objects)
    };

    // The stacks of one thread's parses, kept from one parse to the next: most documents
    // are small (a line of a protocol), and growing fresh stacks for each would cost more
    // than reading them.
    struct Scratch {
        std::vector<Json> values;
        std::vector<std::string> keys;
        std::vector<Frame> frames;

        void clear() noexcept {
            values.clear();
            keys.clear();
            frames.clear();
            // What a large document needed is given back rather than kept for ever.
            constexpr std::size_t kKeep = 4096;
            if (values.capacity() > kKeep) std::vector<Json>().swap(values);
            if (keys.capacity() > kKeep) std::vector<std::string>().swap(keys);
            if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
        }
    };

    Parser(std::string_view text, Scratch& scratch)
        : s_(text), values_(scratch.values), keys_(scratch.keys), stack_(scratch.frames) {}

    Json parse() {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (byte-order mark) before the document", 0);
        std::size_t i = 0;
        skip_ws(i);
        Json value = parse_document(i);
        skip_ws(i);
        if (i != s_.size()) fail("Extra data", i);
        return value;
    }

private:
    std::string_view s_;
    std::vector<Json>& values_;
    std::vector<std::string>& keys_;
    std::vector<Frame>& stack_;

    // `pos` is a byte offset at a code point boundary.
    [[noreturn]] void fail(const char* msg, std::size_t pos) const {
        int line = 1;
        std::size_t cp_pos = 0;
        std::size_t last_nl = std::string::npos;
        bool ok = true;
        for (std::size_t k = 0; k < pos && k < s_.size(); ++cp_pos) {
            if (s_[k] == '\n') {
                ++line;
                last_nl = cp_pos;
            }
            next_code_point(s_, k, ok);
        }
        const std::size_t col = last_nl == std::string::npos ? cp_pos + 1 : cp_pos - last_nl;
        char tail[96];
        std::snprintf(tail, sizeof tail, ": line %d column %zu (char %zu)", line, col, cp_pos);
        throw DecodeError(std::string(msg) + tail, cp_pos, line, static_cast<int>(col));
    }

    void skip_ws(std::size_t& i) const {
        while (i < s_.size() && is_ws(s_[i])) ++i;
    }

    bool at(std::size_t i, std::string_view word) const { return s_.substr(std::min(i, s_.size()), word.size()) == word; }

    // Makes the container of `f` from its waiting members. A repeated key keeps its first
    // position and its last value; objects with many members get a key index so that
    // this stays linear.
    Json close(const Frame& f) {
        const std::size_t n = values_.size() - f.base;
        Json out;
        if (!f.is_object) {
            Json::array_t arr;
            arr.reserve(n);
            for (std::size_t k = f.base; k < values_.size(); ++k) arr.push_back(std::move(values_[k]));
            out = Json::array();
            out.get_ref<Json::array_t&>() = std::move(arr);
        } else {
            Json::object_t obj;
            obj.reserve(n);
            constexpr std::size_t kIndexFrom = 16;
            if (n < kIndexFrom) {
                for (std::size_t k = 0; k < n; ++k) {
                    std::string& key = keys_[f.key_base + k];
                    Json& value = values_[f.base + k];
                    auto found = std::find_if(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == key; });
                    if (found != obj.end()) found->second = std::move(value);
                    else obj.emplace_back(std::move(key), std::move(value));
                }
            } else {
                std::unordered_map<std::string_view, std::size_t> index;
                index.reserve(n);
                for (std::size_t k = 0; k < n; ++k) {
                    std::string& key = keys_[f.key_base + k];
                    Json& value = values_[f.base + k];
                    auto found = index.find(key);
                    if (found != index.end()) {
                        (obj.begin() + static_cast<std::ptrdiff_t>(found->second))->second = std::move(value);
                    } else {
                        obj.emplace_back(std::move(key), std::move(value));
                        index.emplace(obj.back().first, obj.size() - 1);  // obj never grows past n
                    }
                }
            }
            keys_.resize(f.key_base);
            out = Json::object();
            out.get_ref<Json::object_t&>() = std::move(obj);
        }
        values_.resize(f.base);
        return out;
    }

    // Objects and arrays are built on explicit stacks so that deep nesting in a file
    // cannot overflow the call stack.
    Json parse_document(std::size_t& i) {
        auto& stack = stack_;
        Json done;
        enum class Want { Value, Key };
        Want want = Want::Value;
        const std::size_t n = s_.size();
        for (;;) {
            if (want == Want::Key) {
                if (i >= n || s_[i] != '"') fail("Expecting property name enclosed in double quotes", i);
                std::string key = scan_string(i);
                skip_ws(i);
                if (i >= n || s_[i] != ':') fail("Expecting ':' delimiter", i);
                ++i;
                skip_ws(i);
                keys_.push_back(std::move(key));
                want = Want::Value;
            }
            // A value starts at i.
            if (i >= n) fail("Expecting value", i);
            const char c = s_[i];
            if (c == '{' || c == '[') {
                if (stack.size() >= kMaxDepth) fail("Maximum nesting depth exceeded", i);
                const bool is_object = c == '{';
                ++i;
                skip_ws(i);
                if (i < n && s_[i] == (is_object ? '}' : ']')) {
                    ++i;
                    done = is_object ? Json::object() : Json::array();
                } else {
                    stack.push_back(Frame{is_object, values_.size(), keys_.size()});
                    want = is_object ? Want::Key : Want::Value;
                    continue;
                }
            } else {
                done = scan_scalar(i);
            }
            // A value is complete: hand it to its container, closing containers as they end.
            for (;;) {
                if (stack.empty()) return done;
                const Frame top = stack.back();
                values_.push_back(std::move(done));
                skip_ws(i);
                const char close_char = top.is_object ? '}' : ']';
                if (i < n && s_[i] == close_char) {
                    ++i;
                    done = close(top);
                    stack.pop_back();
                    continue;
                }
                if (i >= n || s_[i] != ',') fail("Expecting ',' delimiter", i);
                ++i;
                skip_ws(i);
                want = top.is_object ? Want::Key : Want::Value;
                break;
            }
        }
    }

    Json scan_scalar(std::size_t& i) {
        const char c = s_[i];
        if (c == '"') return Json(scan_string(i));
        if (c == 'n' && at(i, "null")) {
            i += 4;
            return Json(nullptr);
        }
        if (c == 't' && at(i, "true")) {
            i += 4;
            return Json(true);
        }
        if (c == 'f' && at(i, "false")) {
            i += 5;
            return Json(false);
        }
        if (c == 'N' && at(i, "NaN")) {
            i += 3;
            return Json(std::nan(""));
        }
        if (c == 'I' && at(i, "Infinity")) {
            i += 8;
            return Json(HUGE_VAL);
        }
        if (c == '-' && at(i, "-Infinity")) {
            i += 9;
            return Json(-HUGE_VAL);
        }
        return scan_number(i);
    }

    Json scan_number(std::size_t& i) {
        const std::size_t start = i;
        const std::size_t n = s_.size();
        std::size_t k = i;
        if (k < n && s_[k] == '-') ++k;
        if (k < n && s_[k] >= '1' && s_[k] <= '9') {
            ++k;
            while (k < n && is_digit(s_[k])) ++k;
        } else if (k < n && s_[k] == '0') {
            ++k;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        // A fraction needs a digit after the point, an exponent a digit after its sign;
        // otherwise the number ends before them (and the rest is extra data).
        if (k + 1 < n && s_[k] == '.' && is_digit(s_[k + 1])) {
            is_float = true;
            k += 2;
            while (k < n && is_digit(s_[k])) ++k;
        }
        if (k < n && (s_[k] == 'e' || s_[k] == 'E')) {
            std::size_t e = k + 1;
            if (e < n && (s_[e] == '-' || s_[e] == '+')) ++e;
            const std::size_t digits_from = e;
            while (e < n && is_digit(s_[e])) ++e;
            if (e > digits_from) {
                is_float = true;
                k = e;
            }
        }
        i = k;
        const char* first = s_.data() + start;
        const char* last = s_.data() + k;
        if (!is_float) {
            std::int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc()) return Json(v);
            if (*first != '-') {
                std::uint64_t u = 0;
                auto ru = std::from_chars(first, last, u);
                if (ru.ec == std::errc()) return Json(u);
            }
        } else {
            // Correctly rounded, as strtod is; values beyond the range of a double (an
            // infinity, an underflow) are left to strtod, which gives them as it always has.
            double d = 0.0;
            auto r = std::from_chars(first, last, d);
            if (r.ec == std::errc() && r.ptr == last) return Json(d);
        }
        return Json(c_strtod(std::string(first, last)));
    }

    // i is at the opening quote; on return it is just past the closing one.
    std::string scan_string(std::size_t& i) {
        const std::size_t begin = i;
        const std::size_t n = s_.size();
        std::size_t p = i + 1;
        // Most strings are plain ASCII without escapes: taken in one piece.
        std::size_t run = p;
        while (run < n && is_plain(s_[run])) ++run;
        if (run < n && s_[run] == '"') {
            i = run + 1;
            return std::string(s_.substr(p, run - p));
        }
        std::string out;
        for (;;) {
            char c = 0;
            while (p < n) {
                std::size_t from = p;
                while (p < n && is_plain(s_[p])) ++p;
                out.append(s_.data() + from, p - from);
                if (p >= n) break;
                c = s_[p];
                if (c == '"' || c == '\\') break;
                const auto b = static_cast<unsigned char>(c);
                if (b <= 0x1F) fail("Invalid control character at", p);
                if (b < 0x80) {  // DEL
                    out.push_back(c);
                    ++p;
                    continue;
                }
                // A well-formed sequence is copied as it stands; a malformed byte reads as U+FFFD.
                bool ok = true;
                const std::size_t cp_from = p;
                const char32_t cp = next_code_point(s_, p, ok);
                if (ok) out.append(s_.data() + cp_from, p - cp_from);
                else utf8::append(out, cp);
            }
            if (p >= n) fail("Unterminated string starting at", begin);
            ++p;
            if (c == '"') break;
            if (p == n) fail("Unterminated string starting at", begin);
            c = s_[p];
            if (c != 'u') {
                switch (c) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    default: fail("Invalid \\escape", p - 1);
                }
                ++p;
                continue;
            }
            // \uXXXX, the position of errors being the 'u'. Four digits and at least one
            // more character (the string's end) must follow. Counted in bytes: where that
            // differs from counting characters, a digit is not ASCII and fails the same way.
            const std::size_t u_pos = p;
            if (u_pos + 5 >= n) fail("Invalid \\uXXXX escape", u_pos);
            char32_t cp = 0;
            for (std::size_t d = 1; d <= 4; ++d) {
                const int h = hex_value(s_[p + d]);
                if (h < 0) fail("Invalid \\uXXXX escape", u_pos);
                cp = (cp << 4) | static_cast<char32_t>(h);
            }
            p += 5;
            if (cp >= 0xD800 && cp <= 0xDBFF && p + 6 < n && s_[p] == '\\' && s_[p + 1] == 'u') {
                char32_t low = 0;
                for (std::size_t d = 2; d < 6; ++d) {
                    const int h = hex_value(s_[p + d]);
                    if (h < 0) fail("Invalid \\uXXXX escape", p + 1);
                    low = (low << 4) | static_cast<char32_t>(h);
                }
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            if (is_escaped_byte(cp)) out.push_back(static_cast<char>(cp - kEscapedByteBase));
            else utf8::append(out, cp);  // any other lone surrogate becomes U+FFFD here
        }
        i = p;
        return out;
    }
};

// Appends the shortest digits that read back as the same finite double, in the forms
// float_repr describes.
void append_finite_repr(std::string& out, double value) {
    char sci[64];
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    const char* const end = r.ptr;
    char buf[64];
    std::size_t len = 0;
    if (*p == '-') {
        buf[len++] = '-';
        ++p;
    }
    const char* const e_pos = std::find(p, end, 'e');
    char digits[32];
    int nd = 0;
    for (const char* q = p; q < e_pos; ++q)
        if (*q != '.') digits[nd++] = *q;
    int exp = 0;
    const char* exp_text = e_pos + 1;
    if (exp_text < end && *exp_text == '+') ++exp_text;
    std::from_chars(exp_text, end, exp);
    auto put = [&](const char* text, std::size_t n) {
        std::memcpy(buf + len, text, n);
        len += n;
    };
    auto zeros = [&](int n) {
        for (int k = 0; k < n; ++k) buf[len++] = '0';
    };
    if (exp < -4 || exp >= 16) {
        buf[len++] = digits[0];
        if (nd > 1) {
            buf[len++] = '.';
            put(digits + 1, static_cast<std::size_t>(nd - 1));
        }
        buf[len++] = 'e';
        buf[len++] = exp < 0 ? '-' : '+';
        const int a = std::abs(exp);
        if (a < 10) buf[len++] = '0';
        len = static_cast<std::size_t>(std::to_chars(buf + len, buf + sizeof buf, a).ptr - buf);
    } else if (exp < 0) {
        put("0.", 2);
        zeros(-exp - 1);
        put(digits, static_cast<std::size_t>(nd));
    } else if (exp + 1 >= nd) {
        put(digits, static_cast<std::size_t>(nd));
        zeros(exp + 1 - nd);
        put(".0", 2);
    } else {
        put(digits, static_cast<std::size_t>(exp + 1));
        buf[len++] = '.';
        put(digits + exp + 1, static_cast<std::size_t>(nd - exp - 1));
    }
    out.append(buf, len);
}

template <class Int>
void append_int(std::string& out, Int value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

class Writer {
public:
    explicit Writer(const DumpOptions& o) : o_(o) {
        if (o.indent) {
            indented_ = true;
            unit_.assign(static_cast<std::size_t>(std::max(0, *o.indent)), ' ');
        }
        item_sep_ = o.item_separator ? *o.item_separator : (indented_ ? "," : ", ");
        key_sep_ = o.key_separator ? *o.key_separator : ": ";
        // Room for a protocol line or a small record at once, instead of growing to it.
        out_.reserve(256);
    }

    std::string run(const Json& v) {
        write(v, 0);
        while (!stack_.empty()) step();
        return std::move(out_);
    }

private:
    // An open array or object and how far its members are written. Containers are
    // written from this explicit stack, not by recursion, so that any value is written
    // on any thread, however deep it nests.
    struct Open {
        const Json* v;
        std::size_t next = 0;
        int level = 0;
        std::vector<const Json::object_t::value_type*> sorted;  // only for sort_keys
    };

    const DumpOptions& o_;
    bool indented_ = false;
    std::string unit_;
    std::string item_sep_;
    std::string key_sep_;
    std::string out_;
    std::vector<Open> stack_;

    void newline(int level) {
        out_.push_back('\n');
        for (int k = 0; k < level; ++k) out_ += unit_;
    }

    // Members of a container this deep are written on the container's line: an indent
    // that grew with every level would make a deep nest quadratically larger than its
    // one-line form.
    bool lined(int container_level) const { return indented_ && container_level < INDENTED_LEVELS; }

    // Writes a scalar or an empty container whole; opens any other container.
    void write(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null: out_ += "null"; return;
            case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
            case Json::value_t::number_integer:
                append_int(out_, v.get<std::int64_t>());
                return;
            case Json::value_t::number_unsigned:
                append_int(out_, v.get<std::uint64_t>());
                return;
            case Json::value_t::number_float: write_float(v.get<double>()); return;
            case Json::value_t::string: write_string(v.get_ref<const std::string&>()); return;
            case Json::value_t::array:
                if (v.get_ref<const Json::array_t&>().empty()) {
                    out_ += "[]";
                    return;
                }
                out_.push_back('[');
                stack_.push_back(Open{&v, 0, level, {}});
                return;
            case Json::value_t::object: {
                const auto& obj = v.get_ref<const Json::object_t&>();
                if (obj.empty()) {
                    out_ += "{}";
                    return;
                }
                out_.push_back('{');
                Open open{&v, 0, level, {}};
                if (o_.sort_keys) {
                    open.sorted.reserve(obj.size());
                    for (const auto& kv : obj) open.sorted.push_back(&kv);
                    // Byte order of UTF-8 is code-point order.
                    std::stable_sort(open.sorted.begin(), open.sorted.end(),
                                     [](auto* a, auto* b) { return a->first < b->first; });
                }
                stack_.push_back(std::move(open));
                return;
            }
            case Json::value_t::binary:
                throw TypeError("Object of type bytes is not JSON serializable");
            case Json::value_t::discarded:
                break;
        }
        throw TypeError("Object of type discarded is not JSON serializable");
    }

    // Writes the next member of the innermost open container, or closes it.
    void step() {
        Open& top = stack_.back();
        const bool is_object = top.v->is_object();
        const std::size_t size = is_object ? top.v->get_ref<const Json::object_t&>().size()
                                           : top.v->get_ref<const Json::array_t&>().size();
        const int level = top.level;
        if (top.next >= size) {
            if (lined(level)) newline(level);
            out_.push_back(is_object ? '}' : ']');
            stack_.pop_back();
            return;
        }
        if (top.next > 0) out_ += item_sep_;
        if (lined(level)) newline(level + 1);
        const std::size_t at = top.next++;
        const Json* child = nullptr;
        if (is_object) {
            const auto& obj = top.v->get_ref<const Json::object_t&>();
            const auto* kv = top.sorted.empty() ? &*std::next(obj.begin(), static_cast<std::ptrdiff_t>(at))
                                                : top.sorted[at];
            write_string(kv->first);
            out_ += key_sep_;
            child = &kv->second;
        } else {
            child = &top.v->get_ref<const Json::array_t&>()[at];
        }
        // `top` may move once the child opens a container of its own.
        write(*child, level + 1);
    }

    void write_float(double d) {
        if (std::isfinite(d)) {
            append_finite_repr(out_, d);
            return;
        }
        if (!o_.allow_nan) {
            // The one-line writer and the indenting writer word this differently.
            std::string msg = "Out of range float values are not JSON compliant";
            if (indented_) msg += ": " + float_repr(d);
            throw ValueError(msg);
        }
        out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
    }

    void write_string(std::string_view s) {
        static const char* hex = "0123456789abcdef";
        auto u_escape = [&](char32_t unit) {
            out_ += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out_.push_back(hex[(unit >> shift) & 0xF]);
        };
        out_.push_back('"');
        for (std::size_t i = 0; i < s.size();) {
            if (is_plain(s[i])) {
                const std::size_t from = i;
                while (i < s.size() && is_plain(s[i])) ++i;
                out_.append(s.data() + from, i - from);
                continue;
            }
            bool ok = true;
            const char32_t cp = next_code_point(s, i, ok);
            if (!ok) {
                // A byte that is not UTF-8 (a folder named in an older encoding) is kept:
                // written as the lone surrogate U+DC80..U+DCFF that the reader turns back
                // into that byte, in both writing modes, so that the text stays UTF-8.
                u_escape(escaped_byte(s[i - 1]));
                continue;
            }
            switch (cp) {
                case '"': out_ += "\\\""; continue;
                case '\\': out_ += "\\\\"; continue;
                case '\n': out_ += "\\n"; continue;
                case '\r': out_ += "\\r"; continue;
                case '\t': out_ += "\\t"; continue;
                case '\b': out_ += "\\b"; continue;
                case '\f': out_ += "\\f"; continue;
                default: break;
            }
            if (cp < 0x20) {
                u_escape(cp);
            } else if (!o_.ensure_ascii) {
                utf8::append(out_, cp);
            } else if (cp < 0x10000) {
                u_escape(cp);
            } else {
                const char32_t v = cp - 0x10000;
                u_escape(0xD800 | (v >> 10));
                u_escape(0xDC00 | (v & 0x3FF));
            }
        }
        out_.push_back('"');
    }
};

}  // namespace

std::size_t nesting_depth(const Json& value) {
    // Walked from an explicit stack, as the writer walks, so any depth is measured on any
    // thread.
    struct At {
        const Json* v;
        std::size_t depth;
    };
    std::size_t deepest = 0;
    std::vector<At> todo{{&value, 1}};
    while (!todo.empty()) {
        const At at = todo.back();
        todo.pop_back();
        if (!at.v->is_structured()) continue;
        deepest = std::max(deepest, at.depth);
        for (const Json& child : *at.v)
            if (child.is_structured()) todo.push_back({&child, at.depth + 1});
    }
    return deepest;
}

bool is_valid_utf8(std::string_view text) {
    bool ok = true;
    for (std::size_t i = 0; i < text.size() && ok;) next_code_point(text, i, ok);
    return ok;
}

namespace {

// This thread's stacks. They are held under a thread key rather than as a thread_local
// object: the first use of a thread_local with a destructor registers it under the dynamic
// loader's lock, which a library being opened on another thread holds for as long as it
// loads (a host opens its tensor library as it starts, while its main thread reads the
// first request and its other threads read that request's frames ahead).
Parser::Scratch& thread_scratch() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        if (const int error = ::pthread_key_create(&made, [](void* held) { delete static_cast<Parser::Scratch*>(held); }))
            throw std::system_error(error, std::generic_category(), "json: no thread key for the parser's stacks");
        return made;
    }();
    thread_local Parser::Scratch* mine = nullptr;
    if (!mine) {
        auto made = std::make_unique<Parser::Scratch>();
        if (const int error = ::pthread_setspecific(key, made.get()))
            throw std::system_error(error, std::generic_category(), "json: the parser's stacks could not be kept");
        mine = made.release();
    }
    return *mine;
}

}  // namespace

Json loads(std::string_view text) {
    Parser::Scratch& scratch = thread_scratch();
    struct Cleared {
        Parser::Scratch& scratch;
        ~Cleared() { scratch.clear(); }
    } cleared{scratch};
    scratch.clear();
    return Parser(text, scratch).parse();
}

std::string dumps(const Json& value, const DumpOptions& options) {
    return Writer(options).run(value);
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string out;
    append_finite_repr(out, value);
    return out;
}

}  // namespace tsy::json
