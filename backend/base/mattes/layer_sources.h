#pragma once
// What kind of producer stands behind a layer, read from the layer record's `source`:
// "sam" for layers whose masks the segmenter makes, "external" for masks bound from
// elsewhere, "merged" for the union of other layers. A stored record may hold another
// text, or null; every test below answers false for those, except binds_own_mask_dir.
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::layer_sources {

inline constexpr std::string_view SAM = "sam";
inline constexpr std::string_view EXTERNAL = "external";
inline constexpr std::string_view MERGED = "merged";

// The source of a record that names none.
inline constexpr std::string_view DEFAULT_SOURCE = SAM;

using Source = std::optional<std::string>;

bool is_sam_source(const Source& source);
bool is_external_source(const Source& source);
bool is_merged_source(const Source& source);
// External and merged layers: the layer's bound data is its artefact by the way it was made.
bool is_soft_source(const Source& source);
// Whether a bound hard-mask folder is part of the layer's stored record. Every layer with a
// source may be bound to a mask folder (a merge binds its union, a farm result binds the
// masks it made for a segmenter layer); only a record without a source binds none.
bool binds_own_mask_dir(const Source& source);

// The source that a stored layer map names: its "source" value (a string as it is, null
// as none, another value as its printed text), or DEFAULT_SOURCE when the key is missing
// or `record` is no object.
Source source_in(const Json& record);

}  // namespace tsy::layer_sources
