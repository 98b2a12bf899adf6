/*
 * Decodes plate images to RGB and shares the results through one lazily made frame store. A
 * request takes the current store under the lock, then looks up or decodes the plate without it,
 * so a slow decode does not hold up other threads. Release detaches the store under the same lock,
 * and the next request makes a new one.
 */
#include "cli/maskserver/plate_store.h"

#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/core/errors.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

cv::Mat read_plate_rgb(const fs::path& path, std::optional<cv::Size> clip_size) {
    std::error_code ec;
    // The error_code form of exists does not throw. For a file that is simply absent it leaves ec
    // clear, hence the explicit no_such_file code below.
    if (!fs::exists(path, ec))
        throw fs::filesystem_error("cannot open the plate", path,
                                   ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    cv::Mat bgr;
    try {
        // IMREAD_COLOR gives three 8-bit channels for grey, palette and alpha files alike.
        bgr = still_reader::read_or_empty(path, cv::IMREAD_COLOR, clip_size);
    } catch (const cv::Exception& e) {
        throw ValueError("cannot decode the plate " + path.string() + ": " + e.msg);
    }
    if (bgr.empty()) throw ValueError("cannot decode the plate " + path.string());
    // In place: a second HD copy for each frame decoded is room a tight memory limit lacks.
    cv::cvtColor(bgr, bgr, cv::COLOR_BGR2RGB);
    return bgr;
}

PlateStore::PlateStore(StoreFactory make_store) : make_store_(std::move(make_store)) {
    // Calling an empty std::function would throw, so the default factory is put in here, before
    // the first use.
    if (!make_store_) make_store_ = [] { return std::make_shared<frame_store::FrameStore>(); };
}

std::shared_ptr<frame_store::FrameStore> PlateStore::_plate_store() {
    std::lock_guard lock(PLATE_STORE_LOCK);
    if (!PLATE_STORE) PLATE_STORE = make_store_();
    return PLATE_STORE;
}

cv::Mat PlateStore::_decoded_plate(const fs::path& path) {
    const std::shared_ptr<frame_store::FrameStore> store = _plate_store();
    return store->get(path.string(), [&path] { return read_plate_rgb(path); });
}

std::optional<Json> PlateStore::_release_plate_store() {
    std::shared_ptr<frame_store::FrameStore> store;
    {
        std::lock_guard lock(PLATE_STORE_LOCK);
        // The swap leaves the member empty in one step, and the statistics are then read from the
        // local pointer outside the lock.
        store.swap(PLATE_STORE);
    }
    if (!store) return std::nullopt;
    return store->stats();
}

}  // namespace tsy::maskserver
