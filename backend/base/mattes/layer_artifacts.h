#pragma once
// Durable identities of a layer's artefacts. Every layer record (and every tracked
// instance) carries a uid that does not change when its integer id is reused, and every
// output folder that an engine fills for a layer can be stamped with that uid, so that a
// folder left behind by another layer under the same id is never taken for this layer's.
//
// A uid is 32 lowercase hexadecimal digits when minted here. Stored uids are kept as they
// are when they look like an identity (letters, digits, "-" and "_", at most 64
// characters, surrounding white space removed), so that files written by other tools keep
// their identity; anything else is replaced by a fresh uid. A uid that normalize_layer_uid
// returned comes back unchanged from it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::layer_artifacts {

// A fresh uid; a new one on every call.
std::string new_layer_uid();

// The uid to store for a stored value: null, a non-string, an empty or malformed text
// give a fresh uid; an integer counts as its decimal text.
std::string normalize_layer_uid(const Json& value);

// What an artefact stamp names: the layer's id and its durable uid.
struct ArtifactOwner {
    std::int64_t object_id = 0;
    std::string artifact_uid{};
};

// The identity of one engine's output for a layer ("<engine>:<uid>").
std::string model_artifact_uid(std::string_view artifact_uid, std::string_view engine);

// The stamp file inside an artefact folder.
std::filesystem::path identity_file(const std::filesystem::path& folder);
// The folder's identity stamp as a JSON object; an empty object when there is none or it
// cannot be read as one. Read through the bounded reader: a FIFO or a device planted
// there is refused at once, never waited on or read without end.
Json read_identity_stamp(const std::filesystem::path& folder);

// Stamps `folder` (which must exist) as holding `owner`'s output of `engine`; the stamp
// is replaced atomically. Throws std::filesystem::filesystem_error naming the file.
void stamp_artifact_identity(const std::filesystem::path& folder, const ArtifactOwner& owner,
                             std::string_view engine);

// Makes `folder` (with its parents) ready to take `owner`'s output of `engine` and stamps
// it as that output, unless it carries that stamp already; nothing in it is removed. The
// folder. Throws std::filesystem::filesystem_error naming the folder or the stamp.
std::filesystem::path prepare_layer_artifact_dir(const std::filesystem::path& folder, const ArtifactOwner& owner,
                                                 std::string_view engine);

// True when `folder` carries a stamp for `owner`'s uid and `engine`. A missing or
// unreadable stamp gives false; it never throws.
bool artifact_identity_matches(const std::filesystem::path& folder, const ArtifactOwner& owner,
                               std::string_view engine);

}  // namespace tsy::layer_artifacts
