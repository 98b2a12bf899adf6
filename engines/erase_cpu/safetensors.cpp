/*
 * Reads and writes safetensors files, and opens model files and their JSON with checks on kind and
 * size. Reading goes through open_model_file, then parse_header, which checks the whole header
 * against the file's real size before load_file allocates or reads tensor data. save_file builds
 * the same layout in memory: eight length bytes, the JSON header, then the tensor bytes, with
 * offsets counted from the end of the header.
 */
#include "engines/erase_cpu/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>
#include <fstream>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"

namespace tsy::erase_cpu {

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

// Opens first and examines the descriptor afterwards, so kind and size belong to the file that
// will be read. Throws filesystem_error when the system refuses, ValueError when the file is of
// the wrong kind or larger than max_bytes.
std::ifstream open_model_file(const std::filesystem::path& file, std::uint64_t max_bytes, std::string_view what) {
    namespace fs = std::filesystem;
    // Without O_NONBLOCK the open of a FIFO waits for a writer that never comes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw fs::filesystem_error("cannot open the " + std::string(what), file,
                                   std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may overwrite it.
        const std::error_code ec(errno, std::generic_category());
        ::close(fd);
        throw fs::filesystem_error("cannot examine the " + std::string(what), file, ec);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ValueError("the " + std::string(what) + " " + file.string() + " is " + kind_of(st.st_mode) +
                         ", not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        throw ValueError("the " + std::string(what) + " " + file.string() + " holds " + std::to_string(st.st_size) +
                         " bytes, more than the " + std::to_string(max_bytes) + " such a file can hold");
    }
    // The stream opens the very file examined, whatever the path names by now.
    std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
    ::close(fd);
    // The stream has its own open of the file, so it stays readable after fd is closed and starts
    // at the first byte.
    if (!in)
        throw fs::filesystem_error("cannot open the " + std::string(what), file,
                                   std::make_error_code(std::errc::io_error));
    return in;
}

Json read_model_json(const std::filesystem::path& file, std::string_view what) {
    std::ifstream in = open_model_file(file, MAX_CONFIG_BYTES, what);
    std::stringstream ss;
    // An empty file inserts nothing and sets the failbit of ss; str() is then empty, which the
    // blank check below reports.
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        throw ValueError("the " + std::string(what) + " " + file.string() + " is empty");
    try {
        return json::loads(text);
    } catch (const std::exception& e) {
        throw ValueError("the " + std::string(what) + " " + file.string() + " is not valid JSON: " + e.what());
    }
}

}  // namespace tsy::erase_cpu

namespace tsy::erase_cpu::safetensors {
namespace {

namespace fs = std::filesystem;

// A header larger than this is a damaged file, not a model.
constexpr std::uint64_t MAX_HEADER = 100ull * 1024 * 1024;

// The product of the dimensions: {2, 3} gives 6, an empty shape (a scalar) gives 1, and a zero
// dimension gives 0. The limit is divided by 8, the widest element size in dtype_size, so that
// callers can multiply the count by an element size without overflow.
std::int64_t element_count(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) throw ValueError("negative dimension in the shape");
        if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / 8 / d)
            throw ValueError("shape too large");
        n *= d;
    }
    return n;
}

// The cap is the largest size a file can report, so only the check on the file's kind can refuse
// here.
std::ifstream open_in(const fs::path& file) {
    // The data is read into memory whole: the file's size is bounded by what it can hold.
    return open_model_file(file, std::numeric_limits<std::int64_t>::max(), "weight file");
}

// Leaves data_start at the first byte after the header; the entries' offsets count from there.
// Every returned entry has a range that lies inside the file, fits its shape and type, and
// overlaps no other.
std::map<std::string, HeaderEntry> parse_header(std::ifstream& in, const fs::path& file,
                                                std::uint64_t& data_start) {
    unsigned char len_bytes[8];
    if (!in.read(reinterpret_cast<char*>(len_bytes), 8))
        throw ValueError("safetensors header too short in " + file.string());
    std::uint64_t len = 0;
    // The length is little-endian, so the last byte is taken first: bytes 10 01 00 00 00 00 00 00
    // (hex) give 0x110, or 272.
    for (int i = 7; i >= 0; --i) len = (len << 8) | len_bytes[i];
    if (len > MAX_HEADER) throw ValueError("safetensors header too large in " + file.string());
    // The file's own size bounds every read: a damaged length or offset is refused before
    // anything is allocated for it or read past the end.
    const auto here = in.tellg();
    in.seekg(0, std::ios::end);
    const auto size_pos = in.tellg();
    in.seekg(here);
    if (size_pos < 0) throw ValueError("safetensors file " + file.string() + " cannot be measured");
    const std::uint64_t file_size = static_cast<std::uint64_t>(size_pos);
    // The subtraction can't wrap, since eight bytes have already been read from the file.
    if (len > file_size - 8)
        throw ValueError("safetensors header length " + std::to_string(len) + " exceeds the file " + file.string());
    std::string text(len, '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(len)))
        throw ValueError("safetensors header truncated in " + file.string());
    data_start = 8 + len;
    const std::uint64_t data_size = file_size - data_start;
    Json header;
    try {
        header = json::loads(text);
    } catch (const std::exception& e) {
        throw ValueError("safetensors header of " + file.string() + " is not JSON: " + e.what());
    }
    if (!header.is_object()) throw ValueError("safetensors header of " + file.string() + " is not an object");
    std::map<std::string, HeaderEntry> out;
    for (auto it = header.begin(); it != header.end(); ++it) {
        // This key holds free-form notes about the file, not a tensor, and has no dtype or offsets
        // to parse.
        if (it.key() == "__metadata__") continue;
        try {
            const Json& v = it.value();
            HeaderEntry e;
            e.dtype = v.at("dtype").get<std::string>();
            e.shape = v.at("shape").get<std::vector<std::int64_t>>();
            e.begin = v.at("data_offsets").at(0).get<std::uint64_t>();
            e.end = v.at("data_offsets").at(1).get<std::uint64_t>();
            // The order is tested first because the unsigned subtraction would wrap if end lay
            // before begin. An F32 tensor of shape {2, 3} must span exactly 24 bytes.
            if (e.end < e.begin ||
                e.end - e.begin != static_cast<std::uint64_t>(element_count(e.shape)) * dtype_size(e.dtype))
                throw ValueError("byte range does not fit the shape");
            if (e.end > data_size) throw ValueError("data offsets lie outside the data");
            out.emplace(it.key(), std::move(e));
        } catch (const std::exception& ex) {
            // Missing keys, wrong JSON types, unknown element types and bad shapes all end up
            // here, so the caller gets one kind of error that names the entry.
            throw ValueError("safetensors entry " + it.key() + " of " + file.string() +
                             " is damaged: " + ex.what());
        }
    }
    // Once sorted by start, comparing neighbours is enough: if each range starts at or after the
    // end of the one before, no two can meet. Ranges 0-24 and 16-32 are refused because 16 < 24.
    // Empty tensors are left out, as they occupy no bytes and may share a start with another. Gaps
    // between ranges are accepted.
    std::vector<std::pair<std::uint64_t, std::string>> starts;
    for (const auto& [name, e] : out)
        if (e.end > e.begin) starts.emplace_back(e.begin, name);
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const HeaderEntry& before = out.at(starts[i - 1].second);
        if (starts[i].first < before.end)
            throw ValueError("safetensors entries " + starts[i - 1].second + " and " + starts[i].second + " of " +
                             file.string() + " overlap");
    }
    return out;
}

}  // namespace

// Bytes per element. An unknown name throws rather than giving a size, so no byte range is ever
// checked against a guess.
std::size_t dtype_size(const std::string& dtype) {
    if (dtype == "F32" || dtype == "I32") return 4;
    if (dtype == "F16" || dtype == "BF16") return 2;
    if (dtype == "U8" || dtype == "I8" || dtype == "F8_E4M3" || dtype == "BOOL") return 1;
    if (dtype == "F64" || dtype == "I64") return 8;
    throw ValueError("unknown safetensors element type " + dtype);
}

// Reads no tensor data, so its cost follows the header's size, not the model's.
std::map<std::string, HeaderEntry> read_header(const fs::path& file) {
    std::ifstream in = open_in(file);
    std::uint64_t start = 0;
    return parse_header(in, file, start);
}

std::map<std::string, Entry> load_file(const fs::path& file) {
    std::ifstream in = open_in(file);
    std::uint64_t start = 0;
    std::map<std::string, HeaderEntry> header = parse_header(in, file, start);
    std::map<std::string, Entry> out;
    for (auto& [name, h] : header) {
        // The size allocated here is bounded by the file, since parse_header has checked the
        // range.
        Entry e{h.dtype, h.shape, std::string(h.end - h.begin, '\0')};
        // Tensors are visited by name, which need not be their order in the file, so each read
        // seeks to its own place.
        in.seekg(static_cast<std::streamoff>(start + h.begin));
        if (!in.read(e.data.data(), static_cast<std::streamsize>(e.data.size())))
            throw ValueError("safetensors data of " + name + " truncated in " + file.string());
        out.emplace(name, std::move(e));
    }
    return out;
}

// Both loops over the map must run in the same order, since the first assigns the offsets and the
// second lays down the bytes. A 24-byte "a" and an 8-byte "b" get 0-24 and 24-32.
void save_file(const std::map<std::string, Entry>& tensors, const fs::path& file) {
    Json header = Json::object();
    std::uint64_t offset = 0;
    for (const auto& [name, e] : tensors) {
        const std::uint64_t want = static_cast<std::uint64_t>(element_count(e.shape)) * dtype_size(e.dtype);
        if (want != e.data.size()) throw ValueError("tensor " + name + " holds the wrong number of bytes");
        header[name] = Json{{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {offset, offset + want}}};
        offset += want;
    }
    std::string text = json::dumps(header, {.item_separator = ",", .key_separator = ":"});
    // The format pads the header with blanks so the data starts 8-byte aligned.
    while ((text.size() + 8) % 8 != 0) text.push_back(' ');
    std::string bytes(8, '\0');
    // Taken after the padding, because the blanks count as part of the header.
    std::uint64_t len = text.size();
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xff);
    bytes += text;
    for (const auto& [name, e] : tensors) bytes += e.data;
    if (file.has_parent_path()) tsy::durable::make_folders(file.parent_path());
    // The file is handed over in one piece, so the tensors are held in memory a second time until
    // the write is done.
    atomic_io::write_bytes(file, bytes);
}

// Copies the floats in the machine's own byte order, which is the format's order on a
// little-endian machine.
Entry f32(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    if (static_cast<std::int64_t>(values.size()) != element_count(shape))
        throw ValueError("values do not fill the shape");
    Entry e{"F32", std::move(shape), std::string(values.size() * 4, '\0')};
    std::memcpy(e.data.data(), values.data(), e.data.size());
    return e;
}

}  // namespace tsy::erase_cpu::safetensors
