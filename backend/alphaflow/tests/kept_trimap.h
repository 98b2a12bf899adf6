#pragma once
// A frame's kept trimap written as a recompute from its present marks would make it, for
// the tests of what the marks leave unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/mattes/mematte_registry.h"
#include "backend/alphaflow/trimap/trimap_marks_store.h"
#include "backend/promptbench/session.h"

namespace kept_trimap {

// Frame `i` (disk 1001 + i) of object `object_id` in the layer folder `alpha`: all unknown,
// the frame's marks painted in as a run would paint them against `foreground` (which gives
// the size), both trimap pictures and the frame's hand area.
inline void keep_recomputed(const std::filesystem::path& alpha, const tsy::promptbench::Promptbench& session,
                            std::int64_t object_id, int i, const cv::Mat& foreground,
                            const std::optional<cv::Mat>& carried = std::nullopt) {
    namespace tm = tsy::trimap_marks;
    const int H = foreground.rows, W = foreground.cols;
    const cv::Mat base(H, W, CV_8UC1, cv::Scalar(tsy::mematte_trimap::UNKNOWN));
    const auto rows = session.trimap_marks(object_id, i);
    cv::Mat marks = tm::render_marks_map(rows, W, H, carried, true);
    marks = tm::settle_carried_background(marks, base, cv::Mat(foreground != 0));
    for (auto [kind, picture] : {std::pair{tm::TRIMAP_FOLDER, tm::apply_marks_map(base, marks)},
                                 std::pair{tm::TRIMAP_BASE_FOLDER, base}}) {
        const std::filesystem::path p = tm::picture_path(alpha, kind, 1001 + i);
        std::filesystem::create_directories(p.parent_path());
        ASSERT_TRUE(cv::imwrite(p.string(), picture));
    }
    tm::write_hand_area(alpha, 1001 + i, rows, W, H);
}

}  // namespace kept_trimap
