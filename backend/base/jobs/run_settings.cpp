/*
 * Keeps one JSON document beside a result folder, with an entry per engine. Reads go through
 * engine_entry, which answers none for a member that is absent or of the wrong kind, so callers
 * can use what they get without testing its shape. Writes go through change_engine, which edits
 * the document in place and leaves other engines' entries as they were. A run under way is
 * recorded by write_progress; write closes it by storing the options and dropping the progress,
 * while write_sources merges frame identities and touches neither.
 */
#include "backend/base/jobs/run_settings.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "backend/base/core/durable.h"
#include "backend/base/core/escape.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"

namespace tsy::run_settings {

namespace fs = std::filesystem;

namespace {

// What a member of an engine's record must be; empty when it is that.
std::string out_of_kind(const char* key, const Json& v) {
    // Readers take these numbers as signed 64-bit, so an unsigned value above INT64_MAX, which
    // would wrap there, is refused, as is a fraction such as 2.5.
    auto numbers = [](const Json& list) {
        if (!list.is_array()) return false;
        for (const Json& n : list)
            if (!n.is_number_integer() || (n.is_number_unsigned() && n.get<std::uint64_t>() > INT64_MAX)) return false;
        return true;
    };
    // The members of a progress record may be absent; only one that is present with the wrong kind
    // spoils the record.
    if (!std::string_view(key).compare("progress")) {
        if (!v.is_object()) return "a record of the run under way";
        if (auto it = v.find("options"); it != v.end() && !it->is_object()) return "a record whose \"options\" is a record";
        for (const char* list : {"frames", "done"})
            if (auto it = v.find(list); it != v.end() && !numbers(*it))
                return std::string("a record whose \"") + list + "\" is a list of frame numbers";
        return {};
    }
    return v.is_object() ? std::string() : std::string("a record");
}

// A missing document, engine or member, and a null member, all give none without a warning. Only a
// member of the wrong kind is logged.
std::optional<Json> engine_entry(const fs::path& result_dir, const std::string& engine, const char* key) {
    const fs::path path = record_path(result_dir);
    const auto doc = json_state::read(path);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(engine);
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    auto entry = it->find(key);
    if (entry == it->end() || entry->is_null()) return std::nullopt;
    // The record is what earlier runs left, made again by the next one: a member of
    // another kind (a hand edit, a damaged copy) says nothing, and the runs go on as
    // though it were not there.
    if (const std::string wanted = out_of_kind(key, *entry); !wanted.empty()) {
        std::string shown = json::dumps(*entry);
        if (shown.size() > 60) shown = shown.substr(0, 60) + "...";
        logging::get_logger("backend.run_settings")
            .warning("%s: \"%s.%s\" is %s, not %s; it is taken as none and written again by the next run",
                     path.string(), values::escape_controls(engine), key, values::escape_controls(shown), wanted);
        return std::nullopt;
    }
    return *entry;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: 3, 1, 3 becomes
// 1, 3, 3 and then 1, 3.
Json sorted_numbers(std::vector<std::int64_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    Json out = Json::array();
    for (std::int64_t n : numbers) out.push_back(n);
    return out;
}

void change_engine(const fs::path& result_dir, const std::string& engine, const std::function<void(Json&)>& change) {
    const fs::path path = record_path(result_dir);
    // Made, read, locked and replaced in the folder as the job holds it (below its pins, one
    // name at a time with no link followed): a folder swapped for a link to another shot's
    // never has that shot's record rewritten.
    (void)held_folder::HeldFolder::make(path.parent_path());
    json_state::edit(path, [&](Json& doc) {
        // An engine without an entry gets one here, and an entry that is no object is replaced by
        // an empty one, so `change` can set members without a test.
        Json& entry = doc[engine];
        if (!entry.is_object()) entry = Json::object();
        change(entry);
    });
}

}  // namespace

fs::path record_path(const fs::path& result_dir) {
    fs::path folder = result_dir;
    // A path with a closing slash has no file name: "shots/a/" is first cut to "shots/a", so both
    // spellings lead to "shots/a.run_settings.json".
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path() / (folder.filename().string() + ".run_settings.json");
}

std::optional<Json> read(const fs::path& result_dir, const std::string& engine) {
    return engine_entry(result_dir, engine, "options");
}

std::optional<Json> progress(const fs::path& result_dir, const std::string& engine) {
    return engine_entry(result_dir, engine, "progress");
}

void write_progress(const fs::path& result_dir, const std::string& engine, const Json& options,
                    const std::vector<std::int64_t>& done, const std::vector<std::int64_t>& frames) {
    Json record = Json::object();
    record["options"] = options;
    record["frames"] = sorted_numbers(frames);
    record["done"] = sorted_numbers(done);
    // The progress record is replaced, not merged, so each call must pass all the frames finished
    // so far and not just the new ones.
    change_engine(result_dir, engine, [&](Json& entry) { entry["progress"] = record; });
}

std::optional<Json> sources(const fs::path& result_dir, const std::string& engine) {
    return engine_entry(result_dir, engine, "sources");
}

std::optional<Json> results(const fs::path& result_dir, const std::string& engine) {
    return engine_entry(result_dir, engine, "results");
}

void write_sources(const fs::path& result_dir, const std::string& engine, const Json& made_from, const Json& made) {
    // With no sources to record, `made` is left out too: result identities are stored only
    // together with the sources they vouch for.
    if (!made_from.is_object() || made_from.empty()) return;
    change_engine(result_dir, engine, [&](Json& entry) {
        Json& recorded = entry["sources"];
        if (!recorded.is_object()) recorded = Json::object();
        for (auto folder = made_from.begin(); folder != made_from.end(); ++folder) {
            // The merge is per frame: {"1": "a", "2": "b"} recorded and {"2": "c"} given leave
            // {"1": "a", "2": "c"}. A run over a few frames thus keeps what is known of the
            // others.
            Json& frames = recorded[folder.key()];
            if (!frames.is_object()) frames = Json::object();
            for (auto frame = folder.value().begin(); frame != folder.value().end(); ++frame)
                frames[frame.key()] = frame.value();
        }
        Json& own = entry["results"];
        if (!own.is_object()) own = Json::object();
        if (made.is_object())
            for (auto frame = made.begin(); frame != made.end(); ++frame) own[frame.key()] = frame.value();
    });
}

void write(const fs::path& result_dir, const std::string& engine, const Json& options) {
    // Both changes are made in one edit, so the completed options are not stored beside the
    // progress of the run they close.
    change_engine(result_dir, engine, [&](Json& entry) {
        entry["options"] = options;
        entry.erase("progress");
    });
}

}  // namespace tsy::run_settings
