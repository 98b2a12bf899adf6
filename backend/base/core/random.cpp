/*
 * Uniform draws come from one process-wide Mersenne Twister behind a mutex, unless a
 * ScopedOverride has put another Source in front of it. The free functions look the override up
 * under the lock and call it after releasing it; shared() forwards to them, so code holding that
 * object follows overrides too. Scripted replays a fixed list, while os_random_u32 and uuid4_hex
 * bypass the generator, so neither seed nor an override changes what they give.
 */
#include "backend/base/core/random.h"

#include <array>
#include <random>

#include <fmt/format.h>

#include "backend/base/core/errors.h"

namespace tsy::random {
namespace {

struct SharedGenerator {
    std::mutex mutex;
    std::mt19937_64 engine;
    // Null while no override is installed; guarded by the mutex like the engine.
    std::shared_ptr<Source> override_source;

    SharedGenerator() {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device()};
        engine.seed(seq);
    }
};

SharedGenerator& generator() {
    static SharedGenerator* g = new SharedGenerator();  // never destroyed: usable during exit
    return *g;
}

class SharedSource : public Source {
public:
    double random() override { return tsy::random::random(); }
    double uniform(double a, double b) override { return tsy::random::uniform(a, b); }
};

}  // namespace

double random() {
    auto& g = generator();
    // This copy keeps the source alive if the override ends on another thread during the draw.
    std::shared_ptr<Source> over;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        // Tested under the lock that the engine draw needs anyway. Shifting off 11 of 64 bits
        // leaves at most 9007199254740991, so the result stays below 1.
        if (!g.override_source) {
            // 53 random bits onto [0, 1), as a double can hold them.
            return static_cast<double>(g.engine() >> 11) * (1.0 / 9007199254740992.0);
        }
        over = g.override_source;
    }
    return over->random();
}

double uniform(double a, double b) {
    auto& g = generator();
    std::shared_ptr<Source> over;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        over = g.override_source;
    }
    if (over) return over->uniform(a, b);
    // The lock is already released here, because random() takes it again and the mutex is not
    // recursive. With a = 2, b = 6 and a draw of 0.25 the result is 3.
    return a + (b - a) * random();
}

void seed(std::uint64_t value) {
    auto& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.engine.seed(value);
}

Source& shared() {
    static SharedSource* s = new SharedSource();
    return *s;
}

ScopedOverride::ScopedOverride(std::shared_ptr<Source> source) {
    auto& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    // Each scope restores what it found, so nested overrides must end in the reverse order of
    // their creation.
    previous_ = std::move(g.override_source);
    g.override_source = std::move(source);
}

ScopedOverride::~ScopedOverride() {
    auto& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.override_source = std::move(previous_);
}

Scripted::Scripted(std::vector<double> units) : units_(std::move(units)) {}

double Scripted::random() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused draw leaves next_ unchanged, so it never passes the list's size and remaining()
    // cannot wrap below zero.
    if (next_ >= units_.size()) {
        throw IndexError(fmt::format("scripted random source exhausted after {} draws", next_));
    }
    return units_[next_++];
}

std::size_t Scripted::draws() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
}

std::size_t Scripted::remaining() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_.size() - next_;
}

std::uint32_t os_random_u32() {
    // std::random_device reads the operating system's entropy source on this platform.
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::uint32_t>(device());
}

std::string uuid4_hex() {
    std::array<std::uint32_t, 4> words{};
    for (auto& w : words) w = os_random_u32();
    // Version 4 in the high nibble of byte 6, variant 10xx in the high bits of byte 8.
    words[1] = (words[1] & 0xFFFF0FFFu) | 0x00004000u;
    // Keeps 30 random bits and sets the top two to 10, so this word's first digit is 8, 9, a or b:
    // 0xFFFFFFFF becomes 0xBFFFFFFF.
    words[2] = (words[2] & 0x3FFFFFFFu) | 0x80000000u;
    // Zero padding keeps the length at 32 digits: a word of 0x1f prints as 0000001f.
    return fmt::format("{:08x}{:08x}{:08x}{:08x}", words[0], words[1], words[2], words[3]);
}

}  // namespace tsy::random
