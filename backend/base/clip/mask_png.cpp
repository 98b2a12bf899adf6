#include "backend/base/clip/mask_png.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <queue>
#include <utility>
#include <vector>

#include <libdeflate.h>

#include "backend/base/core/errors.h"

namespace tsy::mask_png {

namespace {

// Deflate's length codes (257 on): the shortest length each stands for, and its extra bits.
constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int MIN_MATCH = 3, MAX_MATCH = 258;
constexpr int LITERALS = 256, END_OF_BLOCK = 256, LITLEN_CODES = 286;
// Every match is a run of the byte before, at distance 1 (code 0). Code 1 is given a length
// too, so that the distance code is complete, as strict readers want it.
constexpr int DIST_CODES = 2;
constexpr int CODELEN_CODES = 19;
constexpr std::array<std::uint8_t, CODELEN_CODES> CODELEN_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};
// Symbols a block holds before it is written: its codes fit what the picture's part holds,
// and the symbols wait in a small buffer.
constexpr std::size_t BLOCK_SYMBOLS = std::size_t{1} << 16;
// A match symbol carries this bit above its length; a literal is its byte.
constexpr std::uint32_t MATCH = 1u << 16;

// The length code (0..28, for 257..285) of each match length.
const std::array<std::uint8_t, MAX_MATCH + 1>& length_codes() {
    static const std::array<std::uint8_t, MAX_MATCH + 1> codes = [] {
        std::array<std::uint8_t, MAX_MATCH + 1> c{};
        for (int code = 0; code < 29; ++code) {
            const int last = code == 28 ? MAX_MATCH : LENGTH_BASE[code + 1] - 1;
            for (int len = LENGTH_BASE[code]; len <= last; ++len) c[len] = static_cast<std::uint8_t>(code);
        }
        return c;
    }();
    return codes;
}

// Huffman code lengths for `freq` of at most `limit` bits. At least two symbols get a code,
// so that every code is complete: a lone symbol is given a partner that is never written.
std::vector<std::uint8_t> code_lengths(std::vector<std::uint32_t> freq, int limit) {
    const int n = static_cast<int>(freq.size());
    int used = 0, first = -1;
    for (int i = 0; i < n; ++i)
        if (freq[i]) {
            ++used;
            if (first < 0) first = i;
        }
    if (used == 0) freq[0] = freq[1] = 1;
    else if (used == 1) freq[first == 0 ? 1 : 0] = 1;
    std::vector<std::uint8_t> lengths(static_cast<std::size_t>(n), 0);
    while (true) {
        // The tree: leaves 0..n-1, inner nodes after them; ties go to the lower index, so
        // the same picture always gives the same file.
        std::vector<int> parent(static_cast<std::size_t>(2 * n), -1);
        using Entry = std::pair<std::uint64_t, int>;
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
        for (int i = 0; i < n; ++i)
            if (freq[i]) queue.emplace(freq[i], i);
        int next = n;
        while (queue.size() > 1) {
            const Entry a = queue.top();
            queue.pop();
            const Entry b = queue.top();
            queue.pop();
            parent[static_cast<std::size_t>(a.second)] = parent[static_cast<std::size_t>(b.second)] = next;
            queue.emplace(a.first + b.first, next++);
        }
        int longest = 0;
        for (int i = 0; i < n; ++i) {
            if (!freq[i]) continue;
            int depth = 0;
            for (int at = i; parent[static_cast<std::size_t>(at)] >= 0; at = parent[static_cast<std::size_t>(at)]) ++depth;
            lengths[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(depth);
            longest = std::max(longest, depth);
        }
        if (longest <= limit) return lengths;
        // Too deep: flatter counts give a flatter tree; all equal, it is as flat as can be.
        for (std::uint32_t& f : freq)
            if (f) f = std::max<std::uint32_t>(1, f >> 1);
    }
}

// The canonical codes of `lengths`, bit-reversed as deflate writes them.
std::vector<std::uint16_t> canonical_codes(const std::vector<std::uint8_t>& lengths) {
    std::array<int, 16> count{};
    for (const std::uint8_t len : lengths) ++count[len];
    count[0] = 0;
    std::array<int, 16> next{};
    int code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + count[static_cast<std::size_t>(bits - 1)]) << 1;
        next[static_cast<std::size_t>(bits)] = code;
    }
    std::vector<std::uint16_t> codes(lengths.size(), 0);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const int len = lengths[i];
        if (!len) continue;
        const int c = next[static_cast<std::size_t>(len)]++;
        int reversed = 0;
        for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1) << (len - 1 - b);
        codes[i] = static_cast<std::uint16_t>(reversed);
    }
    return codes;
}

// Deflate's bits, the first in the lowest bit of each byte.
class Bits {
public:
    explicit Bits(std::string& out) : out_(out) {}
    void put(std::uint32_t value, int count) {
        acc_ |= static_cast<std::uint64_t>(value) << filled_;
        filled_ += count;
        while (filled_ >= 8) {
            out_.push_back(static_cast<char>(acc_ & 0xff));
            acc_ >>= 8;
            filled_ -= 8;
        }
    }
    // The last byte, its unused bits zero.
    void finish() {
        if (filled_ > 0) out_.push_back(static_cast<char>(acc_ & 0xff));
        acc_ = 0;
        filled_ = 0;
    }

private:
    std::string& out_;
    std::uint64_t acc_ = 0;
    int filled_ = 0;
};

// The code-length sequence of a block's header, with runs of zeros and repeats folded
// (16: the length before, 3-6 times; 17: 3-10 zeros; 18: 11-138 zeros). Each entry is the
// symbol and its extra value.
std::vector<std::pair<int, int>> folded(const std::vector<std::uint8_t>& lengths) {
    std::vector<std::pair<int, int>> out;
    const std::size_t n = lengths.size();
    for (std::size_t i = 0; i < n;) {
        const int len = lengths[i];
        std::size_t run = 1;
        while (i + run < n && lengths[i + run] == len) ++run;
        i += run;
        if (len == 0) {
            while (run >= 11) {
                const std::size_t take = std::min<std::size_t>(run, 138);
                out.emplace_back(18, static_cast<int>(take - 11));
                run -= take;
            }
            if (run >= 3) {
                out.emplace_back(17, static_cast<int>(run - 3));
                run = 0;
            }
            for (; run > 0; --run) out.emplace_back(0, 0);
            continue;
        }
        out.emplace_back(len, 0);
        --run;
        while (run >= 3) {
            const std::size_t take = std::min<std::size_t>(run, 6);
            out.emplace_back(16, static_cast<int>(take - 3));
            run -= take;
        }
        for (; run > 0; --run) out.emplace_back(len, 0);
    }
    return out;
}

// One block of symbols under codes built for them.
void write_block(Bits& bits, const std::vector<std::uint32_t>& symbols, bool last) {
    const auto& codes_of_length = length_codes();
    std::vector<std::uint32_t> freq(LITLEN_CODES, 0);
    for (const std::uint32_t s : symbols)
        ++freq[s & MATCH ? static_cast<std::size_t>(257 + codes_of_length[s & 0xffff]) : s];
    freq[END_OF_BLOCK] = 1;
    const std::vector<std::uint8_t> litlen = code_lengths(freq, 15);
    const std::vector<std::uint16_t> litlen_code = canonical_codes(litlen);
    const std::vector<std::uint8_t> dist(DIST_CODES, 1);

    int n_lit = LITLEN_CODES;
    while (n_lit > 257 && litlen[static_cast<std::size_t>(n_lit - 1)] == 0) --n_lit;
    std::vector<std::uint8_t> all(litlen.begin(), litlen.begin() + n_lit);
    all.insert(all.end(), dist.begin(), dist.end());
    const std::vector<std::pair<int, int>> header = folded(all);
    std::vector<std::uint32_t> cl_freq(CODELEN_CODES, 0);
    for (const auto& [symbol, extra] : header) ++cl_freq[static_cast<std::size_t>(symbol)];
    const std::vector<std::uint8_t> cl_len = code_lengths(cl_freq, 7);
    const std::vector<std::uint16_t> cl_code = canonical_codes(cl_len);
    int n_cl = CODELEN_CODES;
    while (n_cl > 4 && cl_len[CODELEN_ORDER[static_cast<std::size_t>(n_cl - 1)]] == 0) --n_cl;

    bits.put(last ? 1 : 0, 1);
    bits.put(2, 2);  // codes of the block's own
    bits.put(static_cast<std::uint32_t>(n_lit - 257), 5);
    bits.put(DIST_CODES - 1, 5);
    bits.put(static_cast<std::uint32_t>(n_cl - 4), 4);
    for (int i = 0; i < n_cl; ++i) bits.put(cl_len[CODELEN_ORDER[static_cast<std::size_t>(i)]], 3);
    for (const auto& [symbol, extra] : header) {
        bits.put(cl_code[static_cast<std::size_t>(symbol)], cl_len[static_cast<std::size_t>(symbol)]);
        if (symbol == 16) bits.put(static_cast<std::uint32_t>(extra), 2);
        else if (symbol == 17) bits.put(static_cast<std::uint32_t>(extra), 3);
        else if (symbol == 18) bits.put(static_cast<std::uint32_t>(extra), 7);
    }
    for (const std::uint32_t s : symbols) {
        if (!(s & MATCH)) {
            bits.put(litlen_code[s], litlen[s]);
            continue;
        }
        const int len = static_cast<int>(s & 0xffff);
        const int code = codes_of_length[static_cast<std::size_t>(len)];
        const std::size_t symbol = static_cast<std::size_t>(257 + code);
        bits.put(litlen_code[symbol], litlen[symbol]);
        if (LENGTH_EXTRA[static_cast<std::size_t>(code)])
            bits.put(static_cast<std::uint32_t>(len - LENGTH_BASE[static_cast<std::size_t>(code)]),
                     LENGTH_EXTRA[static_cast<std::size_t>(code)]);
        bits.put(0, 1);  // distance 1
    }
    bits.put(litlen_code[END_OF_BLOCK], litlen[END_OF_BLOCK]);
}

// The filtered rows as deflate symbols: each byte that repeats the one before it joins a
// run, written as matches at distance 1; every other byte is a literal.
class RunCoder {
public:
    explicit RunCoder(std::string& out) : bits_(out) { symbols_.reserve(BLOCK_SYMBOLS + 8); }

    void add(const std::uint8_t* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (prev_ >= 0 && p[i] == prev_) {
                const std::uint64_t pattern = 0x0101010101010101ull * static_cast<std::uint8_t>(prev_);
                std::size_t j = i + 1;
                for (std::uint64_t word; j + 8 <= n; j += 8) {
                    std::memcpy(&word, p + j, 8);
                    if (word != pattern) break;
                }
                while (j < n && p[j] == prev_) ++j;
                run_ += j - i;
                i = j;
                continue;
            }
            end_run();
            literal(p[i]);
            prev_ = p[i];
            ++i;
        }
    }

    void finish() {
        end_run();
        write_block(bits_, symbols_, true);
        symbols_.clear();
        bits_.finish();
    }

private:
    void literal(std::uint8_t b) {
        symbols_.push_back(b);
        if (symbols_.size() >= BLOCK_SYMBOLS) flush();
    }
    void end_run() {
        while (run_ >= static_cast<std::size_t>(MIN_MATCH)) {
            const std::size_t len = std::min<std::size_t>(run_, MAX_MATCH);
            symbols_.push_back(MATCH | static_cast<std::uint32_t>(len));
            run_ -= len;
            if (symbols_.size() >= BLOCK_SYMBOLS) flush();
        }
        for (; run_ > 0; --run_) literal(static_cast<std::uint8_t>(prev_));
    }
    void flush() {
        write_block(bits_, symbols_, false);
        symbols_.clear();
    }

    Bits bits_;
    std::vector<std::uint32_t> symbols_;
    int prev_ = -1;  // the byte before, none at the start
    std::size_t run_ = 0;
};

// A row filtered by its left neighbour: each byte less the one before it (the first as it
// is), sixteen bytes at a time.
void sub_filter(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    using Lanes = std::uint8_t __attribute__((vector_size(16)));
    out[0] = in[0];
    std::size_t x = 1;
    for (; x + 16 <= n; x += 16) {
        Lanes here, before;
        std::memcpy(&here, in + x, 16);
        std::memcpy(&before, in + x - 1, 16);
        const Lanes diff = here - before;
        std::memcpy(out + x, &diff, 16);
    }
    for (; x < n; ++x) out[x] = static_cast<std::uint8_t>(in[x] - in[x - 1]);
}

void put_be32(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

void put_chunk(std::string& out, const char* type, const char* body, std::size_t n) {
    put_be32(out, static_cast<std::uint32_t>(n));
    const std::size_t at = out.size();
    out.append(type, 4);
    out.append(body, n);
    put_be32(out, static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + at, n + 4)));
}

}  // namespace

std::string encode(const cv::Mat& mask) {
    if (mask.empty() || mask.type() != CV_8UC1 || mask.dims != 2)
        throw ValueError("a mask PNG holds an 8-bit one-channel picture, not " + std::to_string(mask.cols) + "x" +
                         std::to_string(mask.rows) + " of type " + std::to_string(mask.type()));
    const std::size_t width = static_cast<std::size_t>(mask.cols);
    std::string stream;
    // The zlib wrapper: deflate with a 32 KiB window, no dictionary.
    stream.push_back(static_cast<char>(0x78));
    stream.push_back(static_cast<char>(0x01));
    std::uint32_t adler = 1;
    {
        RunCoder coder(stream);
        std::vector<std::uint8_t> row(width + 1);
        row[0] = 1;  // each row filtered by its left neighbour
        for (int y = 0; y < mask.rows; ++y) {
            const std::uint8_t* s = mask.ptr<std::uint8_t>(y);
            sub_filter(s, row.data() + 1, width);
            adler = libdeflate_adler32(adler, row.data(), row.size());
            coder.add(row.data(), row.size());
        }
        coder.finish();
    }
    put_be32(stream, adler);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_be32(header, static_cast<std::uint32_t>(mask.cols));
    put_be32(header, static_cast<std::uint32_t>(mask.rows));
    header.append("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, rows filtered, not interlaced
    put_chunk(out, "IHDR", header.data(), header.size());
    // A chunk holds less than 2 GiB; a mask's data takes one.
    constexpr std::size_t CHUNK_MOST = std::size_t{1} << 30;
    for (std::size_t at = 0; at < stream.size(); at += CHUNK_MOST)
        put_chunk(out, "IDAT", stream.data() + at, std::min(CHUNK_MOST, stream.size() - at));
    put_chunk(out, "IEND", "", 0);
    return out;
}

}  // namespace tsy::mask_png
