/*
 * Fills a models folder from constants and the engine's own default tables. One entry function
 * writes the files in a fixed order, and small helpers turn its values into JSON or safetensors
 * files. The files have to agree with each other, since tensor shapes and list lengths repeat
 * numbers stated in the JSON configs. There is no rollback: an exception part-way leaves the files
 * already written.
 */
#include "engines/erase_cpu/setup.h"

#include <cstdint>
#include <string>
#include <vector>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/json.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/noise_warp.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/safetensors.h"
#include "engines/erase_cpu/text_encoder_config.h"

namespace tsy::erase_cpu {
namespace {

namespace fs = std::filesystem;
namespace st = safetensors;

void write_json(const fs::path& file, const Json& value) {
    // Under a fresh models root the parent folder does not exist yet, so it is made before the
    // write.
    tsy::durable::make_folders(file.parent_path());
    atomic_io::write_text(file, json::dumps(value, {.indent = 2}) + "\n");
}

// The shape is one-dimensional and taken from the length, so four weights give [4] and a lone gain
// gives [1].
st::Entry vector_entry(const std::vector<float>& values) {
    return st::f32({static_cast<std::int64_t>(values.size())}, values);
}

void write_pass(const fs::path& file, const std::vector<float>& neighbours, const std::vector<float>& taps,
                float gain) {
    st::save_file({{std::string(PARAM_NEIGHBOUR_WEIGHTS), vector_entry(neighbours)},
                   {std::string(PARAM_STABILISE_TAPS), vector_entry(taps)},
                   {std::string(PARAM_REFINE_GAIN), vector_entry({gain})}},
                  file);
}

}  // namespace

void write_model_folder(const fs::path& models_root) {
    const fs::path base = models_root / std::string(BACKBONE_REL);
    write_json(base / "model_index.json",
               Json{{"_class_name", "CogVideoXFunInpaintPipeline"},
                    {"engine", "cpu engine"},
                    {"scheduler", {"schedulers", "CogVideoXDDIMScheduler"}},
                    {"text_encoder", {"transformers", "T5EncoderModel"}},
                    {"tokenizer", {"transformers", "T5Tokenizer"}},
                    {"transformer", {"videox_fun", "CogVideoXTransformer3DModel"}},
                    {"vae", {"videox_fun", "AutoencoderKLCogVideoX"}}});
    // num_neighbours and stabilise_taps match the lengths of the lists passed to write_pass below
    // (4 weights, 3 taps); change them together.
    write_json(base / std::string(TRANSFORMER_SUBFOLDER) / "config.json",
               Json{{"_class_name", "CogVideoXTransformer3DModel"},
                    {"engine", "cpu engine"},
                    {"in_channels", 16},
                    {"num_neighbours", 4},
                    {"stabilise_taps", 3}});
    // With a ratio of 4 and 16 channels, a 5-frame clip has (5 - 1) / 4 + 1 = 2 latent frames of
    // 16 channels, the grid the fill test passes as latents.
    write_json(base / std::string(VAE_SUBFOLDER) / "config.json",
               Json{{"_class_name", "AutoencoderKLCogVideoX"},
                    {"engine", "cpu engine"},
                    {"temporal_compression_ratio", 4},
                    {"latent_channels", 16},
                    {"scaling_factor", 0.7}});
    write_json(base / "scheduler" / "scheduler_config.json",
               Json{{"_class_name", "CogVideoXDDIMScheduler"}, {"num_train_timesteps", 1000}});
    write_json(base / "tokenizer" / "tokenizer_config.json",
               Json{{"engine", "cpu engine"}, {"lowercase", true}, {"split", "non-alphanumeric"}});

    const fs::path encoder = base / std::string(TEXT_ENCODER_SUBFOLDER);
    write_json(encoder / "config.json", Json{{"_class_name", "T5EncoderModel"},
                                             {"engine", "cpu engine"},
                                             {"vocab_size", TEXT_VOCAB_SIZE},
                                             {"d_model", TEXT_D_MODEL}});
    // Comes after the config, whose write has made the folder save_file puts its temporary file
    // in. The table must hold TEXT_VOCAB_SIZE * TEXT_D_MODEL floats, row by row.
    st::save_file({{"shared.weight", st::f32({TEXT_VOCAB_SIZE, TEXT_D_MODEL}, hashed_embedding_table())}},
                  encoder / std::string(TEXT_ENCODER_WEIGHTS));

    // In both passes the taps are symmetric and sum to 1 (0.25 + 0.5 + 0.25 and 0.2 + 0.6 + 0.2).
    write_pass(models_root / std::string(PASS1_REL), {1.0f, 0.6f, 0.4f, 0.25f}, {0.25f, 0.5f, 0.25f}, 0.8f);
    write_pass(models_root / std::string(PASS2_REL), {1.0f, 0.7f, 0.5f, 0.35f}, {0.2f, 0.6f, 0.2f}, 0.9f);
    noise_warp::save_state_dict(noise_warp::raft_large_default_state(), models_root / std::string(RAFT_REL));
    write_repository(models_root / std::string(REPOSITORY_REL));
}

}  // namespace tsy::erase_cpu
