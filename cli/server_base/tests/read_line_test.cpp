// One request line read as the loop reads it, under the two rule sets the servers of this
// folder use: the default one and the image servers' (blanks over the limit are blank, null
// params are empty). Each case names the line and what each rule set makes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/base/core/json.h"
#include "cli/server_base/image_server.h"
#include "cli/server_base/serve_lines.h"

namespace read_line_test {

using tsy::Json;
using tsy::base_server::LineReading;
using Kind = LineReading::Kind;

// What a reading comes to, as one text: "blank", "event: <message>",
// "refusal <id>: <text>", "request <id> <command> <params>".
std::string shown(const LineReading& r) {
    switch (r.kind) {
        case Kind::blank: return "blank";
        case Kind::event: return "event: " + r.event["message"].get<std::string>();
        case Kind::refusal: return "refusal " + tsy::json::dumps(r.refused_id) + ": " + r.refusal;
        case Kind::request:
            return "request " + tsy::json::dumps(r.request.id) + " " + r.request.command + " " +
                   tsy::json::dumps(r.request.params);
    }
    return "";
}

TEST(ReadLine, EachLineComesToWhatTheLoopAnswers) {
    struct Case {
        std::string line;
        std::string plain;  // the default rules
        std::string image;  // the image servers' rules
    };
    const std::string blanks(80, ' ');
    const std::string long_line = "{\"id\": 1, \"command\": \"ping\", \"params\": {\"x\": \"" + std::string(40, 'a') + "\"}}";
    const std::vector<Case> cases = {
        {R"({"id": 1, "command": "ping"})", "request 1 ping {}", "request 1 ping {}"},
        {R"({"command": "run", "params": {"a": [1]}})", R"(request "" run {"a": [1]})", R"(request "" run {"a": [1]})"},
        {R"( {"id": "x", "command": "load", "params": null} )", R"(refusal "x": params must be an object)",
         R"(request "x" load {})"},
        {R"({"id": 2, "command": 5})", "refusal 2: command must be a string", "refusal 2: command must be a string"},
        {R"({"id": 3, "params": [1]})", "refusal 3: params must be an object", "refusal 3: params must be an object"},
        {"", "blank", "blank"},
        {" \t\r", "blank", "blank"},
        {"[1, 2]", "event: request must be a JSON object", "event: request must be a JSON object"},
        {"{\"id\": 1", "event: Invalid JSON: ", "event: Invalid JSON: "},
        {blanks, "event: request line exceeds size limit", "blank"},
        {long_line, "event: request line exceeds size limit", "event: request line exceeds size limit"},
    };
    tsy::base_server::ServeHooks plain;
    plain.max_line_bytes = 64;
    tsy::base_server::ServeHooks image = plain;
    tsy::base_server::image_request_rules(image);
    for (const Case& c : cases) {
        for (const auto& [hooks, want] : {std::pair{&plain, &c.plain}, std::pair{&image, &c.image}}) {
            const std::string got = shown(tsy::base_server::read_line(c.line, *hooks));
            // A decode error's own words follow the prefix.
            if (want->ends_with("Invalid JSON: "))
                EXPECT_TRUE(got.starts_with(*want)) << c.line << " -> " << got;
            else
                EXPECT_EQ(got, *want) << c.line;
        }
    }
}

TEST(ReadLine, AServersOwnReaderRefusesNothing) {
    tsy::base_server::ServeHooks hooks;
    hooks.read = [](const Json& request) {
        tsy::base_server::Request parts;
        parts.command = request.value("command", Json("")).dump();
        return parts;
    };
    const LineReading r = tsy::base_server::read_line(R"({"command": 5, "params": "x"})", hooks);
    ASSERT_EQ(r.kind, Kind::request);
    EXPECT_EQ(r.request.command, "5");
}

}  // namespace read_line_test
