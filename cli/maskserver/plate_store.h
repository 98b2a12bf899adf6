#pragma once
// The segmentation server's one plate store: decoded plate frames kept in host memory
// across the crop sessions of a crop pass, so that each plate is decoded once for the
// whole pass. Made on first use, dropped when the pass ends or the server gives its memory
// back. The lock guards only the making and the release of the store; plates are decoded
// outside it, on the staging pool's threads, several at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <opencv2/core.hpp>

#include "backend/base/clip/frame_store.h"
#include "backend/base/core/json.h"

namespace tsy::maskserver {

// A plate file decoded as a height x width x 3 array of 8-bit R, G, B samples, whatever
// its own pixel format (greyscale, palette, with or without alpha). filesystem_error
// naming the file when it does not exist; ValueError naming it when it cannot be decoded;
// FrameReadError naming it, before it is decoded, when its header declares a picture
// beyond the bound or (with `clip_size`) not the clip's size (still_header::check).
cv::Mat read_plate_rgb(const std::filesystem::path& path, std::optional<cv::Size> clip_size = std::nullopt);

class PlateStore {
public:
    using StoreFactory = std::function<std::shared_ptr<frame_store::FrameStore>()>;

    // `make_store` makes a new, empty store (by default a FrameStore with the frame-store
    // module's own budget).
    explicit PlateStore(StoreFactory make_store = {});

    // The server's plate store, made first when there is none.
    std::shared_ptr<frame_store::FrameStore> _plate_store();

    // The decoded plate of `path` (read_plate_rgb), from the store when it holds it. The
    // key is the path as given. The array is shared: callers only read it.
    cv::Mat _decoded_plate(const std::filesystem::path& path);

    // Drops the store and gives its statistics; none when there was no store. A thread
    // still working with the dropped store finishes with it; the next use makes a new one.
    std::optional<Json> _release_plate_store();

private:
    StoreFactory make_store_;
    std::mutex PLATE_STORE_LOCK;
    std::shared_ptr<frame_store::FrameStore> PLATE_STORE;
};

}  // namespace tsy::maskserver
