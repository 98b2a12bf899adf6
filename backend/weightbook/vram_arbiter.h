#pragma once
// Arbitration of the graphics card between the application's own engines (the matting
// host among them) and the generation engines, which run in other processes.
//
// Two kinds of release are registered here:
// - a matting release: what a residency object offers to clear the card of the
//   application's engines before a generation engine loads (release_matting_for_generation
//   calls every one);
// - a generation release: what a generation engine's client offers to give up the card
//   before the matting host or a model family of the application loads
//   (release_generation_for_matting calls every one).
// A registration lasts as long as the handle it returns; dropping the handle withdraws
// it and waits for a call of it that is under way, so a release never runs on an object
// that is gone.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tsy::vram_arbiter {

// Called with a reason text; answers whether anything was freed.
using Release = std::function<bool(const std::string& reason)>;

class Registration {
public:
    struct Entry;
    explicit Registration(std::shared_ptr<Entry> entry);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::shared_ptr<Entry> entry_;
};

[[nodiscard]] std::unique_ptr<Registration> register_matting_release(Release release);
[[nodiscard]] std::unique_ptr<Registration> register_generation_release(Release release);

// Asks every generation engine to free the card for `reason`; true when one of them
// freed something. Failures of one release are logged and the others still run.
bool release_generation_for_matting(const std::string& reason);

// Asks every registered residency to clear the card for a generation engine; true when
// one of them released its engines. Failures are logged and the others still run.
bool release_matting_for_generation(const std::string& reason);

// How many releases of each kind are registered now.
std::size_t matting_release_count();
std::size_t generation_release_count();

}  // namespace tsy::vram_arbiter
