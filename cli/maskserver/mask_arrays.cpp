/*
 * Brings masks from tensors, OpenCV matrices and nested JSON lists into one array form, and writes
 * planes of it as image files. An array with more axes has to pass through _mask_2d first, because
 * save_binary_mask takes height x width only. The boolean flag travels with the array and decides
 * how its values become black and white. The denoising and bounding box helpers stand apart from
 * that path and work on plain matrices.
 */
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/mask_tensors.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/torch.h>

#include "backend/base/clip/image_codecs.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "cli/maskserver/diagnostics.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

namespace {

std::string shape_text(const std::vector<int>& shape) {
    std::vector<Json> items(shape.begin(), shape.end());
    return values::tuple_repr(items);
}

// The array without its leading axis, keeping index 0 of it. Shares the pixels whenever
// the slice is one block of memory, as a slice of the first axis normally is.
cv::Mat first_of_leading_axis(const cv::Mat& m) {
    // Reshaping needs one block of memory, so a slice with gaps is copied first. Passing the sizes
    // from the second axis on drops the first: 1 x 256 x 256 becomes 256 x 256.
    if (m.dims > 2) {
        if (m.size[0] == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
        std::vector<cv::Range> ranges(static_cast<std::size_t>(m.dims), cv::Range::all());
        ranges[0] = cv::Range(0, 1);
        cv::Mat slice = m(ranges.data());
        if (!slice.isContinuous()) slice = slice.clone();
        return slice.reshape(m.channels(), m.dims - 1, m.size.p + 1);
    }
    // A plane with channels: rows x columns x channels.
    if (m.rows == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    // The channels become the columns, so a 4 x 5 plane with 3 channels gives 5 x 3.
    return m.row(0).reshape(1, m.cols);
}

// Shape of nested JSON lists, from the first element at each depth.
std::vector<int> json_shape(const Json& v) {
    // Looks only at first elements; collect checks the others against the result. A bare number
    // gives no axes, and an empty list ends the walk with a 0.
    std::vector<int> shape;
    const Json* p = &v;
    while (p->is_array()) {
        shape.push_back(static_cast<int>(p->size()));
        if (p->empty()) break;
        p = &(*p)[0];
    }
    return shape;
}

// What collect learns about the elements. The pointers lead into the caller's JSON value, which
// has to outlive this. With no elements all_bool stays true, so an empty list becomes a boolean
// array.
struct Leaves {
    std::vector<const Json*> items;
    bool any_float = false;
    bool all_bool = true;
    bool ints_fit = true;
};

// Walks depth first, so items end up in row-major order, the order in which the matrix is filled.
// Booleans change none of the flags.
void collect(const Json& v, const std::vector<int>& shape, std::size_t depth, Leaves& out) {
    if (depth == shape.size()) {
        if (v.is_boolean()) {
        } else if (v.is_number_integer()) {
            out.all_bool = false;
            // Unsigned values are compared as unsigned, since a very large one read as a signed
            // integer could turn negative and seem to fit.
            const bool fits = v.is_number_unsigned()
                                  ? v.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                  : (v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                     v.get<std::int64_t>() <= std::numeric_limits<int>::max());
            out.ints_fit = out.ints_fit && fits;
        } else if (v.is_number_float()) {
            out.all_bool = false;
            out.any_float = true;
        } else {
            throw ValueError("a mask array holds numbers only, not " + values::repr(v));
        }
        out.items.push_back(&v);
        return;
    }
    // Catches ragged lists: [[1, 2], [3]] has shape (2, 2) by its first elements, and the second
    // row fails here.
    if (!v.is_array() || static_cast<int>(v.size()) != shape[depth])
        throw ValueError("the nested lists do not form an array of shape " + shape_text(shape));
    for (const Json& item : v) collect(item, shape, depth + 1, out);
}

// Encoding finishes in memory before anything is written, so an encoding failure leaves a mask
// already at that name as it was.
void write_grey(const cv::Mat& plane, const fs::path& path) {
    const fs::path parent = path.parent_path();
    // The folder as the request holds it (below a handed folder one name at a time, no link
    // followed), checked before anything is encoded: a folder swapped for a link meanwhile
    // is refused naming it, not taken for a missing one.
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::HeldFolder::open(parent.empty() ? fs::path(".") : parent);
    } catch (const fs::filesystem_error& e) {
        // Named by the folder found missing, not by the mask: when a colleague moves a folder
        // the server made aside, that is the name to look at.
        if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory)
            throw fs::filesystem_error("cannot write the mask file " + path.string() + ", its folder does not exist",
                                       e.path1().empty() ? parent : e.path1(),
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        throw;
    }
    if (!image_codecs::can_write(path.string()))
        throw ValueError("cannot write the mask file " + path.string() + ": no image format for the extension " +
                         values::repr(path.extension().string()));
    // Encoded here and written through the folder under a temporary name made exclusively,
    // then renamed: a link (or a hard link) left at the mask's name is replaced, never
    // written through.
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = image_codecs::encode(path.extension().string(), plane, bytes);
    } catch (const cv::Exception& e) {
        throw ValueError("cannot write the mask file " + path.string() + ": " + e.msg);
    }
    if (!encoded)
        throw fs::filesystem_error("cannot write the mask file", path, std::make_error_code(std::errc::io_error));
    folder.write_bytes(path.filename().string(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace

HostArray HostArray::of_bool(const cv::Mat& m) {
    HostArray out;
    out.boolean = true;
    if (m.empty()) {
        // An array with a zero-length axis keeps its shape.
        if (m.dims > 0) out.values = cv::Mat(m.dims, m.size.p, CV_8UC(m.channels()));
        return out;
    }
    const cv::Mat flat = (m.isContinuous() ? m : m.clone()).reshape(1, 1);
    // The comparison gives 0 or 255, and the division brings that to 0 or 1.
    const cv::Mat ones = (flat != 0) / 255;
    out.values = ones.reshape(m.channels(), m.dims, m.size.p);
    return out;
}

// Channels count as a last axis only when there is more than one.
std::vector<int> HostArray::shape() const {
    std::vector<int> s;
    if (values.dims == 0) return s;
    for (int i = 0; i < values.dims; ++i) s.push_back(values.size[i]);
    if (values.channels() > 1) s.push_back(values.channels());
    return s;
}

// The values are copied into a new matrix as 32-bit floats, so the result does not depend on the
// tensor's memory. A single value becomes 1 x 1 and a list of N becomes 1 x N. The copy in one go
// relies on the contiguous host tensor made first.
HostArray _as_host_array(const at::Tensor& value) {
    if (!value.defined()) throw ValueError("a mask array needs a tensor that holds values, not an undefined one");
    const torch::Tensor host = value.detach().to(torch::kFloat).to(torch::kCPU).contiguous();
    std::vector<int> sizes;
    for (const std::int64_t n : host.sizes()) {
        if (n > std::numeric_limits<int>::max()) throw ValueError("a mask tensor axis of " + std::to_string(n) + " is too long");
        sizes.push_back(static_cast<int>(n));
    }
    if (sizes.empty()) sizes.push_back(1);
    if (sizes.size() == 1) sizes.insert(sizes.begin(), 1);
    cv::Mat out(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
    if (host.numel() > 0)
        std::memcpy(out.ptr(), host.data_ptr<float>(), static_cast<std::size_t>(host.numel()) * sizeof(float));
    return HostArray(out);
}

HostArray _as_host_array(const HostArray& value) { return value; }

HostArray _as_host_array(const cv::Mat& value) { return HostArray(value); }

HostArray _as_host_array(const Json& value) {
    const std::vector<int> shape = json_shape(value);
    if (shape.empty()) throw ValueError("a mask array needs at least one axis, not " + values::repr(value));
    Leaves leaves;
    collect(value, shape, 0, leaves);
    // The narrowest type that holds all elements: [true, false] gives 8-bit, [true, 2] gives
    // 32-bit integers, and a fraction or an integer beyond the int range, such as 3000000000,
    // gives doubles.
    const int type = leaves.all_bool ? CV_8U : (!leaves.any_float && leaves.ints_fit) ? CV_32S : CV_64F;
    cv::Mat out;
    if (shape.size() == 1) out.create(1, shape[0], type);
    else out.create(static_cast<int>(shape.size()), shape.data(), type);
    std::size_t i = 0;
    for (const Json* leaf : leaves.items) {
        switch (type) {
            case CV_8U: out.ptr<uchar>()[i] = leaf->get<bool>() ? 1 : 0; break;
            case CV_32S: out.ptr<int>()[i] = leaf->get<int>(); break;
            default: out.ptr<double>()[i] = leaf->is_boolean() ? (leaf->get<bool>() ? 1.0 : 0.0) : leaf->get<double>();
        }
        ++i;
    }
    HostArray array(out);
    array.boolean = leaves.all_bool;
    return array;
}

// Keeps index 0 of each leading axis until two are left: 1 x 1 x 288 x 288 gives 288 x 288, and of
// several stacked masks only the first survives.
HostArray _mask_2d(const HostArray& mask) {
    cv::Mat m = mask.values;
    while (m.dims + (m.channels() > 1 ? 1 : 0) > 2) m = first_of_leading_axis(m);
    HostArray out(m);
    out.boolean = mask.boolean;
    return out;
}

void save_binary_mask(const HostArray& mask, const fs::path& path, double threshold) {
    if (mask.ndim() != 2)
        throw ValueError("a mask file takes a plane of height x width, not an array of shape " +
                         shape_text(mask.shape()) + " (" + path.string() + ")");
    cv::Mat plane;
    // A boolean array holds 0 and 1 and must be stretched to 0 and 255 first; an unflagged 8-bit
    // plane is written with its grey values as they are. For other types a value equal to the
    // threshold stays black.
    if (mask.boolean) {
        plane = mask.values != 0;
    } else if (mask.values.type() == CV_8UC1) {
        plane = mask.values;
    } else {
        cv::Mat wide;
        mask.values.convertTo(wide, CV_64F);
        plane = wide > threshold;
    }
    write_grey(plane, path);
}

cv::Mat _denoise_mask(const cv::Mat& mask) {
    const char* env = std::getenv(DENOISE_ENV);
    const std::string setting = values::strip_lower(env ? env : "");
    if (setting == "0" || setting == "off" || setting == "false" || setting == "no") return mask;
    // A plain "on" in the environment outranks the experiment settings, which are asked only when
    // the variable is unset or holds another word.
    if (setting != "1" && setting != "on" && setting != "true" && setting != "yes") {
        const Json qc = _qc_experiment_mode();
        if (qc.contains("denoise") && !values::truthy(qc["denoise"])) return mask;
    }
    if (mask.empty()) return mask;
    double high = 0.0;
    cv::minMaxIdx(mask.reshape(1), nullptr, &high);
    if (high == 0.0) return mask;
    cv::Mat opened;
    // Opening removes what a 3 x 3 square does not fit into: a 2 x 2 speck goes, a 3 x 3 block
    // stays. Pixels beyond the frame count as 0, so a strip two pixels wide along the edge goes
    // too.
    cv::morphologyEx(mask, opened, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1), 1,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return opened;
}

std::optional<std::array<double, 4>> _mask_norm_bbox(const cv::Mat& mask) {
    if (mask.dims != 2 || mask.channels() != 1 || mask.empty()) return std::nullopt;
    cv::Mat foreground;
    if (mask.depth() == CV_8U) {
        foreground = mask > 128;
    } else {
        cv::Mat wide;
        mask.convertTo(wide, CV_64F);
        foreground = wide > 128.0;
    }
    const cv::Rect box = cv::boundingRect(foreground);
    if (box.area() == 0) return std::nullopt;
    const double w = mask.cols;
    const double h = mask.rows;
    // The right and bottom edges lie one past the last foreground pixel: columns 50 to 99 in a
    // mask 200 wide give 0.25 and 0.5.
    return std::array<double, 4>{box.x / w, box.y / h, (box.x + box.width) / w, (box.y + box.height) / h};
}

}  // namespace tsy::maskserver
