/*
 * Checks two escapers that make text fit to print: one for plain text and one for a finished JSON
 * document. Each case runs the same input through both, the JSON one after dumps has quoted it.
 * The JSON result is then parsed again, which proves that escaping loses nothing there.
 */
#include "backend/base/core/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/base/core/json.h"

namespace escape_test {

using tsy::values::escape_controls;
using tsy::values::escape_controls_in_json;

// Every character a terminal or a log reader acts on, written as a character or as a stray
// byte, is written out; letters of other languages, punctuation and the UTF-8 characters
// whose bytes include 0x80-0x9F stay as they are.
TEST(Escape, EveryControlAndDirectionCharacterIsWrittenOut) {
    // The text is a std::string of raw bytes, since several cases are deliberately not valid
    // UTF-8.
    struct Case {
        const char* what;
        std::string text;
        std::string shown;       // escape_controls
        std::string json_shown;  // escape_controls_in_json of the text's JSON form, unquoted
    };
    const std::vector<Case> cases = {
        {"ESC and BEL", "\x1b]0;t\x07", "\\x1b]0;t\\x07", "\\u001b]0;t\\u0007"},
        {"line feed, carriage return, DEL", "a\nb\r\x7f", "a\\x0ab\\x0d\\x7f", "a\\nb\\r\\u007f"},
        {"tab stays", "a\tb", "a\tb", "a\\tb"},
        {"C1 CSI, OSC, ST as characters", "\xc2\x9b" "2J \xc2\x9d" "0;t\xc2\x9c", "\\x9b2J \\x9d0;t\\x9c",
         "\\u009b2J \\u009d0;t\\u009c"},
        {"first and last C1", "\xc2\x80\xc2\x9f", "\\x80\\x9f", "\\u0080\\u009f"},
        {"stray 8-bit CSI", "a\x9b" "31mb", "a\\x9b31mb", "a\\udc9b31mb"},
        {"stray bytes at both ends of C1", "\x80\x9f", "\\x80\\x9f", "\\udc80\\udc9f"},
        {"stray continuation after a cut-short lead", "\xe2\x80" "x", "\xe2\\x80x", "\\udce2\\udc80x"},
        {"overlong CSI", "\xc1\x9b", "\xc1\\x9b", "\\udcc1\\udc9b"},
        {"a stray byte beyond C1 stays", "\xa0\xff", "\xa0\xff", "\\udca0\\udcff"},
        {"right-to-left override", "gnp.\xe2\x80\xae" "exe", "gnp.\\u202eexe", "gnp.\\u202eexe"},
        {"every embedding and override", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"every isolate", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069",
         "\\u2066\\u2067\\u2068\\u2069"},
        {"the marks and the zero-width characters", "a\xd8\x9c\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f"
         "\xe2\x81\xa0\xef\xbb\xbf" "b",
         "a\\u061c\\u200b\\u200c\\u200d\\u200e\\u200f\\u2060\\ufeffb",
         "a\\u061c\\u200b\\u200c\\u200d\\u200e\\u200f\\u2060\\ufeffb"},
        {"the line separator", "one\xe2\x80\xa8two", "one\\u2028two", "one\\u2028two"},
        {"the paragraph separator", "one\xe2\x80\xa9two", "one\\u2029two", "one\\u2029two"},
        {"the invisible operators and the deprecated shaping controls",
         "\xe2\x81\xa1\xe2\x81\xa4\xe2\x81\xaa\xe2\x81\xaf", "\\u2061\\u2064\\u206a\\u206f",
         "\\u2061\\u2064\\u206a\\u206f"},
        {"the soft hyphen, a number sign, the vowel separator, the annotation characters",
         "a\xc2\xad" "b\xd8\x80\xe1\xa0\x8e\xef\xbf\xb9\xef\xbf\xbb", "a\\u00adb\\u0600\\u180e\\ufff9\\ufffb",
         "a\\u00adb\\u0600\\u180e\\ufff9\\ufffb"},
        {"tag characters beyond the basic plane", "x\xf3\xa0\x80\x81\xf3\xa0\x81\x81\xf3\xa0\x81\xbf",
         "x\\U000e0001\\U000e0041\\U000e007f", "x\\udb40\\udc01\\udb40\\udc41\\udb40\\udc7f"},
        {"neighbours of the characters written out stay",
         "\xc2\xac\xc2\xae\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xef\xbf\xbc\xf3\xa0\x82\x80",
         "\xc2\xac\xc2\xae\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xef\xbf\xbc\xf3\xa0\x82\x80",
         "\xc2\xac\xc2\xae\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xef\xbf\xbc\xf3\xa0\x82\x80"},
        {"letters with 0x80-0x9F in their bytes stay", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xe2\x80\x94 \xc2\xa0",
         "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xe2\x80\x94 \xc2\xa0", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xe2\x80\x94 \xc2\xa0"},
        {"beyond the basic plane", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        // Many inputs are invisible when printed, so a failure is reported under the case's
        // description.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape_controls(c.text), c.shown);
        // With ensure_ascii off, dumps leaves valid characters beyond ASCII as they are, so it is
        // the second step that has to write out the direction marks and the like.
        const std::string dumped = tsy::json::dumps(tsy::Json(c.text), {.ensure_ascii = false});
        const std::string json_shown = escape_controls_in_json(dumped);
        // The quotes come from dumps, because the value is a bare JSON string; the table leaves
        // them out.
        EXPECT_EQ(json_shown, "\"" + c.json_shown + "\"");
        // The printed document reads back as the name it was made from.
        EXPECT_EQ(tsy::json::loads(json_shown).get<std::string>(), c.text);
    }
    // The second argument keeps line feeds for text of several lines; by default they are written
    // as \x0a, as in the table.
    EXPECT_EQ(escape_controls("one\ntwo", true), "one\ntwo");
    // Inside a JSON string a line feed is already \n, so a raw one can only be layout between
    // tokens.
    EXPECT_EQ(escape_controls_in_json("{\n  \"a\": 1\n}"), "{\n  \"a\": 1\n}") << "the document's own lines stay";
}

}  // namespace escape_test
