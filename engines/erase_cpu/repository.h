#pragma once
// The object-removal model repository as this engine stands it in. The repository's
// modules count as importable only while the folder given to the server holds their
// stand-in files: a module "a.b.c" is the file "a/b/c.module" below one of the folders
// of the process-wide search list, tried in the list's order. A missing one fails like a
// failed import, so a server pointed at the wrong folder fails where it would have with
// the real code.
//
// Everything here runs on the server's one request thread; nothing is locked.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/errors.h"

namespace tsy::erase_cpu {

namespace fs = std::filesystem;

TSY_DECLARE_ERROR(ModuleNotFoundError, Error)

// Module names the engine's operations live in.
inline constexpr std::string_view MODULE_CONFIG = "config.quadmask_cogvideox";
inline constexpr std::string_view MODULE_PREDICT = "predict_v2v";
inline constexpr std::string_view MODULE_PREDICT_FULL = "inference.cogvideox_fun.predict_v2v";
inline constexpr std::string_view MODULE_UTILS = "videox_fun.utils.utils";
inline constexpr std::string_view MODULE_MODELS = "videox_fun.models";
inline constexpr std::string_view MODULE_FP8 = "videox_fun.utils.fp8_optimization";
inline constexpr std::string_view MODULE_PIPELINE = "videox_fun.pipeline";

// The extension of a module's stand-in file.
inline constexpr std::string_view MODULE_SUFFIX = ".module";

// Every stand-in file a complete repository holds, relative to its root.
std::vector<std::string> repository_files();

// Writes a complete stand-in repository into `root`.
void write_repository(const fs::path& root);

// The process-wide search list, first entry searched first.
std::vector<fs::path> search_path();
void set_search_path(std::vector<fs::path> entries);
// Puts `entry` at the front unless it is already on the list.
void prepend_search_path(const fs::path& entry);

// The stand-in file of `dotted` along the search list. A module found once is found again
// at the same file for the rest of the process (a loaded module is reused), unless
// forget_modules ran. ModuleNotFoundError "No module named '<name>'" when absent.
fs::path import_module(std::string_view dotted);
// True when import_module would succeed.
bool module_available(std::string_view dotted);
// Forgets every module found so far (tests, a server re-pointed at another folder).
void forget_modules();

}  // namespace tsy::erase_cpu
