// The whole-clip MEMatte run: one soft matte per selected frame of the clip from its mask
// sequence, computed by the matting host in one run request, recorded as the clip's MEMatte
// asset.
#include <chrono>

#include "backend/alphaflow/continue_positions.h"
#include "backend/alphaflow/mask_folders.h"
#include "backend/alphaflow/mask_preprocess.h"
#include "backend/alphaflow/mematte/mematte_params.h"
#include "backend/alphaflow/mixin.h"
#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/net_localize.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"

namespace tsy::alphaflow {

namespace {

// The asset the run reads: the record itself when the clip I/O reads it in place, else a
// record of the local copy.
shotmemo::ClipAsset localized(net_localize::LocalizedClipIO& io, const shotmemo::ClipAsset& asset) {
    const fs::path answered = io.input(asset.path);
    if (answered.string() == asset.path) return asset;
    return shotmemo::ClipAsset(answered.string(), asset.asset_type);
}

}  // namespace

std::vector<std::string> MattingPipelinesMixin::_selected_sequence_files(const ClipEntry& clip) {
    const auto asset = shotmemo::model_asset_of(clip);
    if (!asset) return {};
    std::vector<std::string> files = asset->get_frame_files();
    if (!clip.in_out_range) return files;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (clip.in_out_range->contains(static_cast<std::int64_t>(i))) out.push_back(files[i]);
    return out;
}

void MattingPipelinesMixin::run_mematte(ClipEntry& clip, const MematteRunOptions& options) {
    weightbook::pins_resident_model pin(*this);
    std::optional<ProgressContext> own;
    ProgressContext* ctx = &run_context(options.ctx, own, clip.name, "MEMatte");
    const std::string& name = clip.name;

    if (!clip.input_asset) throw RuzevuzidError("Clip '" + name + "' missing input asset for MEMatte");
    if (!clip.mask_asset) throw RuzevuzidError("Clip '" + name + "' missing mask asset for MEMatte");
    if (clip.input_asset->asset_type != shotmemo::ASSET_SEQUENCE)
        throw RuzevuzidError("MEMatte requires an extracted image sequence");

    const auto t_start = std::chrono::steady_clock::now();
    const std::string relative = _cp::alpha_subdir("mematte");
    const fs::path alpha_server = fs::path(clip.root_path) / relative;

    const std::vector<std::string> selected = _selected_sequence_files(clip);
    if (selected.empty()) throw RuzevuzidError("Clip '" + name + "' has no input frames for MEMatte");

    // The alpha folder as it is checked here is the one the run writes, even when it is
    // moved aside and its name linked elsewhere meanwhile.
    const std::vector<held_folder::Pin> held = clip_guard::pin_folders(clip.root_path, {relative}, "MEMatte", true);
    // Its masks and frames are read only as the project's own files, never through a link
    // that leads out of it.
    const clip_guard::ReadScope reads(clip.root_path);
    // Its coverage is read by path: only while the path still leads to the folder checked.
    held_folder::check_in_place(alpha_server);
    _sweep_staging_leftovers(alpha_server);
    auto [names_left, covered] = _filter_uncovered(selected, alpha_server, options.matte_mode);
    if (names_left.empty()) {
        ctx->status(progress_texts::nothing_to_continue(detail::REDO_HINT));
        logger().info("MEMatte: %d frame(s) already covered, nothing to do", covered);
        return;
    }
    if (covered > 0)
        logger().info("MEMatte continue: %d frame(s) already covered, %d to compute", covered, names_left.size());

    const Json engine = _mematte_engine_params(MematteEngineParams{.model_variant = options.model_variant,
                                                                   .trimap_erode_px = options.trimap_erode_px,
                                                                   .trimap_dilate_px = options.trimap_dilate_px,
                                                                   .max_internal_size = options.max_internal_size,
                                                                   .adaptive_trimap = options.adaptive_trimap});
    std::string variant_upper = options.model_variant;
    for (char& c : variant_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    logger().info("MEMatte run for '%s': variant=%s, trimap erode/dilate=%d/%d", name, variant_upper,
                  options.trimap_erode_px, options.trimap_dilate_px);
    ctx->check_cancel();

    std::int64_t frames_written = 0;
    {
        const auto io = net_localize::localized_clip_io(clip.root_path);
        const auto model = shotmemo::model_asset_of(clip);
        if (!model) throw RuzevuzidError("Clip '" + name + "' missing input asset for MEMatte");
        const shotmemo::ClipAsset input = localized(*io, *model);
        // The matting server reads the masks by their paths: a mask of the project that is a
        // link leading out of it (a received project's, another user's) is refused here,
        // naming it, before anything is sent.
        {
            const fs::path mask_folder = fs::path(clip.mask_asset->path).lexically_normal();
            const fs::path below = mask_folder.lexically_relative(fs::path(clip.root_path).lexically_normal());
            if (!below.empty() && *below.begin() != "..")
                clip_guard::checked_frames(clip.root_path, mask_folder, "the MEMatte masks of '" + name + "'");
        }
        const shotmemo::ClipAsset masks = localized(*io, *clip.mask_asset);
        const std::vector<std::string> input_names = names_left;
        if (masks.asset_type != shotmemo::ASSET_SEQUENCE)
            throw RuzevuzidError("Clip '" + name + "': MEMatte needs a mask sequence on disk");

        const auto mask_names = _align_mask_names_to_input_names(input_names, masks.get_frame_files(), clip.start_frame);
        std::int64_t n_matched = 0;
        for (const auto& m : mask_names) n_matched += m ? 1 : 0;
        logger().info("MEMatte masks matched: %d/%d", n_matched, input_names.size());
        if (n_matched == 0)
            throw RuzevuzidError("Clip '" + name +
                                 "': no non-empty masks found for MEMatte. Run segmentation/tracking first.");

        PlateSize plate{0, 0};
        {
            const auto first = frame_io::read_image_frame((fs::path(input.path) / input_names.front()).string());
            if (!first) throw RuzevuzidError("Clip '" + name + "': could not read " + input_names.front());
            plate = {first->rows, first->cols};
        }
        ctx->check_cancel();

        const std::optional<Json> preprocess = _normalize_mask_preprocess(options.mask_preprocess);
        if (preprocess)
            logger().info("MEMatte mask postprocess for '%s': holes=%d dots=%d border=%d", name,
                          (*preprocess)["holes"].get<std::int64_t>(), (*preprocess)["dots"].get<std::int64_t>(),
                          (*preprocess)["border"].get<std::int64_t>());

        const std::string alpha_dir = io->output_dir(relative).string();
        const auto bar = ctx->bar(static_cast<std::int64_t>(input_names.size()));
        const bool exr = input.is_exr_sequence();
        Json decode = Json::object();
        decode["as_float32"] = true;
        decode["gamma_correct_exr"] = exr;
        decode["is_exr_sequence"] = exr;
        decode["highlight_rolloff"] = options.highlight_rolloff;

        HostRunRequest request;
        request.ctx = ctx;
        request.clip_name = name;
        request.frames_dir = input.path;
        request.frame_names = input_names;
        request.masks_dir = masks.path;
        request.mask_names = mask_names;
        request.out_dir = alpha_dir;
        request.plate_size = plate;
        request.crop_windows = std::nullopt;
        request.engine = engine;
        request.decode = decode;
        request.mask_preprocess = preprocess;
        request.progress = [bar](std::int64_t done, std::int64_t) { bar->set_in_section(static_cast<double>(done)); };
        frames_written = _mematte_on_host(request);
        bar->done_all();
        io->sync(relative);
    }

    clip.mematte_asset = shotmemo::ClipAsset(alpha_server.string(), shotmemo::ASSET_SEQUENCE);
    try {
        clip.transition_to(shotmemo::Shotmemo::READY);
    } catch (const std::exception& e) {
        ctx->warn(tr("State transition after the fine detail: {error}", "{error} is the error's own text.",
                     Json{{"error", std::string(e.what())}}));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_start).count();
    logger().info("MEMatte complete for '%s': %d alpha frames in %.1fs", name, frames_written, seconds);
}

}  // namespace tsy::alphaflow
