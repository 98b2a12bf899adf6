#include "backend/base/jobs/run_settings.h"

#include <algorithm>
#include <functional>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_state.h"

namespace tsy::run_settings {

namespace fs = std::filesystem;

namespace {

std::optional<Json> engine_entry(const fs::path& result_dir, const std::string& engine, const char* key) {
    const auto doc = json_state::read(record_path(result_dir));
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find(engine);
    if (it == doc->end() || !it->is_object()) return std::nullopt;
    auto entry = it->find(key);
    if (entry == it->end() || entry->is_null()) return std::nullopt;
    return *entry;
}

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
        Json& entry = doc[engine];
        if (!entry.is_object()) entry = Json::object();
        change(entry);
    });
}

}  // namespace

fs::path record_path(const fs::path& result_dir) {
    fs::path folder = result_dir;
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
    change_engine(result_dir, engine, [&](Json& entry) { entry["progress"] = record; });
}

std::optional<Json> sources(const fs::path& result_dir, const std::string& engine) {
    return engine_entry(result_dir, engine, "sources");
}

std::optional<Json> results(const fs::path& result_dir, const std::string& engine) {
    return engine_entry(result_dir, engine, "results");
}

void write_sources(const fs::path& result_dir, const std::string& engine, const Json& made_from, const Json& made) {
    if (!made_from.is_object() || made_from.empty()) return;
    change_engine(result_dir, engine, [&](Json& entry) {
        Json& recorded = entry["sources"];
        if (!recorded.is_object()) recorded = Json::object();
        for (auto folder = made_from.begin(); folder != made_from.end(); ++folder) {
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
    change_engine(result_dir, engine, [&](Json& entry) {
        entry["options"] = options;
        entry.erase("progress");
    });
}

}  // namespace tsy::run_settings
