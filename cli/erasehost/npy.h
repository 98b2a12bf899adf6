#pragma once
// The NPY array file format, read and written without an array library: a magic string,
// a version, a header that is the text of a small record (element type, order, shape),
// then the elements. Versions 1.0 and 2.0 (they differ only in the header length's width);
// little-endian 16- and 32-bit floats in row-major order. Files that hold pickled objects
// are refused, so reading a file never runs anything it carries.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::erasehost::npy {

namespace fs = std::filesystem;

struct Array {
    std::string descr;                // "<f2" or "<f4"
    std::vector<std::int64_t> shape;  // row-major
    std::string data;                 // the elements' bytes, little-endian

    std::size_t itemsize() const;
    std::int64_t count() const;
};

// The whole file. ValueError naming the file for a file that is no NPY array, a version
// other than 1 or 2, an object array, another element type or byte order, Fortran order,
// or elements missing; filesystem_error when it cannot be read.
Array read(const fs::path& file);

// Writes version 1.0 (2.0 when the header outgrows 1.0's length field) to a temporary
// name in the file's folder and renames it into place.
void write(const fs::path& file, const Array& array);
// The same for elements held elsewhere: `data` holds the bytes of `shape`'s elements of
// type `descr`, written straight from where they are.
void write(const fs::path& file, const std::string& descr, const std::vector<std::int64_t>& shape,
           std::string_view data);

// The bytes of a file.
std::string encode(const Array& array);
// The array of a file's bytes; `name` goes into the error texts.
Array decode(const std::string& bytes, const std::string& name);

}  // namespace tsy::erasehost::npy
