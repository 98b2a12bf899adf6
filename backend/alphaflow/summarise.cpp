#include "backend/alphaflow/summarise.h"

#include <exception>
#include <system_error>

#include "backend/alphaflow/mask_preprocess.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/worker_pool.h"

namespace tsy::alphaflow {

MaskAnswer _summarise_mask(const cv::Mat& mask) {
    const bool nonempty = !mask.empty() && cv::countNonZero(mask.channels() == 1 ? mask : mask.reshape(1)) > 0;
    return {nonempty, crop_window::mask_bbox(mask)};
}

std::pair<MaskSummary, std::vector<std::optional<std::string>>> _summarise_layer_masks(
    const std::vector<std::string>& paths, const MaskReader& read_one, PlateSize plate,
    const SummariseOptions& options) {
    const auto [height, width] = plate;
    using TaskResult = std::pair<std::optional<std::string>, MaskAnswer>;
    // What one task needs, read-only; nothing is carried from one mask to the next.
    auto one = [&read_one, &options, height = height, width = width](Position position,
                                                                     const std::string& path) -> TaskResult {
        if (options.should_stop) options.should_stop();
        cv::Mat mask = read_one(position, path);
        std::optional<std::string> name;
        if (mask.empty()) {
            // A file that is there yet gives no mask (damaged, cut short, empty) would be
            // matted as a blank frame and pass for a result: the run fails naming it. Only
            // a missing mask stands in as a blank one.
            std::error_code ec;
            if (fs::exists(path, ec)) throw EngineError("could not read mask " + path);
            mask = cv::Mat::zeros(height, width, CV_8UC1);
        } else {
            name = fs::path(path).filename().string();
        }
        std::vector<cv::Mat> cleaned{std::move(mask)};
        _apply_mask_preprocess_inplace(cleaned, options.preprocess);
        mask = std::move(cleaned.front());
        if (options.erode != 0 || options.dilate != 0)
            mask = mask_utils::apply_mask_morph(mask, options.erode, options.dilate);
        return {std::move(name), _summarise_mask(mask)};
    };

    worker_pool::WorkerPool pool(static_cast<std::size_t>(cpu_budget::workers(cpu_budget::Kind::VURO_VARED_MASK_LOAD)),
                                 "matte-mask");
    std::vector<worker_pool::Future<TaskResult>> futures;
    futures.reserve(paths.size());
    for (Position i = 0; i < paths.size(); ++i)
        futures.push_back(pool.submit([&one, i, &path = paths[i]] { return one(i, path); }));

    std::vector<MaskAnswer> answers;
    std::vector<std::optional<std::string>> names;
    answers.reserve(paths.size());
    names.reserve(paths.size());
    try {
        for (auto& future : futures) {
            auto [name, answer] = future.wait();
            names.push_back(std::move(name));
            answers.push_back(std::move(answer));
        }
    } catch (...) {
        // The tasks capture this call's arguments: none may run or still be running once
        // the failure leaves.
        for (auto& future : futures) future.cancel();
        pool.shutdown();
        throw;
    }
    pool.shutdown();
    return {MaskSummary::of(answers), std::move(names)};
}

const std::map<Position, Box>& _boxes_of(const MaskSummary& masks) { return masks.boxes(); }

std::map<Position, Box> _boxes_of(const std::vector<cv::Mat>& masks) { return crop_window::boxes_from_masks(masks); }

}  // namespace tsy::alphaflow
