/*
 * Turns float arrays into NPY file bytes and back, as plain string work. Writing goes through
 * header_bytes, which checks the element type and size before composing the padded header; the
 * elements are then appended and the whole handed to atomic_io. Reading goes through decode_owned,
 * which checks the magic, version and header length in turn, then picks three fields out of the
 * header text and cuts the elements from the same buffer. Both directions share size_of, so they
 * accept the same element types. No state is kept between calls, and malformed input ends in a
 * ValueError.
 */
#include "cli/erasehost/npy.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"

namespace tsy::erasehost::npy {
namespace {

constexpr char MAGIC[] = "\x93NUMPY";
// Leaves out the literal's terminating zero, which is not part of the format.
constexpr std::size_t MAGIC_LEN = 6;

// Zero stands for a type that is not offered; reader and writer both test for it before using the
// size.
std::size_t size_of(const std::string& descr) {
    if (descr == "<f2") return 2;
    if (descr == "<f4") return 4;
    return 0;
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw ValueError(name + " is not a readable NPY array: " + why);
}

// The value text that follows 'key': in the header record, up to the next top-level comma.
std::string field(const std::string& header, const std::string& key, const std::string& name) {
    const std::string quoted[] = {"'" + key + "'", "\"" + key + "\""};
    std::size_t at = std::string::npos;
    for (const std::string& q : quoted)
        if ((at = header.find(q)) != std::string::npos) {
            at += q.size();
            break;
        }
    if (at == std::string::npos) refuse(name, "its header has no " + key);
    while (at < header.size() && (std::isspace(static_cast<unsigned char>(header[at])) || header[at] == ':')) ++at;
    std::size_t end = at;
    // Commas inside parentheses belong to the value: from "'shape': (2, 3), }" this takes "(2,
    // 3)", not "(2".
    int depth = 0;
    while (end < header.size()) {
        const char c = header[end];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if ((c == ',' && depth == 0) || c == '}') break;
        ++end;
    }
    std::string value = header.substr(at, end - at);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    return value;
}

// "(5,)" gives one size and "()" gives none, which count() treats as a single element.
std::vector<std::int64_t> parse_shape(const std::string& text, const std::string& name) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') refuse(name, "its shape is not a tuple");
    std::vector<std::int64_t> shape;
    std::size_t at = 1;
    const std::size_t end = text.size() - 1;
    while (at < end) {
        while (at < end && (std::isspace(static_cast<unsigned char>(text[at])) || text[at] == ',')) ++at;
        if (at >= end) break;
        std::size_t digits = at;
        while (digits < end && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        // No digits here means a sign or other stray character. Eighteen digits at most keeps the
        // number within 64 bits, so stoll cannot throw out_of_range in place of the ValueError.
        if (digits == at || digits - at > 18) refuse(name, "its shape holds " + text);
        shape.push_back(std::stoll(text.substr(at, digits - at)));
        at = digits;
        while (at < end && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        // Two numbers need a comma between them, so "(2 3)" is refused.
        if (at < end && text[at] != ',') refuse(name, "its shape holds " + text);
    }
    return shape;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    // Python writes a one-element tuple as "(5,)"; without the comma it would read as a plain
    // number.
    if (shape.size() == 1) s += ",";
    return s + ")";
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
    // Shifting gives the same low-byte-first order on any host: 118 in two bytes is 0x76, 0x00.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_le(const std::string& in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
    // higher bits.
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

}  // namespace

std::size_t Array::itemsize() const { return size_of(descr); }

std::int64_t Array::count() const {
    std::int64_t n = 1;
    for (std::int64_t d : shape) n *= d;
    return n;
}

namespace {

// Magic, version and length field, then the header padded with blanks and ended by a line
// end so the elements start on a 64-byte boundary.
std::string header_bytes(const std::string& descr, const std::vector<std::int64_t>& shape, std::size_t data_size) {
    const std::size_t itemsize = size_of(descr);
    if (itemsize == 0) throw ValueError("NPY writer: element type " + descr + " is not offered");
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        if (d < 0) throw ValueError("NPY writer: negative size in shape " + shape_text(shape));
        count *= d;
    }
    if (static_cast<std::int64_t>(data_size) != count * static_cast<std::int64_t>(itemsize))
        throw ValueError("NPY writer: " + std::to_string(data_size) + " bytes for shape " + shape_text(shape));
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
    // Measured before padding, yet enough: a sum of at most 65535 rounds up to 65536 at most, and
    // less the 10-byte prefix that leaves a length of 65526, which fits two bytes.
    const bool v1 = header.size() + 1 + MAGIC_LEN + 2 + 2 <= std::numeric_limits<std::uint16_t>::max();
    const std::size_t prefix = MAGIC_LEN + 2 + (v1 ? 2 : 4);
    // For "<f4" and shape (2, 3) the text is 59 characters: 10 + 59 + 1 = 70 rounds up to 128, so
    // 58 blanks are added.
    const std::size_t total = ((prefix + header.size() + 1 + 63) / 64) * 64;
    header.append(total - prefix - header.size() - 1, ' ');
    header += '\n';
    std::string out(MAGIC, MAGIC_LEN);
    out += static_cast<char>(v1 ? 1 : 2);
    out += '\0';
    // The stored length counts the blanks and the line end (118 in that example), so a reader
    // adding it to the prefix lands on the first element.
    put_le(out, header.size(), v1 ? 2 : 4);
    out += header;
    return out;
}

}  // namespace

std::string encode(const Array& array) {
    std::string out = header_bytes(array.descr, array.shape, array.data.size());
    out += array.data;
    return out;
}

namespace {

// The array of a file's bytes, its elements cut out of `bytes` in place.
Array decode_owned(std::string bytes, const std::string& name) {
    // Ten bytes cover the version and a two-byte length; version 2's wider length field is checked
    // again once the version is known.
    if (bytes.size() < MAGIC_LEN + 4 || bytes.compare(0, MAGIC_LEN, MAGIC, MAGIC_LEN) != 0)
        refuse(name, "it does not begin with the NPY magic string");
    const int major = static_cast<unsigned char>(bytes[MAGIC_LEN]);
    if (major != 1 && major != 2)
        refuse(name, "format version " + std::to_string(major) + "." +
                         std::to_string(static_cast<unsigned char>(bytes[MAGIC_LEN + 1])) + " is not offered");
    const int width = major == 1 ? 2 : 4;
    const std::size_t at = MAGIC_LEN + 2;
    if (bytes.size() < at + width) refuse(name, "its header is cut short");
    const std::uint64_t length = get_le(bytes, at, width);
    const std::size_t start = at + width;
    // Subtracting avoids a sum that could wrap on a huge stored length; the check above keeps the
    // difference from going below zero.
    if (bytes.size() - start < length) refuse(name, "its header is cut short");
    const std::string header = bytes.substr(start, static_cast<std::size_t>(length));

    Array array;
    const std::string descr = field(header, "descr", name);
    if (descr.size() < 2 || (descr.front() != '\'' && descr.front() != '"') || descr.back() != descr.front())
        refuse(name, "its element type " + descr + " is not a plain type");
    array.descr = descr.substr(1, descr.size() - 2);
    // Tested ahead of the item size, which would also refuse such a type but with a less telling
    // message.
    if (array.descr.find('O') != std::string::npos)
        throw ValueError(name + " holds an object array, which is never loaded: unpickling could run code");
    if (array.itemsize() == 0)
        refuse(name, "element type " + array.descr + " is not offered (little-endian 16- or 32-bit floats)");
    const std::string order = field(header, "fortran_order", name);
    if (order == "True") refuse(name, "its elements are in column-major (Fortran) order");
    if (order != "False") refuse(name, "its fortran_order is " + order);
    array.shape = parse_shape(field(header, "shape", name), name);

    const std::size_t data_at = start + static_cast<std::size_t>(length);
    const long double need = static_cast<long double>(array.count()) * array.itemsize();
    // Only a shortage is refused; bytes beyond what the shape needs are dropped by the resize
    // below.
    if (need > static_cast<long double>(bytes.size() - data_at))
        refuse(name, "it holds " + std::to_string(bytes.size() - data_at) + " bytes of elements where shape " +
                         shape_text(array.shape) + " needs " + std::to_string(static_cast<std::uint64_t>(need)));
    bytes.resize(data_at + static_cast<std::size_t>(need));
    // Shifts the elements to the front of the buffer already held, so a large array needs no
    // second allocation; the tail is cut first, while data_at still marks where they start.
    bytes.erase(0, data_at);
    array.data = std::move(bytes);
    return array;
}

}  // namespace

// Copies the caller's bytes because decode_owned consumes its buffer; read hands over its own
// instead.
Array decode(const std::string& bytes, const std::string& name) { return decode_owned(bytes, name); }

Array read(const fs::path& file) { return decode_owned(atomic_io::read_bytes(file), file.string()); }

void write(const fs::path& file, const Array& array) { write(file, array.descr, array.shape, array.data); }

void write(const fs::path& file, const std::string& descr, const std::vector<std::int64_t>& shape,
           std::string_view data) {
    // Whole in memory, then written as any file the program replaces: created exclusively in
    // its folder, flushed, renamed onto the name (a link there replaced, never followed).
    std::string bytes = header_bytes(descr, shape, data.size());
    bytes.append(data);
    atomic_io::write_bytes(file, bytes);
}

}  // namespace tsy::erasehost::npy
