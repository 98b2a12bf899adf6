#pragma once
// The process-wide random generator, and the random source interface that code takes
// when a caller (a test) may want to script the draws.
//
// The shared generator is seeded once from the operating system's entropy and guarded by
// a lock, so any thread may draw from it. Tests can route every draw of the shared
// generator to a source of their own for a while (ScopedOverride) or hand a source
// directly to the code under test.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tsy::random {

// A source of uniform draws.
class Source {
public:
    virtual ~Source() = default;
    // A uniform number in [0, 1).
    virtual double random() = 0;
    // A uniform number between a and b: a + (b - a) * random().
    virtual double uniform(double a, double b) { return a + (b - a) * random(); }
};

// Draws from the shared generator (or its override, while one is installed).
double random();
double uniform(double a, double b);
// Reseeds the shared generator (for reproducible runs).
void seed(std::uint64_t value);

// A Source that draws from the shared generator; the same object every call.
Source& shared();

// While it lives, every draw of the shared generator is taken from `source`.
// Overrides nest: the previous one comes back when this one ends.
class ScopedOverride {
public:
    explicit ScopedOverride(std::shared_ptr<Source> source);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    std::shared_ptr<Source> previous_;
};

// A source that hands out a fixed list of unit draws in order; uniform maps the next
// unit draw onto its range. Running out of draws throws IndexError. Thread-safe.
class Scripted : public Source {
public:
    explicit Scripted(std::vector<double> units);
    double random() override;
    // How many draws were taken so far (random and uniform alike).
    std::size_t draws() const;
    // Draws left.
    std::size_t remaining() const;

private:
    mutable std::mutex mutex_;
    std::vector<double> units_;
    std::size_t next_ = 0;
};

// 32 bits straight from the operating system's random source.
std::uint32_t os_random_u32();

// A random (version 4) UUID as 32 lowercase hexadecimal digits, from the operating
// system's random source.
std::string uuid4_hex();

}  // namespace tsy::random
