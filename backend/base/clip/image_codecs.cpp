#include "backend/base/clip/image_codecs.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "backend/base/clip/codec_library/codec_table.h"
#include "backend/base/core/errors.h"

namespace tsy::image_codecs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryName = "libtsy_image_codecs.so";

// The codec library lies beside this one, in the build tree as in an install: found from
// this library's own file, never through the working folder or a search path of the
// environment.
fs::path library_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&library_path), &info) == 0 || info.dli_fname == nullptr)
        throw Error("cannot open the image codecs: the program's own library file is not known");
    return fs::path(info.dli_fname).parent_path() / kLibraryName;
}

const CodecTable& open_table() {
    const fs::path path = library_path();
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw Error("cannot open the image codecs (" + path.string() + "): " + (why ? why : "unknown error"));
    }
    using TableFn = const CodecTable* (*)();
    auto fn = reinterpret_cast<TableFn>(dlsym(handle, "tsy_image_codec_table"));
    const CodecTable* table = fn ? fn() : nullptr;
    if (table == nullptr || table->version != kCodecTableVersion)
        throw Error("cannot open the image codecs (" + path.string() + "): the library is of another build");
    // Kept open for the process's life: its codecs are called from any thread until exit.
    return *table;
}

// Opened once; a failed open is tried again at the next call, and said again.
class Codecs {
public:
    const CodecTable& table() {
        if (const CodecTable* open = table_.load(std::memory_order_acquire)) return *open;
        std::lock_guard lock(mutex_);
        if (!table_.load(std::memory_order_relaxed)) table_.store(&open_table(), std::memory_order_release);
        return *table_.load(std::memory_order_relaxed);
    }

private:
    std::mutex mutex_;
    std::atomic<const CodecTable*> table_{nullptr};
};

// Never destroyed: a thread may still encode while the process exits.
Codecs& codecs() {
    static Codecs* instance = new Codecs();
    return *instance;
}

}  // namespace

bool encode(const std::string& ext, cv::InputArray image, std::vector<uchar>& bytes, const std::vector<int>& params) {
    return codecs().table().encode(ext, image, bytes, params);
}

cv::Mat decode(cv::InputArray buffer, int flags) { return codecs().table().decode(buffer, flags); }

bool can_write(const std::string& filename) { return codecs().table().can_write(filename); }

void open() { codecs().table(); }

}  // namespace tsy::image_codecs
