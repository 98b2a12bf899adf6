// Message builders of errors.h that go through tr; kept apart from errors.cpp, which
// programs without the text module (the stand-in servers of the tests) compile alone.
#include "backend/base/core/errors.h"
#include "backend/base/core/tsy_text.h"

namespace tsy {

std::string pins_changed_nothing_message() {
    return tsy_text::tr(
        "The pins changed nothing: each plus pin already lies inside the mask and each minus pin outside it. "
        "Place a pin on the part to add or remove.",
        "notice after a pin edit of a mask");
}

}  // namespace tsy
