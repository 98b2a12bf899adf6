#pragma once
// The text encoder loaded only when a prompt needs it: while the pipeline is built the
// loader's request for the encoder is recorded and answered with none; afterwards the
// pipeline's prompt encoding goes through a cache of embeddings on disk and loads the
// encoder, with the recorded request, only for a prompt it has not met before.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::erase_cpu {
class CogVideoXFunInpaintPipeline;
class T5EncoderModel;
}  // namespace tsy::erase_cpu

namespace tsy::erasehost::detail {

namespace fs = std::filesystem;

// One per pipeline build. Made with std::make_shared: attach hands the pipeline an
// operation that owns the holder, so the holder lives exactly as long as that pipeline.
class TextEncoderOnDemand : public std::enable_shared_from_this<TextEncoderOnDemand> {
public:
    static constexpr const char* ENV = "TESSALY_VOID_PROMPT_CACHE";

    // The last request the pipeline loader made for the encoder inside held_back:
    // (positional arguments, keyword arguments), exactly as given.
    std::optional<std::pair<Json, Json>> _request;

    // The switch, read at every call; unset means on.
    static bool enabled();

    // While open (and the switch on), the encoder class's pretrained loader records each
    // request here and answers with no encoder; the class's own loader is back however
    // the scope ends.
    class HeldBack {
    public:
        explicit HeldBack(TextEncoderOnDemand& holder);
        ~HeldBack();
        HeldBack(const HeldBack&) = delete;
        HeldBack& operator=(const HeldBack&) = delete;

    private:
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
    HeldBack held_back() { return HeldBack(*this); }

    // Replays the recorded request on the class's own loader; RuntimeError "the text
    // encoder was never asked for" without one. Writes its load time.
    std::shared_ptr<erase_cpu::T5EncoderModel> _load();

    // Replaces the prompt encoding of `pipeline` (that object alone) with the cached one,
    // when the switch is on and the loader asked for an encoder; else changes nothing.
    void attach(erase_cpu::CogVideoXFunInpaintPipeline& pipeline, const std::string& gpu_memory_mode);

    // 32 lowercase hexadecimal digits: the head of the SHA-256 of the key text.
    std::string _key(const std::vector<std::string>& prompt, std::int64_t max_sequence_length) const;
    // The key text: prompts, sequence length, load dtype, encoder folder, encoder files.
    std::string key_text(const std::vector<std::string>& prompt, std::int64_t max_sequence_length) const;
    // The encoder folder of the recorded request, normalised.
    std::string encoder_folder() const;
};

// A path text normalised lexically: repeated separators collapse, "." components and a
// trailing separator go, ".." takes back the component before it, "" reads ".".
std::string normpath(const std::string& path);

}  // namespace tsy::erasehost::detail
