/*
 * Holds the fixed list of models and of the groups that bundle them, and looks entries up by key.
 * The first call that reaches tables() builds both lists and then the two indexes; after that
 * everything is read-only and shared by all callers. Groups name their models by key text alone,
 * and nothing checks those names while building: a wrong one surfaces as KeyError when spec_for is
 * asked for it. An entry's key, group and requirement are separate facts, and the download code
 * follows a group's key lists rather than the entry's own group field.
 */
#include "backend/weightdirs/inventory.h"

#include "backend/base/core/tsy_text.h"
#include "backend/base/mattes/vuro_vared_names.h"

namespace tsy::weightdirs {
namespace {

namespace el_names = tsy::vuro_vared::names;
using tsy_text::not_text;
using tsy_text::tr;

std::string str(std::string_view s) { return std::string(s); }

// Download sources are only those recorded from the publishers: a row whose repository
// id or address has not been recorded carries none, and the program cannot download that
// model (it is installed by hand). Digests likewise: none is recorded yet, so the
// downloader verifies a file by its size. Revisions that are not pinned yet fetch "main".
constexpr std::string_view PTLFLOW_SOURCE = "GitHub ptlflow (release weights1)";
constexpr std::string_view RESEARCH_FEATURE = "Research: optical flow (ptlflow)";

// The keyer's code archive unpacks its runtime entry as a source file of the compute
// interpreter's language; that file marks the archive as unpacked.
constexpr std::string_view KEYER_CODE_SENTINEL = "dirarevovuz/runtime.py";

// The maps hold pointers into the two vectors, so a Tables may be moved, which keeps the elements
// where they are, but a copy's maps would point into the source's vectors.
struct Tables {
    std::vector<ModelSpec> models;
    std::vector<ModelGroup> groups;
    std::map<std::string, const ModelSpec*, std::less<>> by_key;
    std::map<std::string, const ModelGroup*, std::less<>> groups_by_key;
};

// Order here is the order MODELS() hands out. Designated initialisers must follow ModelSpec's
// declaration order, and a field left out keeps its default, so an absent repo_id, sentinel or
// group is part of the entry's meaning.
std::vector<ModelSpec> build_models() {
    std::vector<ModelSpec> m;
    // The 23 entries written out below plus the 4 research rows make 27. The number only saves
    // reallocations; no pointer into m is kept while it grows.
    m.reserve(27);
    // In no group, so no download row covers it and required_model_keys("sam3") is empty although
    // the entry itself is marked required. size_human is a rounded decimal figure kept by hand
    // beside the exact one: 3502763069 bytes is about 3.5 GB.
    m.push_back({
        .key = "sam3",
        .title = tr("Tracking (finds and follows objects)"),
        .rel_path = "models/sam3.1",
        .kind = Kind::dir,
        .requirement = Req::required,
        .feature = tr("Tracking"),
        .sentinel = "sam3.1_multiplex.pt",
        .size_human = "~3.5 GB",
        .source = "Tessaly download server (Meta SAM 3.1, SAM License)",
        .built_rel_path = "models/sam3.1/sam3_trt",
        .size_bytes = 3502763069,
    });
    // The file patterns, byte count and notes come from detail, where other code can reach the
    // same values. The marker model_index.json is itself matched by the patterns; a marker outside
    // them would be left out of the fetch.
    m.push_back({
        .key = "void_backbone",
        .title = tr("Cleanup: base model"),
        .rel_path = "models/CogVideoX-Fun-V1.5-5b-InP",
        .kind = Kind::diffusers,
        .requirement = Req::required,
        .feature = tr("Cleanup, pass 1"),
        .sentinel = "model_index.json",
        .size_human = "~10 GB",
        .source = "HuggingFace alibaba-pai/CogVideoX-Fun-V1.5-5b-InP",
        .notes = detail::COGVIDEOX_BACKBONE_NOTES,
        .group = "void",
        .repo_id = "alibaba-pai/CogVideoX-Fun-V1.5-5b-InP",
        .revision = "main",
        .allow_patterns = detail::COGVIDEOX_BACKBONE_FILES(),
        .size_bytes = detail::COGVIDEOX_BACKBONE_BYTES,
    });
    m.push_back({
        .key = "void_pass1",
        .title = tr("Cleanup: pass 1"),
        .rel_path = "models/void/void_pass1.safetensors",
        .kind = Kind::file,
        .requirement = Req::required,
        .feature = tr("Cleanup, pass 1"),
        .size_human = "~11 GB",
        .source = "HuggingFace netflix/void-model (apache-2.0)",
        .group = "void",
        .repo_id = "netflix/void-model",
        .revision = "main",
        .hf_filename = "void_pass1.safetensors",
        .size_bytes = 11143042384,
    });
    // Without a repo_id: only source tells where it comes from. It serves pass 2 only, so the void
    // group lists it under optional_keys together with void_pass2.
    m.push_back({
        .key = "void_raft_large",
        .title = tr("Cleanup: motion for pass 2"),
        .rel_path = "models/void/raft_large_C_T_SKHT_V2-ff5fadd5.pth",
        .kind = Kind::file,
        .requirement = Req::optional,
        .feature = tr("Cleanup, pass 2"),
        .size_human = "~21 MB",
        .source = "torchvision Raft_Large_Weights.C_T_SKHT_V2 (BSD-3-Clause)",
        .group = "void",
        .size_bytes = 21106607,
    });
    m.push_back({
        .key = "void_pass2",
        .title = tr("Cleanup: pass 2"),
        .rel_path = "models/void/void_pass2.safetensors",
        .kind = Kind::file,
        .requirement = Req::optional,
        .feature = tr("Cleanup, pass 2"),
        .size_human = "~11 GB",
        .source = "HuggingFace netflix/void-model (apache-2.0)",
        .notes = "Pass 1-only builds omit this.",
        .group = "void",
        .repo_id = "netflix/void-model",
        .revision = "main",
        .hf_filename = "void_pass2.safetensors",
        .size_bytes = 11143042384,
    });
    // Shares its key with the group it belongs to. That works because models and groups have
    // separate indexes: spec_for gives this weights folder, group_for the whole keyer.
    m.push_back({
        .key = "dirarevovuz2",
        .title = tr("Keying: keyer"),
        .rel_path = "models/dirarevovuz2/weights",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("Keying"),
        .sentinel = "dirarevovuz_v2.safetensors",
        .size_human = "~2.7 GB",
        .source = "HuggingFace (DirarevoVuz 2.0 weights)",
        .group = "dirarevovuz2",
        .allow_patterns = {"dirarevovuz_v2.safetensors", "foundation_stats.safetensors"},
        .size_bytes = 2661717584,
    });
    m.push_back({
        .key = "dirarevovuz2_code",
        .title = tr("Keying: code"),
        .rel_path = "models/dirarevovuz2/code",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("Keying"),
        .sentinel = str(KEYER_CODE_SENTINEL),
        .size_human = "~0.2 MB",
        .source = "GitHub (DirarevoVuz 2.0 code, source archive of a pinned commit)",
        .group = "dirarevovuz2",
        .size_bytes = 206486,
    });
    // Excludes by pattern instead of listing what to take: everything in the repository but
    // *.pth.tar files is admitted, including files the publisher may add.
    m.push_back({
        .key = "dirarevovuz2_cradio",
        .title = tr("Keying: image features"),
        .rel_path = "models/dirarevovuz2/vfms/cradio/C-RADIOv4-SO400M",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("Keying"),
        .sentinel = "model.safetensors",
        .size_human = "~1.7 GB",
        .source = "HuggingFace nvidia/C-RADIOv4-SO400M",
        .group = "dirarevovuz2",
        .repo_id = "nvidia/C-RADIOv4-SO400M",
        .ignore_patterns = {"*.pth.tar"},
        .size_bytes = 1725227573,
    });
    m.push_back({
        .key = "dirarevovuz2_moge",
        .title = tr("Keying: depth"),
        .rel_path = "models/dirarevovuz2/vfms/moge/model.pt",
        .kind = Kind::file,
        .requirement = Req::optional,
        .feature = tr("Keying"),
        .size_human = "~0.4 GB",
        .source = "HuggingFace MoGe-2 ViT-B normal (MIT)",
        .group = "dirarevovuz2",
        .hf_filename = "model.pt",
        .size_bytes = 419110160,
    });
    m.push_back({
        .key = "dirarevovuz2_rvm",
        .title = tr("Keying: motion features"),
        .rel_path = "models/dirarevovuz2/vfms/rvm/pretrain_rvm_small16_256_204031069.npz",
        .kind = Kind::file,
        .requirement = Req::optional,
        .feature = tr("Keying"),
        .size_human = "~0.3 GB",
        .source = "Google representations4d (Apache-2.0)",
        .group = "dirarevovuz2",
        .size_bytes = 270086372,
    });
    // Neither a group nor a repository: this entry and the next two only describe where the files
    // belong and how to recognise them.
    m.push_back({
        .key = "ltx_hdr",
        .title = tr("LTX-2.3 HDR (base + gemma + vae)"),
        .rel_path = "models/ltx-2.3-hdr",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("LTX generation"),
        .sentinel = "base",
        .size_human = "~50 GB",
        .source = "ships separately (Lightricks LTX-2.3)",
    });
    m.push_back({
        .key = "ltx_sulphur2",
        .title = tr("LTX Eros / Sulphur-2"),
        .rel_path = "models/sulphur-2",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("LTX Eros presets"),
        .sentinel = "10Eros_v1_bf16.safetensors",
        .size_human = "~25 GB",
        .source = "ships separately",
    });
    m.push_back({
        .key = "zimage_turbo",
        .title = tr("Z-Image Turbo"),
        .rel_path = "models/_ltx_desktop/Z-Image-Turbo",
        .kind = Kind::diffusers,
        .requirement = Req::optional,
        .feature = tr("Z-Image generation"),
        .sentinel = "model_index.json",
        .size_human = "~16 GB",
        .source = "ships separately",
    });
    // No sentinel and no byte count, because the user decides what lies in this folder. The
    // ControlNet and Qwen-VL entries below are built the same way.
    m.push_back({
        .key = "zimage_checkpoints",
        .title = tr("Z-Image custom checkpoints"),
        .rel_path = "models/zimage_checkpoints",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("Z-Image custom checkpoints"),
        .size_human = "varies",
        .source = "user-supplied",
    });
    m.push_back({
        .key = "zimage_controlnet",
        .title = tr("Z-Image ControlNet"),
        .rel_path = "models/zimage_controlnet",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("Z-Image ControlNet"),
        .size_human = "varies",
        .source = "user-supplied",
    });
    m.push_back({
        .key = "qwen_vl",
        .title = tr("Qwen-VL / TE weights"),
        .rel_path = "models/qwen-vl",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("Krea2 text encoder / VLM tools"),
        .size_human = "varies",
        .source = "user-supplied",
        .notes = "The Krea2 text encoder and the joycaption tool still load from this folder; "
                 "local chat is no longer offered (it moved to a cloud service).",
    });
    // Has a repository but no group, so no download row covers it and it is reached by its key
    // through specs_for_keys or spec_for. No size_bytes is given; the size is known here only as
    // text.
    m.push_back({
        .key = "flux2_klein_4b",
        .title = tr("FLUX.2 klein 4B"),
        .rel_path = "models/flux2/FLUX.2-klein-4B",
        .kind = Kind::diffusers,
        .requirement = Req::optional,
        .feature = tr("FLUX.2 image generation"),
        .sentinel = "model_index.json",
        .size_human = "~16 GB",
        .source = "HuggingFace black-forest-labs/FLUX.2-klein-4B (Apache-2.0)",
        .notes = "Distilled 4-step text-to-image model under Apache-2.0, safe for commercial "
                 "use; loaded by the image-generation server through the diffusion library's "
                 "FLUX.2 klein pipeline. Fetched on demand with --download-keys.",
        .repo_id = "black-forest-labs/FLUX.2-klein-4B",
        .revision = "main",
    });
    m.push_back({
        .key = "flux2_klein_9b_stack",
        .title = tr("FLUX.2 klein 9B stack (no transformer)"),
        .rel_path = "models/flux2/FLUX.2-klein-9B",
        .kind = Kind::diffusers,
        .requirement = Req::optional,
        .feature = tr("FLUX.2 image generation (9B checkpoints)"),
        .sentinel = "text_encoder/model-00004-of-00004.safetensors",
        .size_human = "~17 GB",
        .source = "HuggingFace black-forest-labs/FLUX.2-klein-9B (FLUX.2 Non-Commercial licence, "
                  "GATED - accept it on the model page and run huggingface-cli login first)",
        .notes = "Needed only for klein-9B checkpoints, whose transformer expects a joint "
                 "attention width of 12288 (hidden size 4096 x 3) that the shipped klein-4B "
                 "text encoder (2560) cannot supply. Brings the text encoder and tokenizer; "
                 "VAE and scheduler are shared by the family. Fetched on demand with "
                 "--download-keys.",
        .repo_id = "black-forest-labs/FLUX.2-klein-9B",
        .revision = "main",
        .allow_patterns = {"model_index.json", "text_encoder/*", "tokenizer/*", "scheduler/*",
                           "vae/*"},
    });
    m.push_back({
        .key = str(el_names::MODEL_BASE),
        .title = tr("Soft edge: base model"),
        .rel_path = "models/Vuro_Vared/stable-video-diffusion-img2vid-xt",
        .kind = Kind::diffusers,
        .requirement = Req::optional,
        .feature = tr("Soft edge"),
        .sentinel = "model_index.json",
        .size_human = "~0.2 GB",
        .source = "HuggingFace stabilityai/stable-video-diffusion-img2vid-xt",
        .notes = "Stability AI community licence. Only what the loader opens is fetched: the "
                 "half-precision VAE with its configuration, and model_index.json as the "
                 "presence marker. The tuned UNet replaces the base one and its image context "
                 "is all zeros, so the image encoder is never loaded. Sits inside the soft-edge "
                 "folder beside the tuned model.",
        .group = str(el_names::ENGINE),
        .repo_id = "stabilityai/stable-video-diffusion-img2vid-xt",
        .revision = "main",
        .allow_patterns = {"model_index.json", "LICENSE.md", "vae/config.json",
                           "vae/diffusion_pytorch_model.fp16.safetensors"},
        .size_bytes = 196000000,
    });
    // rel_path is the parent of the base model's folder and of built_rel_path, so the folder
    // existing proves nothing about this model; the sentinel config.json directly in it does the
    // telling.
    m.push_back({
        .key = str(el_names::MODEL),
        .title = tr("Soft edge: model"),
        .rel_path = "models/Vuro_Vared",
        .kind = Kind::diffusers,
        .requirement = Req::optional,
        .feature = tr("Soft edge"),
        .sentinel = "config.json",
        .size_human = "~2.9 GB",
        .source = "Tessaly (Tessaly download server)",
        .notes = "The tuned network in half precision, the precision it runs at: config.json "
                 "and its weights, from the Tessaly download server only. The publisher's "
                 "full-precision weights are never downloaded or kept.",
        .built_rel_path = "models/Vuro_Vared/trt",
        .group = str(el_names::ENGINE),
        .size_bytes = 3049459845,
    });
    // Describes the whole folder, while the next entry describes the weights file in it. Only that
    // file is in the mematte group, so the group's size counts the bytes once.
    m.push_back({
        .key = "mematte",
        .title = tr("Fine detail: models"),
        .rel_path = "models/mematte",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = tr("Fine detail"),
        .size_human = "~117 MB",
        .source = "MEMatte release (GoogleDrive)",
    });
    m.push_back({
        .key = "mematte_s_real",
        .title = tr("Fine detail: real-world model"),
        .rel_path = "models/mematte/MEMatte_ViTS_Real.pth",
        .kind = Kind::file,
        .requirement = Req::optional,
        .feature = tr("Fine detail"),
        .size_human = "~117 MB",
        .source = "Tessaly download server (MEMatte release)",
        .built_rel_path = "models/mematte/mematte_trt",
        .group = "mematte",
        .size_bytes = 116874309,
    });
    // Stands outside every group; its three patterns are exact names, so other weight formats in
    // the repository are not taken.
    m.push_back({
        .key = "zimage_depth_dpt",
        .title = tr("DPT-Hybrid MIDAS (depth control)"),
        .rel_path = "models/dpt-hybrid-midas",
        .kind = Kind::dir,
        .requirement = Req::optional,
        .feature = not_text("Z-Image / LTX depth control"),
        .sentinel = "pytorch_model.bin",
        .size_human = "~0.5 GB",
        .source = "HuggingFace Intel/dpt-hybrid-midas",
        .repo_id = "Intel/dpt-hybrid-midas",
        .allow_patterns = {"config.json", "preprocessor_config.json", "pytorch_model.bin"},
        .size_bytes = 489658647,
    });
    // Turns each compact row into a full entry: "videoflow_bof-sintel-c2010097.ckpt" gets the path
    // models/ptlflow/videoflow_bof-sintel-c2010097.ckpt. These entries are in no group, so they
    // stay out of the download rows.
    for (const detail::ResearchRow& row : detail::RESEARCH_ROWS()) {
        ModelSpec spec{
            .key = str(row.key),
            .title = not_text(row.title),
            .rel_path = "models/ptlflow/" + str(row.filename),
            .kind = Kind::file,
            .requirement = Req::optional,
            .feature = not_text(RESEARCH_FEATURE),
            .size_human = str(row.size_human),
            .source = str(PTLFLOW_SOURCE),
            .size_bytes = row.size_bytes,
        };
        // sha256 is filled only where a row has one; with nullopt, as in all four rows now, the
        // field keeps its default.
        if (row.sha256) spec.sha256 = str(*row.sha256);
        m.push_back(std::move(spec));
    }
    return m;
}

// Group order is row order, as download_rows walks this list. A joined group comes after its
// leader here, but row_groups puts the leader first in any case.
std::vector<ModelGroup> build_groups() {
    std::vector<ModelGroup> g;
    // An engine run needs the two members alone. Asking for the optional entries adds 11143042384
    // + 21106607 = 11164148991 bytes.
    g.push_back({
        .key = "void",
        .title = tr("Cleanup (object removal)"),
        .blurb = tr("Erases objects with their shadows and reflections."),
        .member_keys = {"void_backbone", "void_pass1"},
        .optional_keys = {"void_pass2", "void_raft_large"},
        .recommended = true,
        .job_type = "void_cleanup",
    });
    // Leads the soft-edge row. Its own two models come to 196000000 + 3049459845 = 3245459845
    // bytes; the row also covers the mematte group, 116874309 bytes more.
    g.push_back({
        .key = str(el_names::ENGINE),
        .title = tr("Soft edge (Auto enhance)"),
        .blurb = tr("The soft edge of the matte, then its fine detail."),
        .member_keys = {str(el_names::MODEL_BASE), str(el_names::MODEL)},
        .license_note = "Stability AI community license",
        .job_type = str(el_names::JOB),
    });
    // joins takes this group out of the list of rows and adds it to the soft-edge row. It must
    // equal the leader's key exactly; otherwise the group would have neither a row of its own nor
    // a place in another.
    g.push_back({
        .key = "mematte",
        .title = tr("Fine detail (Auto enhance)"),
        .blurb = tr("Refine mask edges at 4K/8K without running out of memory."),
        .member_keys = {"mematte_s_real"},
        .license_note = "MIT license (weights distributed by the authors)",
        .job_type = "mematte_alpha",
        .joins = str(el_names::ENGINE),
    });
    // downloads.cpp repeats this key as KEYER_GROUP to hold the row back while the feature is off,
    // so the two must change together or the row would show regardless of the switch.
    g.push_back({
        .key = "dirarevovuz2",
        .title = tr("Keying (DirarevoVuz 2.0)"),
        .blurb = tr("Green and blue screen, its colour taken out of hair."),
        .member_keys = {"dirarevovuz2_code", "dirarevovuz2", "dirarevovuz2_cradio",
                        "dirarevovuz2_moge", "dirarevovuz2_rvm"},
        .license_note = "DirarevoVuz licence (CC BY-NC-SA 4.0 variant): commercial use of the "
                        "results is allowed, selling the tool or offering it as a paid service "
                        "is not",
    });
    return g;
}

// The static local is built once, even when several threads call at the same time; if building
// throws, the next call tries again.
const Tables& tables() {
    static const Tables t = [] {
        Tables out;
        out.models = build_models();
        out.groups = build_groups();
        // Indexes point into the vectors above, which never change again.
        for (const ModelSpec& s : out.models) out.by_key.insert_or_assign(s.key, &s);
        for (const ModelGroup& g : out.groups) out.groups_by_key.insert_or_assign(g.key, &g);
        // Returning out moves it at most, so the vectors keep their buffers and the pointers just
        // taken stay valid.
        return out;
    }();
    return t;
}

}  // namespace

namespace detail {

// A pointer to a literal, set before any code runs, so build_models can read it even if tables()
// is first called while other globals are being set up.
const char* const COGVIDEOX_BACKBONE_NOTES =
    "Only the text encoder, VAE, tokenizer, scheduler configuration and the transformer's "
    "configuration are installed. The repository's own transformer weights (about 11 GB) "
    "are not: the pass 1 and pass 2 checkpoints replace every one of them.";

const std::vector<std::string>& COGVIDEOX_BACKBONE_FILES() {
    static const std::vector<std::string> files = {
        "model_index.json", "scheduler/*", "text_encoder/*", "tokenizer/*", "vae/*",
        "transformer/config.json"};
    return files;
}

const std::vector<ResearchRow>& RESEARCH_ROWS() {
    static const std::vector<ResearchRow> rows = {
        {"ptlflow_waft_twins_a2", "WAFT-twins a2 (optical flow, Sintel)",
         "waft_twins_a2-sintel-c3348f5f.ckpt", "~0.5 GB", std::nullopt, 544294038},
        {"ptlflow_recover_cx", "ReCoVEr-CX (optical flow, Sintel)",
         "recover_cx-sintel-3d446466.ckpt", "~0.15 GB", std::nullopt, 160278462},
        {"ptlflow_videoflow_bof", "VideoFlow-BOF (optical flow, Sintel)",
         "videoflow_bof-sintel-c2010097.ckpt", "~0.05 GB", std::nullopt, 50921979},
        {"ptlflow_flow_anything", "Flow-Anything (optical flow, mixed TSKH)",
         "flow_anything-mixed_tskh432-4786f170.ckpt", "~0.08 GB", std::nullopt, 78898239},
    };
    return rows;
}

const std::map<std::string, const ModelSpec*, std::less<>>& BY_KEY() { return tables().by_key; }
const std::map<std::string, const ModelGroup*, std::less<>>& GROUPS_BY_KEY() {
    return tables().groups_by_key;
}

}  // namespace detail

std::string_view to_string(Kind kind) {
    switch (kind) {
        case Kind::file: return "file";
        case Kind::dir: return "dir";
        case Kind::diffusers: return "diffusers";
        case Kind::ckpt_glob: return "ckpt_glob";
    }
    return "?";
}

std::string_view to_string(Req req) {
    switch (req) {
        case Req::required: return "required";
        case Req::optional: return "optional";
        case Req::autodownload: return "autodownload";
    }
    return "?";
}

const std::vector<ModelSpec>& MODELS() { return tables().models; }
const std::vector<ModelGroup>& GROUPS() { return tables().groups; }

// The reference points into the static list, so callers may keep it. An unknown key throws, so a
// caller unsure of a key must look in BY_KEY itself.
const ModelSpec& spec_for(std::string_view key) {
    const auto& index = detail::BY_KEY();
    auto it = index.find(key);
    if (it == index.end()) throw KeyError(std::string(key));
    return *it->second;
}

const ModelGroup& group_for(std::string_view group_key) {
    const auto& index = detail::GROUPS_BY_KEY();
    auto it = index.find(group_key);
    // required_model_keys avoids this throw by searching the index itself, as an engine may have
    // no group.
    if (it == index.end()) throw KeyError(std::string(group_key));
    return *it->second;
}

}  // namespace tsy::weightdirs
