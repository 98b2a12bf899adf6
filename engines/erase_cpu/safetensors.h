#pragma once
// The safetensors file format, read and written without a tensor library: an 8-byte
// little-endian header length, a JSON header naming each tensor's element type, shape and
// byte range, then the raw data. The header can be read alone, so a weight file's names
// and shapes are known without reading its data.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
