/*
 * Builds the default run configuration as four JSON sections and hands it out behind a shared
 * pointer once the repository's configuration module has been imported. Each call makes a fresh
 * object, so changes made through one pointer never show in a configuration fetched later.
 */
#include "engines/erase_cpu/config.h"

#include "engines/erase_cpu/repository.h"

namespace tsy::erase_cpu {

Config default_config() {
    Config c;
    // Fields are found by their key text, so a renamed key breaks its readers without a compile
    // error.
    c.video_model = Json{
        {"model_name", ""},
        {"transformer_path", ""},
        {"num_inference_steps", 50},
        {"guidance_scale", 1.0},
        {"temporal_window_size", 85},
        {"denoise_strength", 1.0},
        {"negative_prompt", "The video is not of a high quality, it has a low resolution. "
                            "Watermark present in each frame. The background is solid. "
                            "Strange body and strange trajectory. Distortion."},
        {"zero_out_mask_region", false},
        {"use_vae_mask", false},
        {"stack_mask", false},
        {"use_trimask", true},
        {"use_quadmask", true},
    };
    c.data = Json{
        {"data_rootdir", ""},
        {"sample_size", "384x672"},
        {"max_video_length", 197},
        {"dilate_width", 11},
        {"fps", 12},
    };
    c.system = Json{
        {"seed", 42},
        {"weight_dtype", "bfloat16"},
        {"gpu_memory_mode", "model_cpu_offload_and_qfloat8"},
    };
    c.experiment = Json{
        {"run_seqs", ""},
        {"save_path", ""},
        {"skip_if_exists", false},
    };
    return c;
}

std::shared_ptr<Config> get_config() {
    // Comes first so that a failed import throws before any configuration exists.
    import_module(MODULE_CONFIG);
    return std::make_shared<Config>(default_config());
}

}  // namespace tsy::erase_cpu
