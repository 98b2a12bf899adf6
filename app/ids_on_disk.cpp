#include "app/ids_on_disk.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace tsy::ids_on_disk {

namespace {

// The highest id a name carries after "layer_" or "obj_" at its start or after a "_".
std::optional<std::int64_t> highest_id_in_name(std::string_view name) {
    std::optional<std::int64_t> high;
    for (std::string_view word : {std::string_view("layer_"), std::string_view("obj_")}) {
        for (std::size_t at = name.find(word); at != std::string_view::npos; at = name.find(word, at + 1)) {
            if (at > 0 && name[at - 1] != '_') continue;
            std::size_t end = at + word.size();
            std::int64_t id = 0;
            std::size_t digits = 0;
            while (end < name.size() && name[end] >= '0' && name[end] <= '9' && digits < 18) {
                id = id * 10 + (name[end] - '0');
                ++end;
                ++digits;
            }
            if (digits > 0 && (!high || id > *high)) high = id;
        }
    }
    return high;
}

}  // namespace

std::optional<std::int64_t> highest_id_on_disk(const fs::path& alpha_dir) {
    std::optional<std::int64_t> high;
    std::vector<std::pair<fs::path, int>> todo{{alpha_dir, 0}};
    while (!todo.empty()) {
        const auto [folder, depth] = todo.back();
        todo.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const auto id = highest_id_in_name(name);
            if (id && (!high || *id > *high)) high = id;
            std::error_code tec;
            // A layer's or an instance's own folder holds only its frames; the folders
            // that hold layers (Hard, _raw, prompts and its runs, Soft and its engines)
            // are a few levels deep.
            if (!id && depth < 4 && it->is_directory(tec) && !it->is_symlink(tec))
                todo.emplace_back(it->path(), depth + 1);
        }
    }
    return high;
}

}  // namespace tsy::ids_on_disk
