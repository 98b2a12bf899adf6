#include "backend/base/jobs/progress_texts.h"

#include "backend/base/core/tsy_text.h"

namespace tsy::progress_texts {

std::string shown(std::string_view text) { return tsy_text::tr(text, "model loading status"); }

std::string warming_up_for(std::string_view engine) {
    return tsy_text::tr("Warming up {engine}...", "model loading status", Json{{"engine", std::string(engine)}});
}

std::string engine_at_work(std::string_view engine) {
    return tsy_text::tr("Matting with {engine}...", "matting status", Json{{"engine", std::string(engine)}});
}

}  // namespace tsy::progress_texts
