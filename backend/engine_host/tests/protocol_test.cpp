// The wire form of request lines, the tolerant reading of event lines, event members
// with their defaults and conversions, and the failure texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/engine_host/hostlink.h"

namespace hl = tsy::hostlink;
namespace d = tsy::hostlink::detail;
using tsy::Json;

namespace protocol_test {

// Compares whole bytes, so spacing after colons and commas, member order and the closing line feed
// all count. Members come out in the order they were set: sorted by name, "command" and "cpu"
// would stand before "id".
TEST(RequestLine, ExactBytes) {
    Json line = Json::object();
    line["id"] = "0123456789ab";
    line["command"] = "r\xC3\xA9gler";  // non-ASCII stays UTF-8
    line["params"] = Json::object();
    // Numbers JSON has no form for go out as the bare words NaN, Infinity and -Infinity, which the
    // reading side takes back as numbers.
    line["params"]["nan"] = std::numeric_limits<double>::quiet_NaN();
    line["params"]["inf"] = std::numeric_limits<double>::infinity();
    line["params"]["ninf"] = -std::numeric_limits<double>::infinity();
    // A whole double keeps its ".0", so the reader can still tell 1.0 from the integer 1.
    line["params"]["one"] = 1.0;
    // A quote, a backslash, a line feed and a control byte must all be escaped. A raw line feed
    // here would split the request in two, as one line is one request.
    line["params"]["text"] = "a\"b\\c\nd\x01";
    line["params"]["list"] = Json::array({1, 2});
    line["cpu"] = Json::object();
    EXPECT_EQ(d::encode_line(line),
              "{\"id\": \"0123456789ab\", \"command\": \"r\xC3\xA9gler\", \"params\": {\"nan\": NaN, "
              "\"inf\": Infinity, \"ninf\": -Infinity, \"one\": 1.0, \"text\": \"a\\\"b\\\\c\\nd\\u0001\", "
              "\"list\": [1, 2]}, \"cpu\": {}}\n");
}

// Three outcomes are told apart: an object for an event, nullopt for a blank line, and DecodeError
// for anything else. White space around the object is dropped, Unicode spaces included, and a
// malformed byte becomes U+FFFD instead of failing the line.
TEST(EventLine, TolerantReading) {
    struct Case {
        std::string bytes;
        std::optional<Json> expected;
    };
    const Case cases[] = {
        {"{\"type\": \"progress\"}\n", Json{{"type", "progress"}}},
        {"{\"type\": \"progress\"}\r\n", Json{{"type", "progress"}}},
        {"   {\"type\": \"stage\"}  \t\n", Json{{"type", "stage"}}},
        {"{\"v\": NaN, \"w\": -Infinity}", std::nullopt},  // checked below: numbers, not null
        {"\n", std::nullopt},
        {"  \r\n", std::nullopt},
        {"\xC2\xA0{\"a\": 1}\xE3\x80\x80\n", Json{{"a", 1}}},
        {"{\"message\": \"bad \xFF byte\"}\n", Json{{"message", "bad \xEF\xBF\xBD byte"}}},
    };
    for (const auto& c : cases) {
        auto got = d::parse_event_line(c.bytes);
        // NaN equals nothing, itself included, so this case cannot go through the comparison
        // below; its nullopt in the table is not looked at.
        if (c.bytes.find("NaN") != std::string::npos) {
            ASSERT_TRUE(got);
            EXPECT_TRUE(std::isnan((*got)["v"].get<double>()));
            EXPECT_EQ((*got)["w"].get<double>(), -std::numeric_limits<double>::infinity());
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.bytes;
    }
    EXPECT_THROW(d::parse_event_line("Loading weights...\n"), tsy::json::DecodeError);
    EXPECT_THROW(d::parse_event_line("{\"type\": \n"), tsy::json::DecodeError);
    // JSON that is no object cannot be an event.
    EXPECT_THROW(d::parse_event_line("[1, 2]\n"), tsy::json::DecodeError);
    EXPECT_THROW(d::parse_event_line("\"text\"\n"), tsy::json::DecodeError);
}

// The number of replacement characters matters: a sequence cut short gives one for all its bytes
// (F0 9F 98 before "A"), while bytes that can never start or continue a valid form give one each
// (ED A0 80 gives three).
TEST(EventLine, MalformedUtf8BecomesReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xFF", R},
        {"a\xE2\x82", "a" + R},            // cut short at the end
        {"\xF0\x9F\x98" "A", R + "A"},     // cut short before a letter: one replacement
        {"\xED\xA0\x80", R + R + R},       // a surrogate is no character
        {"\xC0\xAF", R + R},               // overlong form
        {"\xE2\x9C\x93 ok", "\xE2\x9C\x93 ok"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(d::decode_utf8_replace(in), out);
    // Every trailing CR and LF goes, but spaces at either end stay.
    EXPECT_EQ(d::strip_line_end("  kept  \r\n\r\n"), "  kept  ");
    EXPECT_EQ(d::strip_line_end("\r\n"), "");
}

// A child's terminal control bytes are written out wherever its words go; the rest of its
// text, other languages' letters included, stays as it is.
TEST(EventLine, TerminalControlsAreWrittenOut) {
    struct Case {
        std::string text;
        // Tabs pass either way; this flag decides only whether a line feed stays or becomes \x0a.
        bool keep_line_feeds;
        std::string expected;
    };
    // Controls are judged by character, not by byte: C2 9B is the control U+009B and becomes \x9b,
    // while C2 A0, with the same lead byte, is a plain character and stays.
    const std::vector<Case> cases = {
        {"\x1b[31mred\x07", false, "\\x1b[31mred\\x07"},
        {"a\tb\x7f", false, "a\tb\\x7f"},
        {"one\ntwo\r", false, "one\\x0atwo\\x0d"},
        {"one\ntwo", true, "one\ntwo"},
        {"\xc2\x9b" "2J \xc2\xa0\xc3\xa9t\xc3\xa9 \xe6\x97\xa5", false, "\\x9b" "2J \xc2\xa0\xc3\xa9t\xc3\xa9 \xe6\x97\xa5"},
    };
    for (const Case& c : cases) EXPECT_EQ(d::escape_controls(c.text, c.keep_line_feeds), c.expected) << c.text;
    // Message text keeps its line feeds. The literal is split after \x07 because the "d" of "done"
    // would otherwise be read as part of the hex escape.
    EXPECT_EQ(d::message_text(Json{{"message", "\x1b]0;title\x07" "done\nnext"}}), "\\x1b]0;title\\x07" "done\nnext");
}

TEST(Events, ProgressDefaultsAndConversions) {
    auto f = d::progress_fields(Json{{"type", "progress"}});
    EXPECT_EQ(f.current, 0);
    EXPECT_EQ(f.total, 1);
    EXPECT_EQ(f.message, "");
    // Fractions are cut, not rounded (7.9 gives 7), numeric text is parsed, and a number as
    // message becomes its text.
    f = d::progress_fields(Json{{"current", 7.9}, {"total", "12"}, {"message", 5}});
    EXPECT_EQ(f.current, 7);
    EXPECT_EQ(f.total, 12);
    EXPECT_EQ(f.message, "5");
    EXPECT_EQ(d::progress_fields(Json{{"current", true}}).current, 1);
    EXPECT_THROW(d::progress_fields(Json{{"current", "abc"}}), tsy::ValueError);
    // A default stands in only for a missing member; an explicit null is a type error.
    EXPECT_THROW(d::progress_fields(Json{{"total", nullptr}}), tsy::TypeError);
    EXPECT_THROW(d::progress_fields(Json{{"current", Json::array()}}), tsy::TypeError);
}

TEST(Events, DataBecomesAnObject) {
    // Empty or zero values of every kind count as no data, as does the null pointer below.
    const Json empties[] = {nullptr, false, Json::object(), Json::array(), "", 0};
    for (const auto& e : empties) EXPECT_EQ(d::as_dict(&e), Json::object()) << e.dump();
    EXPECT_EQ(d::as_dict(nullptr), Json::object());
    Json obj{{"b", 1}, {"a", 2}};
    // Compared as text so that member order counts: "b" stays ahead of "a".
    EXPECT_EQ(d::as_dict(&obj).dump(), obj.dump());
    // A list of two-item lists is read as key and value pairs.
    Json pairs = Json::array({Json::array({"k", "v"}), Json::array({"n", 3})});
    EXPECT_EQ(d::as_dict(&pairs), (Json{{"k", "v"}, {"n", 3}}));
    // The last one has the shape of a pair, but its key is a number.
    const Json bad[] = {Json::array({1, 2}), 5, "text", true, Json::array({Json::array({1, 2})})};
    for (const auto& b : bad) EXPECT_ANY_THROW(d::as_dict(&b)) << b.dump();
}

// Unlike progress members, unreadable heartbeat values never throw here: idle time falls back to
// 0.0 and GPU use to nullopt, which keeps "not known" apart from a real 0.
TEST(Events, HeartbeatMembers) {
    const std::pair<Json, double> idle[] = {
        {Json::object(), 0.0},           {Json{{"idle_sec", nullptr}}, 0.0}, {Json{{"idle_sec", 0}}, 0.0},
        {Json{{"idle_sec", false}}, 0.0}, {Json{{"idle_sec", "abc"}}, 0.0},  {Json{{"idle_sec", "2.5"}}, 2.5},
        {Json{{"idle_sec", 3}}, 3.0},     {Json{{"idle_sec", Json::array({1})}}, 0.0},
    };
    for (const auto& [ev, expected] : idle) EXPECT_DOUBLE_EQ(d::heartbeat_idle(ev), expected) << ev.dump();
    EXPECT_EQ(d::heartbeat_gpu(Json::object()), std::nullopt);
    EXPECT_EQ(d::heartbeat_gpu(Json{{"gpu_util_pct", nullptr}}), std::nullopt);
    EXPECT_EQ(d::heartbeat_gpu(Json{{"gpu_util_pct", "busy"}}), std::nullopt);
    EXPECT_EQ(d::heartbeat_gpu(Json{{"gpu_util_pct", 12}}), 12.0);
    EXPECT_EQ(d::heartbeat_gpu(Json{{"gpu_util_pct", "0.5"}}), 0.5);
}

TEST(Events, TypeAndIdAreReadAsText) {
    EXPECT_EQ(d::event_type(Json{{"type", "stage"}}), "stage");
    EXPECT_EQ(d::event_type(Json{{"type", 3}}), "");
    EXPECT_EQ(d::event_type(Json::object()), "");
    EXPECT_EQ(d::event_id(Json{{"id", "abc"}}), "abc");
    // A numeric id is turned into text, whereas a numeric type above counts as no type.
    EXPECT_EQ(d::event_id(Json{{"id", 12}}), "12");
    EXPECT_EQ(d::event_id(Json::object()), std::nullopt);
}

TEST(Messages, Formats) {
    EXPECT_EQ(d::stall_message("ltx2env", "no progress", 601.4),
              std::string(tsy::STALL_MARKER) +
                  " ltx2env server stalled (no progress for 601s). Server was restarted; retry the job.");
    EXPECT_EQ(d::timeout_message("matting_server[mattingenv]", "load", 600.0),
              "matting_server[mattingenv] timeout on 'load' (600s without progress). Server was restarted; retry "
              "the job.");
    // The suffix brings its own leading space and is empty without an exit code, so it can be
    // appended as it is.
    EXPECT_EQ(d::exit_suffix_text(-9), " (exit=-9)");
    EXPECT_EQ(d::exit_suffix_text(3), " (exit=3)");
    EXPECT_EQ(d::exit_suffix_text(std::nullopt), "");
    // Startup limits keep their fraction (60.0s, 0.25s), while the stall and timeout texts above
    // show whole seconds.
    EXPECT_EQ(d::startup_timeout_message("s[e]", 60.0, ""), "s[e] did not signal ready in 60.0s");
    EXPECT_EQ(d::startup_timeout_message("s[e]", 0.25, " hint"), "s[e] did not signal ready in 0.25s hint");
    EXPECT_EQ(hl::Hostlink::DEFAULT_TIMEOUT, 600.0);
}

}  // namespace protocol_test
