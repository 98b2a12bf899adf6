#include "backend/base/jobs/progress_texts.h"

#include "backend/base/core/tsy_text.h"

namespace tsy::progress_texts {

std::string shown(std::string_view text) { return tsy_text::tr(text, "model loading status"); }

}  // namespace tsy::progress_texts
