#pragma once
// The safetensors file format, read and written without a tensor library: an 8-byte
// little-endian header length, a JSON header naming each tensor's element type, shape and
// byte range, then the raw data. The header can be read alone, so a weight file's names
// and shapes are known without reading its data.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::erase_cpu {

// The most bytes a model folder's JSON configuration may hold.
inline constexpr std::uint64_t MAX_CONFIG_BYTES = 4ull * 1024 * 1024;

// Opens a file of a model folder for reading. It must be, after its links, a regular file
// of at most `max_bytes`: a folder, a FIFO, a device or an oversized file is refused with a
// ValueError naming the file and what it is, without ever waiting on it (it is opened
// without blocking, and judged on what was opened). A file that cannot be opened is a
// std::filesystem::filesystem_error. `what` names the file's role in the messages.
std::ifstream open_model_file(const std::filesystem::path& file, std::uint64_t max_bytes, std::string_view what);

// A model folder's JSON configuration, opened as open_model_file does with MAX_CONFIG_BYTES.
// An empty or damaged file is a ValueError naming it.
Json read_model_json(const std::filesystem::path& file, std::string_view what);

}  // namespace tsy::erase_cpu

namespace tsy::erase_cpu::safetensors {

// One stored tensor. `dtype` is the format's spelling ("F32", "BF16", "F16", "U8",
// "F8_E4M3"); `data` holds the little-endian bytes in row-major order.
struct Entry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string data;
};

struct HeaderEntry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Bytes per element of a format type; ValueError for a type this reader does not know.
std::size_t dtype_size(const std::string& dtype);

// Names and shapes from the header alone. ValueError naming the file for a damaged header;
// std::filesystem::filesystem_error when it cannot be opened.
std::map<std::string, HeaderEntry> read_header(const std::filesystem::path& file);

// The whole file.
std::map<std::string, Entry> load_file(const std::filesystem::path& file);

// Writes the tensors (in name order, as the format's writers do) to a temporary name in
// the target's folder and renames it into place.
void save_file(const std::map<std::string, Entry>& tensors, const std::filesystem::path& file);

// F32 entry from floats.
Entry f32(std::vector<std::int64_t> shape, const std::vector<float>& values);

}  // namespace tsy::erase_cpu::safetensors
