/*
 * Maps dotted module names to files below a process-wide list of folders and remembers where each
 * was found. The list and the memory are separate: import_module asks the memory first, and
 * changing the list leaves it as it is, so a module already found keeps its file until
 * forget_modules runs. write_repository lays down the files that such a lookup then finds.
 */
#include "engines/erase_cpu/repository.h"

#include <algorithm>
#include <map>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"

namespace tsy::erase_cpu {
namespace {

// Built on first call, so it exists however early in the program's start it is used.
std::vector<fs::path>& entries() {
    static std::vector<fs::path> list;
    return list;
}

// std::less<> lets find take a string_view without building a string for it.
std::map<std::string, fs::path, std::less<>>& found() {
    static std::map<std::string, fs::path, std::less<>> cache;
    return cache;
}

// "a.b.c" gives "a/b/c.module": each part but the last becomes a folder. Empty parts ("a..b", a
// trailing dot), ".." and parts with a slash are refused, which keeps the result relative and
// below the search entry it is joined to.
fs::path relative_file(std::string_view dotted) {
    fs::path rel;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = dotted.find('.', start);
        const std::string part(dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
        if (part.empty() || part == ".." || part.find('/') != std::string::npos)
            throw ModuleNotFoundError("No module named '" + std::string(dotted) + "'");
        if (dot == std::string_view::npos) {
            rel /= part + std::string(MODULE_SUFFIX);
            return rel;
        }
        rel /= part;
        start = dot + 1;
    }
}

}  // namespace

std::vector<std::string> repository_files() {
    // The prediction script sits under inference/cogvideox_fun, as the server's search
    // list expects; the package modules sit at the root.
    return {"config/quadmask_cogvideox.module",
            "inference/cogvideox_fun/predict_v2v.module",
            "videox_fun/utils/utils.module",
            "videox_fun/utils/fp8_optimization.module",
            "videox_fun/models.module",
            "videox_fun/pipeline.module"};
}

void write_repository(const fs::path& root) {
    for (const std::string& rel : repository_files()) {
        const fs::path file = root / rel;
        tsy::durable::make_folders(file.parent_path());
        atomic_io::write_text(file, "cpu engine stand-in module; its code is built into the erase_cpu library\n");
    }
    atomic_io::write_text(root / "README.txt",
                          "Stand-in for the object-removal model repository, written by "
                          "tessaly-setup-models for the cpu engine.\n");
}

std::vector<fs::path> search_path() { return entries(); }

void set_search_path(std::vector<fs::path> list) { entries() = std::move(list); }

// An entry already listed keeps its place and is not moved to the front. Paths are compared as
// spelled, so "x" and "./x" count as two.
void prepend_search_path(const fs::path& entry) {
    auto& list = entries();
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.insert(list.begin(), entry);
}

fs::path import_module(std::string_view dotted) {
    if (auto it = found().find(dotted); it != found().end()) return it->second;
    const fs::path rel = relative_file(dotted);
    for (const fs::path& entry : entries()) {
        std::error_code ec;
        const fs::path file = entry / rel;
        if (fs::is_regular_file(file, ec)) {
            // Only hits are stored, so a module that was missing is searched for again on the next
            // call.
            found().emplace(std::string(dotted), file);
            return file;
        }
    }
    throw ModuleNotFoundError("No module named '" + std::string(dotted) + "'");
}

// A successful probe also records the module, so a later import gets the file found here.
// Exceptions of other kinds pass through.
bool module_available(std::string_view dotted) {
    try {
        import_module(dotted);
        return true;
    } catch (const ModuleNotFoundError&) {
        return false;
    }
}

void forget_modules() { found().clear(); }

}  // namespace tsy::erase_cpu
