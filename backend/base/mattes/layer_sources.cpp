/*
 * Turns a layer record's `source` value into an optional string and tests that string against the
 * known kinds, without keeping any state.
 */
#include "backend/base/mattes/layer_sources.h"

#include "backend/base/core/values.h"

namespace tsy::layer_sources {
namespace {
// A null source fails the first operand, so the optional is not dereferenced when empty.
bool is(const Source& source, std::string_view kind) { return source && *source == kind; }
}  // namespace

bool is_sam_source(const Source& source) { return is(source, SAM); }
bool is_external_source(const Source& source) { return is(source, EXTERNAL); }
bool is_merged_source(const Source& source) { return is(source, MERGED); }
bool is_soft_source(const Source& source) { return is_external_source(source) || is_merged_source(source); }
// Unknown text passes too; null and the empty string fail.
bool binds_own_mask_dir(const Source& source) { return source && !source->empty(); }

Source source_in(const Json& record) {
    if (!record.is_object()) return std::string(DEFAULT_SOURCE);
    auto it = record.find("source");
    if (it == record.end()) return std::string(DEFAULT_SOURCE);
    if (it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return values::str(*it);
}

}  // namespace tsy::layer_sources
