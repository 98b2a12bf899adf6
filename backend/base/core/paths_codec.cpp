#include "backend/base/core/paths_codec.h"

#include "backend/base/core/json.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::paths_codec {
namespace {

Json read_with_codec(std::string_view text) { return json::loads(text); }

// Runs when the library is loaded, before any settings file can be read through it.
const bool registered = [] {
    register_reader();
    return true;
}();

}  // namespace

void register_reader() { tsy_paths::set_json_reader(&read_with_codec); }

}  // namespace tsy::paths_codec
