/*
 * Finds, reads, draws and writes the PNG pictures kept beside a layer's alpha frames, and does the
 * box arithmetic for a local recompute. Paths come from picture_path, so a reader and a writer of
 * the same folder and disk number meet at the same file. The marks map and the hand area are drawn
 * by one stroke routine, which is what lets recompute_leaves_frame compare pictures pixel for
 * pixel. Pictures that are absent or cannot be decoded come back as empty optionals, while failed
 * writes and removals throw. No state is held between calls.
 */
#include "backend/alphaflow/trimap/trimap_marks_store.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"

namespace tsy::trimap_marks {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
    // The error_code overload turns a failed status query into false instead of an exception.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<cv::Mat> read_unchanged(const fs::path& path) {
    if (!is_file(path)) return std::nullopt;
    try {
        // An absent value and an empty matrix are folded together here, so one test covers both
        // kinds of failed decode. Exceptions other than cv::Exception still leave this function.
        cv::Mat m = frame_io::read_cv_image(path.string(), cv::IMREAD_UNCHANGED).value_or(cv::Mat());
        if (m.empty()) return std::nullopt;
        return m;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

std::uint8_t value_of(std::string_view kind) {
    if (kind == KIND_BACKGROUND) return MARK_BACKGROUND;
    if (kind == KIND_UNKNOWN) return MARK_UNKNOWN;
    // Any kind other than the two above is drawn as foreground, an unrecognised string included.
    return MARK_FOREGROUND;
}

// One stroke: round caps and joins, so a single point is a disc.
void draw_stroke(cv::Mat& map, const TrimapMark& mark, std::uint8_t value) {
    const int width = map.cols, height = map.rows;
    // The floor of one pixel keeps a tiny brush visible: on a height of 1080 a radius of 0.01
    // gives 10.8, rounded to 11, while 0.0001 gives 0.108, rounded to 0 and raised to 1.
    const int radius = std::max(1, static_cast<int>(std::lround(mark.radius * height)));
    std::vector<cv::Point> pts;
    pts.reserve(mark.points.size());
    // Scaling by size minus one puts coordinate 1.0 on the last pixel: with a width of 1920, x =
    // 1.0 lands on column 1919, not one past the edge.
    for (const auto& [x, y] : mark.points)
        pts.emplace_back(static_cast<int>(std::lround(x * (width - 1))), static_cast<int>(std::lround(y * (height - 1))));
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // LINE_8 draws without antialiasing, so each touched pixel holds the exact mark value and
        // no blend that could be read as another mark. The line is as thick as the disc is wide
        // (radius 11 gives 23), so segments and caps join without a step.
        cv::circle(map, pts[i], radius, cv::Scalar(value), cv::FILLED, cv::LINE_8);
        if (i > 0) cv::line(map, pts[i - 1], pts[i], cv::Scalar(value), 2 * radius + 1, cv::LINE_8);
    }
}

void write_png(const fs::path& path, const cv::Mat& picture) {
    (void)tsy::held_folder::HeldFolder::make(path.parent_path());
    // A view into a larger matrix has gaps between its rows; the clone packs them so that the
    // writer gets one unbroken block.
    const cv::Mat whole = picture.isContinuous() ? picture : picture.clone();
    if (!atomic_io::atomic_imwrite(path.string(), whole))
        throw std::runtime_error("could not write " + path.string());
}

}  // namespace

fs::path picture_path(const fs::path& alpha_dir, std::string_view kind, std::int64_t disk) {
    const fs::path folder = alpha_dir / std::string(kind);
    return folder / names::seq_name(folder, disk, "png");
}

std::optional<fs::path> kept_trimap_path(const fs::path& alpha_dir, std::int64_t disk) {
    // A frame that had marks keeps the trimap under them as its base; the kept trimap
    // itself has the marks painted in, and the host lays the new marks on the base.
    for (std::string_view kind : {TRIMAP_BASE_FOLDER, TRIMAP_FOLDER}) {
        fs::path path = picture_path(alpha_dir, kind, disk);
        if (is_file(path)) return path;
    }
    return std::nullopt;
}

fs::path carried_map_path(const fs::path& alpha_dir, std::int64_t disk) {
    return picture_path(alpha_dir, CARRIED_FOLDER, disk);
}

std::optional<cv::Mat> read_carried_map(const fs::path& path, std::pair<int, int> hw) {
    try {
        auto m = read_unchanged(path);
        if (!m || m->channels() != 1) return std::nullopt;
        // The conversion saturates and does not rescale, so small mark values in a 16-bit file
        // survive unchanged while 300 becomes 255.
        if (m->depth() != CV_8U) m->convertTo(*m, CV_8U);
        if (m->rows != hw.first || m->cols != hw.second) {
            cv::Mat sized;
            // Nearest-neighbour copies existing mark values; interpolation would mix neighbours
            // into values that mean something else. The pair is height first, cv::Size is width
            // first.
            cv::resize(*m, sized, cv::Size(hw.second, hw.first), 0, 0, cv::INTER_NEAREST);
            return sized;
        }
        return m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

cv::Mat render_marks_map(const std::vector<TrimapMark>& rows, int width, int height,
                         const std::optional<cv::Mat>& carried, bool tag_carried) {
    cv::Mat map = cv::Mat::zeros(height, width, CV_8UC1);
    if (carried) {
        if (carried->rows != height || carried->cols != width || carried->type() != CV_8UC1)
            throw ValueError("render_marks_map: the carried picture is not an 8-bit " + std::to_string(width) + "x" +
                             std::to_string(height) + " map");
        carried->copyTo(map);
        // Both background values are gathered into one mask before anything is overwritten, so a
        // picture saved with either form ends up in the form tag_carried asks for.
        const cv::Mat background = (map == MARK_BACKGROUND) | (map == MARK_CARRIED_BACKGROUND);
        map.setTo(tag_carried ? MARK_CARRIED_BACKGROUND : MARK_BACKGROUND, background);
        // Anything above MARK_CARRIED_BACKGROUND is cleared as noise, so a new mark value larger
        // than that constant would be wiped here.
        map.setTo(UNPAINTED, map > MARK_CARRIED_BACKGROUND);
    }
    // Stored order matters: where strokes overlap, the later one overwrites the earlier one and
    // the carried picture.
    for (const TrimapMark& mark : rows) draw_stroke(map, mark, value_of(mark.kind));
    return map;
}

void write_marks_map(const fs::path& path, const cv::Mat& map) { write_png(path, map); }

std::optional<MarksBox> marks_box(const cv::Mat& map) {
    if (map.empty()) return std::nullopt;
    std::vector<cv::Point> painted;
    cv::findNonZero(map != UNPAINTED, painted);
    if (painted.empty()) return std::nullopt;
    const cv::Rect r = cv::boundingRect(painted);
    // A cv::Rect ends one past its last pixel, while MarksBox is inclusive: x = 10 with width 5
    // gives the right column 14.
    return MarksBox{r.x, r.y, r.x + r.width - 1, r.y + r.height - 1};
}

cv::Mat hand_area(const std::vector<TrimapMark>& rows, int width, int height) {
    cv::Mat map = cv::Mat::zeros(height, width, CV_8UC1);
    // All kinds are drawn, not just background, because a later foreground or unknown stroke takes
    // away the hand-painted background it covers.
    for (const TrimapMark& mark : rows) draw_stroke(map, mark, value_of(mark.kind));
    cv::Mat area = map == MARK_BACKGROUND;
    return area;
}

bool recompute_leaves_frame(const fs::path& alpha_dir, std::int64_t disk, const std::vector<TrimapMark>& rows,
                            const std::optional<cv::Mat>& carried, const cv::Mat& foreground,
                            std::pair<int, int> hw) {
    const auto [h, w] = hw;
    const auto made_with = read_kept_trimap(picture_path(alpha_dir, TRIMAP_FOLDER, disk), hw);
    if (!made_with) return false;
    // For a frame without a separate base this path is the kept trimap itself, so the answer then
    // depends on whether the marks would change any pixel of it.
    const auto base_path = kept_trimap_path(alpha_dir, disk);
    const auto base = base_path ? read_kept_trimap(*base_path, hw) : std::nullopt;
    if (!base) return false;
    if (foreground.rows != h || foreground.cols != w) return false;

    cv::Mat marks = render_marks_map(rows, w, h, carried, true);
    marks = settle_carried_background(marks, base, cv::Mat(foreground != 0));
    const cv::Mat rebuilt = apply_marks_map(*base, marks);
    if (cv::countNonZero(rebuilt != *made_with) != 0) return false;

    const cv::Mat painted = hand_area(rows, w, h);
    cv::Mat kept = cv::Mat::zeros(h, w, CV_8UC1);
    if (auto stored = read_unchanged(picture_path(alpha_dir, HAND_FOLDER, disk))) {
        if (stored->channels() != 1 || stored->rows != h || stored->cols != w) return false;
        // Any nonzero value becomes 255, the same 0 or 255 form that hand_area returns, so the
        // final comparison sees position and not value. A frame without a stored area is compared
        // as all zeros.
        kept = *stored != 0;
    }
    return cv::countNonZero(painted != kept) == 0;
}

int write_hand_area(const fs::path& alpha_dir, std::int64_t disk, const std::vector<TrimapMark>& rows, int width,
                    int height) {
    const fs::path path = picture_path(alpha_dir, HAND_FOLDER, disk);
    const cv::Mat area = rows.empty() ? cv::Mat() : hand_area(rows, width, height);
    // Rows may exist and still leave no background, for instance with foreground strokes alone;
    // such a frame takes the removal path below.
    if (!area.empty() && cv::countNonZero(area) > 0) {
        write_png(path, area);
        return 1;
    }
    // A stale area left in place would make recompute_leaves_frame compare the marks against
    // background they no longer paint.
    if (const std::error_code ec = held_folder::remove_file_at(path))
        throw fs::filesystem_error("could not remove the hand area", path, ec);
    return 0;
}

bool can_paste_back(const fs::path& alpha_dir, std::int64_t disk, std::pair<int, int> hw) {
    const fs::path alpha = alpha_dir / names::seq_name(alpha_dir, disk, "png");
    const auto earlier = read_unchanged(alpha);
    if (!earlier || earlier->rows != hw.first || earlier->cols != hw.second) return false;
    return read_kept_trimap(picture_path(alpha_dir, TRIMAP_FOLDER, disk), hw).has_value();
}

std::optional<MarksBox> earlier_marks_box(const fs::path& alpha_dir, std::int64_t disk) {
    const auto trimap = read_unchanged(picture_path(alpha_dir, TRIMAP_FOLDER, disk));
    const auto base = read_unchanged(picture_path(alpha_dir, TRIMAP_BASE_FOLDER, disk));
    // OpenCV's comparison needs equal size and type, so this check must come before it.
    if (!trimap || !base || trimap->size() != base->size() || trimap->type() != base->type()) return std::nullopt;
    cv::Mat changed = *trimap != *base;
    if (changed.channels() != 1) return std::nullopt;
    // The mask is 0 where the pictures agree, so reusing marks_box relies on UNPAINTED being the
    // zero that blank maps start with.
    return marks_box(changed);
}

std::optional<MarksBox> union_box(const std::optional<MarksBox>& a, const std::optional<MarksBox>& b) {
    if (!a) return b;
    if (!b) return a;
    return MarksBox{std::min((*a)[0], (*b)[0]), std::min((*a)[1], (*b)[1]), std::max((*a)[2], (*b)[2]),
                    std::max((*a)[3], (*b)[3])};
}

namespace {

// One axis: [lo, hi] grown by margin, widened about its centre to `least`, then moved
// onto 0..size-1 and cut to it.
std::pair<int, int> fit_axis(int lo, int hi, int margin, int least, int size) {
    lo -= margin;
    hi += margin;
    // The wanted length is capped at the axis, so a plate smaller than the minimum side yields the
    // whole axis.
    const int want = std::min(std::max(hi - lo + 1, least), size);
    if (hi - lo + 1 < want) {
        const int grow = want - (hi - lo + 1);
        lo -= grow / 2;
        // An odd surplus goes to the high end. Example with lo 2, hi 5, margin 1, least 10, size
        // 100: the margin gives 1..6, growing by 4 gives -1..8, and the shift below gives 0..9.
        hi += grow - grow / 2;
    }
    if (lo < 0) {
        hi -= lo;
        lo = 0;
    }
    if (hi > size - 1) {
        lo -= hi - (size - 1);
        hi = size - 1;
    }
    // The clamp matters when the grown span exceeds the axis: -3..23 on size 20 is shifted to
    // 0..26, then to -7..19, and is cut here to 0..19.
    return {std::max(lo, 0), std::min(hi, size - 1)};
}

}  // namespace

MarksBox recompute_window(const std::optional<MarksBox>& box, int margin, int min_short_side,
                          std::pair<int, int> hw) {
    const auto [h, w] = hw;
    if (!box) return MarksBox{0, 0, w - 1, h - 1};
    // A negative margin would shrink the box and could turn it inside out, so it counts as zero.
    const int m = std::max(margin, 0);
    const auto [x0, x1] = fit_axis((*box)[0], (*box)[2], m, min_short_side, w);
    const auto [y0, y1] = fit_axis((*box)[1], (*box)[3], m, min_short_side, h);
    return MarksBox{x0, y0, x1, y1};
}

}  // namespace tsy::trimap_marks

namespace tsy::trimap_mark_carry {

void invalidate_picture(trimap_marks::TrimapCarry* carry, std::int64_t index) {
    if (!carry) return;
    // Erasing an index that has no entry does nothing, so repeated calls for one frame are
    // harmless.
    carry->pictures.erase(index);
}

}  // namespace tsy::trimap_mark_carry
