#include "engines/erase_cpu/movie_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/small_file.h"

namespace tsy::erase_cpu {
namespace {

// A header far larger than this is no movie of ours: its count is not worth the read.
constexpr std::uint64_t MOST_HEADER_BYTES = 64ull << 20;

std::uint64_t big_endian(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

struct Box {
    std::string_view type;
    std::string_view body;
};

// The next box of `rest`, taken off its front; false at the end or at a box that does
// not fit what is left.
bool next_box(std::string_view& rest, Box& box) {
    if (rest.size() < 8) return false;
    std::uint64_t size = big_endian(rest.data(), 4);
    std::size_t header = 8;
    if (size == 1) {
        if (rest.size() < 16) return false;
        size = big_endian(rest.data() + 8, 8);
        header = 16;
    } else if (size == 0) {
        size = rest.size();
    }
    if (size < header || size > rest.size()) return false;
    box.type = rest.substr(4, 4);
    box.body = rest.substr(header, size - header);
    rest.remove_prefix(size);
    return true;
}

std::optional<std::string_view> child(std::string_view body, std::string_view type) {
    Box box;
    while (next_box(body, box))
        if (box.type == type) return box.body;
    return std::nullopt;
}

// `n` bytes of the open file `fd` from `at`; false when it holds fewer.
bool read_at(int fd, std::uint64_t at, char* out, std::size_t n) {
    const std::string got = small_file::read_at(fd, at, n);
    if (got.size() != n) return false;
    std::copy(got.begin(), got.end(), out);
    return true;
}

// The body of the file's top-level "moov" box, wherever in the file it stands.
std::optional<std::string> movie_box(const std::filesystem::path& path) {
    // One open that does not wait, judged on what it opened, the boxes read from it: a FIFO
    // or a device in place of the movie (even one put there after a look) would hold the
    // open for ever; the movie opener that reads its frames then names what it is.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    const small_file::ClosesFd movie{fd};
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0;
    while (at + 8 <= end) {
        char head[16];
        if (!read_at(fd, at, head, 8)) return std::nullopt;
        std::uint64_t size = big_endian(head, 4);
        std::uint64_t header = 8;
        if (size == 1) {
            if (!read_at(fd, at + 8, head + 8, 8)) return std::nullopt;
            size = big_endian(head + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        if (size < header || size > end - at) return std::nullopt;
        if (std::string_view(head + 4, 4) == "moov") {
            if (size - header > MOST_HEADER_BYTES) return std::nullopt;
            std::string body(static_cast<std::size_t>(size - header), '\0');
            if (!read_at(fd, at + header, body.data(), body.size())) return std::nullopt;
            return body;
        }
        at += size;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> mp4_video_frames(const std::filesystem::path& movie) {
    const std::optional<std::string> moov = movie_box(movie);
    if (!moov) return std::nullopt;
    // A fragmented movie's header counts only the samples before its fragments.
    if (child(*moov, "mvex")) return std::nullopt;
    std::string_view rest = *moov;
    Box trak;
    while (next_box(rest, trak)) {
        if (trak.type != "trak") continue;
        const auto mdia = child(trak.body, "mdia");
        const auto hdlr = mdia ? child(*mdia, "hdlr") : std::nullopt;
        // version and flags, a reserved word, then the handler's type
        if (!hdlr || hdlr->size() < 12 || hdlr->substr(8, 4) != "vide") continue;
        const auto minf = child(*mdia, "minf");
        const auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
        if (!stbl) return std::nullopt;
        // Both sample size tables hold the count after version, flags and one word.
        auto table = child(*stbl, "stsz");
        if (!table) table = child(*stbl, "stz2");
        if (!table || table->size() < 12) return std::nullopt;
        const auto count = static_cast<std::int64_t>(big_endian(table->data() + 8, 4));
        return count > 0 ? std::optional<std::int64_t>(count) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tsy::erase_cpu
