#pragma once
// The bounds a JSON document keeps to be read back: how deep its values may nest, how a
// written document keeps its size in step with its one-line form, and the size bound of
// a state file (json_state), which a write is judged by before it replaces a file:
// - a document whose indented form would be larger than a reader takes (256 MiB) is
//   written on one line;
// - a document larger than that in one line, or nested deeper than MAX_DEPTH, raises
//   ValueError naming the file, and the file on disk stays as it was.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "backend/base/core/json.h"
#include "backend/base/core/json_state.h"

namespace tsy::json {

// The deepest nest of arrays and objects loads reads; one deeper is refused. Copying,
// comparing and printing a value recurse once per level (the JSON library's copy and
// comparison do), so this bound is what keeps any value read from a file or a peer
// within the stack of any thread in any build: at this depth a copy and a comparison
// take about 75 KiB of stack in an optimised build and about 650 KiB with
// AddressSanitizer. A record of this system nests a handful of levels.
inline constexpr std::size_t MAX_DEPTH = 512;
// With an indent, containers this many levels deep and deeper keep their members on one
// line, so that a written document stays within a fixed multiple of its one-line form
// however deep its values nest.
inline constexpr int INDENTED_LEVELS = 32;

// How deep arrays and objects nest in value: 0 for a scalar, 1 for a flat array or object.
std::size_t nesting_depth(const Json& value);

}  // namespace tsy::json

namespace tsy::json_state::detail {

// write and read as they are, under another size bound than the one every state file
// has, so that the bound's road is tried on small documents.
void write_within(const std::filesystem::path& path, const Json& data, const WriteOptions& options,
                  std::uintmax_t max_bytes);
std::optional<Json> read_within(const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace tsy::json_state::detail
