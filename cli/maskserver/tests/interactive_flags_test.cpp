// The flags that choose the interactive command's phases, over the kinds of request.
#include <gtest/gtest.h>

#include "cli/maskserver/interactive/interactive_command.h"

namespace interactive_flags_test {

using namespace tsy::maskserver;

TEST(InteractiveFlags, EachKindOfRequest) {
    // The first five fields are the request, with one label for each pin; the last five are the
    // flags expected for it.
    struct Case {
        const char* what;
        bool text;
        Pins points;
        std::vector<double> labels;
        bool box;
        bool minus_only, interactive, text_with_pins, has_any_localiser, box_is_filter;
    };
    const Pins two = {{10, 10}, {20, 20}};
    // Labels lose their fraction before they are judged, so 1.9 counts as a plus and 0.9 as a
    // minus. minus_only holds just when minus pins come alone: a rectangle or a phrase turns it
    // off. interactive is false whenever there is a phrase. A rectangle filters when pins or a
    // phrase stand beside it; by itself it sets interactive but not has_any_localiser.
    const std::vector<Case> cases = {
        {"nothing", false, {}, {}, false, false, false, false, false, false},
        {"two minus pins", false, two, {0, 0}, false, true, true, false, true, false},
        {"a plus and a minus pin", false, two, {1, 0}, false, false, true, false, true, false},
        {"labels 1.9 and 2: 1.9 is a plus pin", false, two, {1.9, 2}, false, false, true, false, true, false},
        {"labels 0.9 and -1: both minus", false, two, {0.9, -1}, false, true, true, false, true, false},
        {"a minus pin and a rectangle", false, {{10, 10}}, {0}, true, false, true, false, true, true},
        {"a rectangle alone", false, {}, {}, true, false, true, false, false, false},
        {"a phrase alone", true, {}, {}, false, false, false, false, true, false},
        {"a phrase and a rectangle", true, {}, {}, true, false, false, false, true, true},
        {"a phrase with minus pins", true, two, {0, 0}, false, false, false, true, true, false},
        {"a phrase with pins and a rectangle", true, two, {1, 1}, true, false, false, true, true, true},
    };
    for (const Case& c : cases) {
        const InteractiveFlags f = interactive_flags(c.text, c.points, c.labels, c.box);
        // Each flag is compared separately, so one wrong case shows every flag that is off.
        EXPECT_EQ(f.minus_only, c.minus_only) << c.what;
        EXPECT_EQ(f.interactive, c.interactive) << c.what;
        EXPECT_EQ(f.text_with_pins, c.text_with_pins) << c.what;
        EXPECT_EQ(f.has_any_localiser, c.has_any_localiser) << c.what;
        EXPECT_EQ(f.box_is_filter, c.box_is_filter) << c.what;
    }
}

}  // namespace interactive_flags_test
