#pragma once
// What the generation pages keep per project: the tool used last and each tool's drawer
// state, under "generation_state" in the project file; each tool's pending jobs in
// "generation_queue.json" beside it. Reads never fail on a missing or unreadable file;
// every change is one locked edit of one file. Tool names are trimmed and lower-cased;
// a name that is not one of the four tools is ignored (setters change nothing, getters
// give nothing).
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::project {

// A copy of the "generation_state" block, or an empty object.
Json read_generation_state(const std::filesystem::path& project_root);

std::optional<std::string> get_last_active_tool(const std::filesystem::path& project_root);
void set_last_active_tool(const std::filesystem::path& project_root, std::string_view tool);

// A copy of the tool's stored drawer state (an object), or none.
std::optional<Json> get_generation_drawer_state(const std::filesystem::path& project_root, std::string_view tool);

struct DrawerStateOptions {
    bool mark_active = false;
};
// Stores a copy of drawer_state (an object; TypeError otherwise) for the tool.
void set_generation_drawer_state(const std::filesystem::path& project_root, std::string_view tool,
                                 const Json& drawer_state, const DrawerStateOptions& options = {});

// Each of the four tools with its list of pending-job records.
std::map<std::string, std::vector<Json>> read_generation_queue(const std::filesystem::path& project_root);
std::vector<Json> get_generation_queue(const std::filesystem::path& project_root, std::string_view tool);
// Replaces the tool's list; the file afterwards holds exactly the four tools.
void set_generation_queue(const std::filesystem::path& project_root, std::string_view tool,
                          const std::vector<Json>& jobs);

namespace detail {

inline constexpr std::string_view GENERATION_STATE_KEY = "generation_state";
inline constexpr std::string_view GENERATION_QUEUE_FILE = "generation_queue.json";
inline constexpr int GENERATION_STATE_VERSION = 1;
extern const std::set<std::string> GENERATION_TOOLS;

// The tool name trimmed and lower-cased when it is one of the four tools.
std::optional<std::string> normalise_tool(std::string_view tool);

// One locked edit of the project file in which mutate changes a copy of the block that
// then replaces it.
void _update_generation_state(const std::filesystem::path& project_root, const std::function<void(Json&)>& mutate);

// Each of the four tools with the array found for it, else an empty list.
std::map<std::string, std::vector<Json>> _queue_shape(const Json* data);

}  // namespace detail

}  // namespace tsy::project
