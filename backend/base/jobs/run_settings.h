#pragma once
// The settings a matting run recorded for one layer's results, kept beside the result
// folder: per engine, the options of the last run that completed, and the progress record
// of a run under way (its options, the disk numbers it set out to compute and those it
// finished). A continue run reads them to know which frames an unfinished or changed
// recipe leaves to do.
//
// The record of folder F is the file "<F's name>.run_settings.json" in F's parent folder,
// {"<engine>": {"options": {...}, "progress": {"options": ..., "frames": [...],
// "done": [...]}, "sources": {"<source folder>": {"<disk>": "<identity>"}},
// "results": {"<disk>": "<identity>"}}}; it is changed only under json_state::edit's lock.
// "results" holds the content identity of each result frame as it was when its sources
// were recorded: what "sources" says of a frame holds only while the frame is still that one
// (a release that knew no "results" rewrites frames and leaves the record as it was).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::run_settings {

// Where the record of `result_dir` lies.
std::filesystem::path record_path(const std::filesystem::path& result_dir);

// The options of the last completed run of `engine` on `result_dir`, or none.
// UnreadableJSON naming the file when the record cannot be read.
std::optional<Json> read(const std::filesystem::path& result_dir, const std::string& engine);

// The progress record of the run of `engine` under way: {"options", "frames", "done"},
// or none when no run left one (an empty record stays empty).
std::optional<Json> progress(const std::filesystem::path& result_dir, const std::string& engine);

// Records the progress of the run under way: its options, the disk numbers it finished
// and those it set out to compute (each list sorted, each number once).
void write_progress(const std::filesystem::path& result_dir, const std::string& engine, const Json& options,
                    const std::vector<std::int64_t>& done, const std::vector<std::int64_t>& frames);

// What the engine's result frames were made from: source folder (as text) to disk number
// (as text) to the content identity of the source frame; none when nothing was recorded.
std::optional<Json> sources(const std::filesystem::path& result_dir, const std::string& engine);

// The identity of each result frame (disk number as text) when its sources were recorded;
// none when nothing was recorded.
std::optional<Json> results(const std::filesystem::path& result_dir, const std::string& engine);

// Merges `made_from` (the form `sources` answers) and `made` (the identities of the result
// frames it describes, the form `results` answers) into the engine's record: each frame's
// identity replaces the one recorded before it.
void write_sources(const std::filesystem::path& result_dir, const std::string& engine, const Json& made_from,
                   const Json& made = Json());

// Records a completed run: its options become the engine's recorded recipe and its
// progress record goes.
void write(const std::filesystem::path& result_dir, const std::string& engine, const Json& options);

}  // namespace tsy::run_settings
