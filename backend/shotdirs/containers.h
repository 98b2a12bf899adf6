#pragma once
// The container table: every folder under a clip root that a deletion may have to
// reason about, with its ownership class and, for keyed folders, how its children are
// named. The deleter walks this table instead of naming folders of its own; classify
// tells which declared folder a clip-relative path belongs to (the deepest one wins).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/clip/container_record.h"

namespace tsy::shotdirs {

// The row record, its ownership classes and child kinds are the base's, so the deleter can
// judge a folder against a row.
using container_record::Container;
using container_record::LAYER_KEYED;
using container_record::RUN_KEYED;
using container_record::CLIP_TRANSIENT;
using container_record::SOURCE_CLASS;
using container_record::DELIVERY;
using container_record::QUARANTINE;
using container_record::TRASH_CLASS;
using container_record::OUT_OF_SCOPE;
using container_record::CHILD_DIR;
using container_record::CHILD_FILE;
using container_record::CHILD_RUN;

using ContainerList = std::vector<Container>;

// The whole table in order. The same list is handed out until the registry's engine
// ids or folders (or the cleanup kinds) change; callers must not change it.
std::shared_ptr<const ContainerList> containers();

// The declared container that a clip-relative path lies in, or none; ties of depth go
// to the earlier row. Backslashes count as "/", leading and trailing "/" are dropped.
// A path with a ".." part or a NUL, a drive-letter form ("C:/...") or a network form
// ("//server/...") raises ValueError instead of being judged by the folder it seems to
// start in. Pass a std::filesystem::path as its generic_string().
std::optional<Container> classify(std::string_view rel);

namespace detail {
// The cache key: (engine id, engine folder) pairs, then (kind id, kind folder) pairs.
std::vector<std::pair<std::string, std::string>> container_key();
}  // namespace detail

}  // namespace tsy::shotdirs
