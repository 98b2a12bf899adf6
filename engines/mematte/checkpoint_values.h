#pragma once
// The values a checkpoint's named scalar tensors hold, decoded two ways: by a small reader
// of the plain archive the tensor library writes for a dictionary of scalar tensors (no
// tensor library in the process), and by the tensor library itself, opened on first need
// for any file the small reader does not take whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::mematte {

// One asked-for entry of a checkpoint's dictionary.
struct CheckpointEntry {
    enum class Kind { value, missing, not_scalar };
    Kind kind = Kind::missing;
    double value = 0.0;

    bool operator==(const CheckpointEntry&) const = default;
};

// A checkpoint's dictionary, read for the asked-for keys in their order.
struct CheckpointValues {
    // The tensor library's reason when the bytes are no archive it can read.
    std::optional<std::string> unreadable;
    // False when the archive holds something other than a dictionary.
    bool dictionary = true;
    std::vector<CheckpointEntry> entries;

    bool operator==(const CheckpointValues&) const = default;
};

// The archive read without the tensor library, or none when it is anything but a plain,
// whole, little-endian archive of a dictionary from text to tensors of one element of a
// double, float, 64- or 32-bit integer storage: the tensor library gives the same values
// for every archive this takes, and whatever it does not take is left to that library.
std::optional<CheckpointValues> plain_checkpoint_values(std::string_view bytes, const std::vector<std::string>& keys);

// The same through the tensor library (loaded into the process on the first call).
// std::runtime_error when the library cannot be opened.
CheckpointValues library_checkpoint_values(std::string_view bytes, const std::vector<std::string>& keys);
// The archive the tensor library writes for these keys and double values, in their order.
std::string library_checkpoint_bytes(const std::vector<std::string>& keys, const std::vector<double>& values);

// The entry points of the library that holds the tensor library's side.
using LibraryValuesFn = void (*)(std::string_view bytes, const std::vector<std::string>& keys, CheckpointValues& out);
using LibraryBytesFn = void (*)(const std::vector<std::string>& keys, const std::vector<double>& values,
                                std::string& out);
inline constexpr const char* LIBRARY_VALUES_SYMBOL = "tsy_mematte_checkpoint_values";
inline constexpr const char* LIBRARY_BYTES_SYMBOL = "tsy_mematte_checkpoint_bytes";

}  // namespace tsy::mematte
