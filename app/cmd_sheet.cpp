#include "app/cmd_sheet.h"
#include "app/commands.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/image_codecs.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/natural_sort.h"
#include "backend/base/core/escape.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/project/project_file.h"
#include "backend/promptbench/colors.h"
#include "backend/promptbench/session.h"
#include "backend/shotdirs/tree.h"
#include "backend/service/service.h"
#include "backend/shotmemo/scan.h"

namespace fs = std::filesystem;

namespace tsy::app {
namespace {

namespace pb = promptbench;

std::vector<fs::path> model_frames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".png" && it->is_regular_file()) names.push_back(it->path().filename().string());
    }
    std::vector<fs::path> frames;
    for (const std::string& name : natural_sort::natsorted(std::move(names))) frames.push_back(folder / name);
    return frames;
}

// `count` indices spread evenly over 0..total-1, first and last included, each once.
std::vector<std::int64_t> spread(std::int64_t total, std::int64_t count) {
    std::vector<std::int64_t> picked;
    count = std::clamp<std::int64_t>(count, 1, total);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t idx =
            count == 1 ? 0 : static_cast<std::int64_t>(std::llround(double(i) * double(total - 1) / double(count - 1)));
        if (picked.empty() || picked.back() != idx) picked.push_back(idx);
    }
    return picked;
}

// Stronger than the viewer's fill: a sheet is looked at small.
constexpr double SHEET_FILL_ALPHA = 0.45;

cv::Scalar bgr_of(const std::optional<std::string>& color) {
    try {
        const auto rgb = pb::color_rgb(color.value_or(std::string(pb::LAYER_COLORS[0])));
        return {double(rgb[2]), double(rgb[1]), double(rgb[0])};
    } catch (const ValueError&) {
        return {107, 107, 255};
    }
}

// The alpha frames of a folder by disk number (PNG or EXR, hidden files left out).
std::map<std::int64_t, fs::path> alpha_frames(const fs::path& folder) {
    std::map<std::int64_t, fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name.empty() || name[0] == '.' || (ext != ".png" && ext != ".exr") || !it->is_regular_file()) continue;
        if (const auto n = frame_naming::parse_disk_number(name)) out[*n] = it->path();
    }
    return out;
}

// An alpha frame as 32-bit floats in 0..1, one plane; empty when it cannot be read.
cv::Mat read_alpha(const fs::path& file) {
    cv::Mat raw = frame_io::read_cv_image(file.string(), cv::IMREAD_UNCHANGED).value_or(cv::Mat());
    if (raw.empty()) return raw;
    if (raw.channels() > 1) {
        std::vector<cv::Mat> planes;
        cv::split(raw, planes);
        raw = planes.size() == 4 ? planes[3] : planes[0];
    }
    cv::Mat f;
    const double scale = raw.depth() == CV_8U ? 1.0 / 255.0 : raw.depth() == CV_16U ? 1.0 / 65535.0 : 1.0;
    raw.convertTo(f, CV_32F, scale);
    return f;
}

// Light and dark squares of `side` pixels, the usual backdrop for judging a matte's edges.
cv::Mat checkerboard(cv::Size size, int side) {
    cv::Mat board(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const float v = ((x / side + y / side) % 2) ? 0.35f : 0.65f;
            board.at<cv::Vec3f>(y, x) = {v, v, v};
        }
    return board;
}

// Layer names are the user's and hold any letters ("Tête", "Łódź", "Мост"): they are drawn
// with an outline font that has them, through FreeType. OpenCV's own Hershey fonts draw
// only ASCII and stay as the fallback when the font is not installed.
constexpr const char* SHEET_FONT = TSY_SHEET_FONT;

// The pixel height of FreeType text that matches the Hershey text of `scale`.
int font_height(double scale) { return std::max(8, static_cast<int>(std::lround(scale * 28.0))); }

cv::freetype::FreeType2* sheet_font() {
    static cv::Ptr<cv::freetype::FreeType2> font = []() -> cv::Ptr<cv::freetype::FreeType2> {
        std::error_code ec;
        if (!fs::is_regular_file(SHEET_FONT, ec)) return nullptr;
        try {
            cv::Ptr<cv::freetype::FreeType2> f = cv::freetype::createFreeType2();
            f->loadFontData(SHEET_FONT, 0);
            return f;
        } catch (const cv::Exception&) {
            return nullptr;
        }
    }();
    return font.get();
}

int text_width(const std::string& text, double scale) {
    int base = 0;
    if (cv::freetype::FreeType2* font = sheet_font())
        return font->getTextSize(text, font_height(scale), -1, &base).width;
    return cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &base).width;
}

// Text that stays readable on any picture: a dark rim under the text in `colour`.
void put_label(cv::Mat& image, const std::string& text, cv::Point origin, const cv::Scalar& colour,
               double scale = 0.5) {
    if (cv::freetype::FreeType2* font = sheet_font()) {
        const int height = font_height(scale);
        font->putText(image, text, origin, height, {0, 0, 0}, 2, cv::LINE_AA, true);
        font->putText(image, text, origin, height, colour, -1, cv::LINE_AA, true);
        return;
    }
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, {0, 0, 0}, 3, cv::LINE_AA);
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
}

// The sheets are pictures: a file name without a picture extension would leave the writer
// guessing, so it is refused with what to type instead.
void check_picture_out(const fs::path& out, std::string_view command) {
    std::string ext = out.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext.empty() || !image_codecs::can_write("x" + ext))
        throw ValueError(fmt::format("{} --out '{}': the file name needs a picture extension; type for example "
                                     "--out {}.png",
                                     command, out.string(), (out.parent_path() / out.stem()).string()));
}

// The matting engines whose per-layer alphas a matte sheet shows, with the job that makes
// them. A name is matched without regard to case and is never used as a path.
struct SheetEngine {
    std::string_view name;
    std::string_view job;
};
constexpr SheetEngine SHEET_ENGINES[] = {{"mematte", "run-job PROJECT --kind mematte_alpha"},
                                         {"vuro_vared", "run-job PROJECT --kind vuro_vared_alpha --per-object"}};

const SheetEngine& sheet_engine(const std::string& typed) {
    std::string folded = typed;
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const SheetEngine& e : SHEET_ENGINES)
        if (folded == e.name) return e;
    std::string names;
    for (const SheetEngine& e : SHEET_ENGINES) names += (names.empty() ? "" : " or ") + std::string(e.name);
    throw ValueError(fmt::format("matte-sheet --engine '{}' is not a matting engine; type --engine {}", typed, names));
}

const cv::Scalar SHEET_BACKGROUND{32, 32, 32};
const cv::Scalar LABEL_WHITE{255, 255, 255};
constexpr int SHEET_GAP = 4;
// The longest side of a sheet's tile: a sheet shows what was tracked and matted, and an 8K
// plate drawn at its own size would make a sheet of gigabytes.
constexpr int MAX_TILE_SIDE = 960;

// A frame as a tile: scaled down to fit MAX_TILE_SIDE (never up), or to `cell` once the
// first tile has set it.
cv::Mat as_tile(const cv::Mat& frame, std::optional<cv::Size> cell = std::nullopt) {
    cv::Size size = cell.value_or(frame.size());
    if (!cell && std::max(frame.cols, frame.rows) > MAX_TILE_SIDE) {
        const double scale = double(MAX_TILE_SIDE) / double(std::max(frame.cols, frame.rows));
        size = cv::Size(std::max(1, int(std::lround(frame.cols * scale))), std::max(1, int(std::lround(frame.rows * scale))));
    }
    if (size == frame.size()) return frame;
    cv::Mat tile;
    cv::resize(frame, tile, size, 0, 0, cv::INTER_AREA);
    return tile;
}
constexpr double LEGEND_SCALE = 0.5;
constexpr int LEGEND_LINE = 22;
constexpr int SWATCH = 12;

struct LegendEntry {
    std::string text;
    cv::Scalar colour;
};

// A strip `width` pixels wide naming each layer in its colour, a filled swatch before
// each name, the entries wrapped onto as many lines as they need.
cv::Mat legend_strip(const std::vector<LegendEntry>& entries, int width) {
    std::vector<std::pair<cv::Point, const LegendEntry*>> placed;
    int x = SHEET_GAP, line = 0;
    for (const LegendEntry& e : entries) {
        const int need = SWATCH + 6 + text_width(e.text, LEGEND_SCALE) + 14;
        if (x > SHEET_GAP && x + need > width) {
            x = SHEET_GAP;
            ++line;
        }
        placed.push_back({{x, line * LEGEND_LINE}, &e});
        x += need;
    }
    cv::Mat strip((line + 1) * LEGEND_LINE + SHEET_GAP, width, CV_8UC3, SHEET_BACKGROUND);
    for (const auto& [at, e] : placed) {
        const int mid = at.y + LEGEND_LINE / 2;
        cv::rectangle(strip, cv::Rect(at.x, mid - SWATCH / 2, SWATCH, SWATCH), e->colour, cv::FILLED);
        put_label(strip, e->text, {at.x + SWATCH + 6, mid + 5}, e->colour, LEGEND_SCALE);
    }
    return strip;
}

// What both sheets draw from: the project's clip, its model frames and the session's
// visible layers. Fails naming the project or the clip when there is nothing to draw.
struct SheetInputs {
    shotmemo::ClipEntry clip;
    std::vector<fs::path> frames;
    pb::LayerList layers;
};

SheetInputs sheet_inputs(const fs::path& project_dir) {
    const std::vector<shotmemo::ClipEntry> clips = shotmemo::scan_project_clips(project_dir.string());
    if (clips.empty()) throw ValueError("the project in " + project_dir.string() + " holds no clip");
    SheetInputs in{clips.front(), {}, {}};
    const std::optional<std::string> frames_dir = in.clip.model_frames_dir();
    if (frames_dir) in.frames = model_frames(*frames_dir);
    if (in.frames.empty()) throw ValueError("clip '" + in.clip.name + "' has no model frames to show");
    const std::optional<Json> doc = project::read_project_json(project_dir);
    const std::optional<pb::Promptbench> session =
        doc ? pb::Promptbench::stored_in(*doc, project::project_file(project_dir).value_or(project_dir)) : std::nullopt;
    if (session) in.layers = session->visible_layers();
    return in;
}

}  // namespace

std::int64_t write_matte_sheet(const fs::path& project_dir, const MatteSheetRequest& request, std::ostream& out) {
    const SheetInputs in = sheet_inputs(project_dir);
    const shotmemo::ClipEntry& clip = in.clip;
    // A sheet shows the project's own pictures as the jobs read them: none through a link
    // that leads out of the project, and its frames from the folder checked here.
    const clip_guard::ReadScope reads(clip.root_path);
    const std::vector<held_folder::Pin> frames_held = clip_guard::pin_reads({in.frames.front().parent_path()}, "matte-sheet");
    const std::vector<fs::path>& frames = in.frames;
    const pb::LayerList& layers = in.layers;
    if (request.engines.empty()) throw ValueError("no matting engine named for the matte sheet");
    std::vector<const SheetEngine*> engines;
    for (const std::string& typed : request.engines) engines.push_back(&sheet_engine(typed));
    check_picture_out(request.out, "matte-sheet");
    if (layers.empty())
        throw ValueError("the session of clip '" + clip.name + "' has no layers whose mattes the sheet could show");
    const std::vector<std::int64_t> shown = spread(std::int64_t(frames.size()), std::max<std::int64_t>(request.frames, 1));

    // The plates once, as floats: every row composites the same frames.
    std::vector<cv::Mat> plates;
    for (std::int64_t idx : shown) {
        cv::Mat plate = frame_io::read_cv_image(frames[std::size_t(idx)].string(), cv::IMREAD_COLOR).value_or(cv::Mat());
        if (plate.empty()) throw ValueError("cannot read frame " + frames[std::size_t(idx)].string());
        plate = as_tile(plate, plates.empty() ? std::nullopt : std::optional<cv::Size>(plates.front().size()));
        cv::Mat fg;
        plate.convertTo(fg, CV_32FC3, 1.0 / 255.0);
        plates.push_back(fg);
    }
    const cv::Size cell = plates.front().size();
    const cv::Mat board = checkerboard(cell, 8);

    // One row per engine and layer, each headed by the engine and the layer's name.
    struct Row {
        std::string engine;
        std::string layer;
        cv::Scalar colour;
        std::vector<cv::Mat> tiles;
    };
    std::vector<Row> rows;
    std::int64_t laid = 0;
    for (const SheetEngine* chosen : engines) {
        const std::string engine(chosen->name);
        for (const auto& layer : layers) {
            const std::string rel = shotdirs::alpha_layer_subdir(engine, layer->object_id);
            const fs::path dir = fs::path(clip.root_path) / rel;
            const std::vector<held_folder::Pin> held = clip_guard::pin_reads({dir}, "matte-sheet");
            const auto found = alpha_frames(dir);
            double sum = 0.0;
            std::int64_t read = 0;
            for (const auto& [n, file] : found) {
                const cv::Mat a = read_alpha(file);
                if (a.empty()) throw ValueError("cannot read alpha frame " + file.string());
                sum += cv::mean(a)[0];
                ++read;
            }
            std::vector<std::string> markers;
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (it->is_regular_file() && (name[0] == '.' || it->path().extension() == ".json"))
                    markers.push_back(name);
            }
            std::sort(markers.begin(), markers.end());
            std::string marker_text;
            for (const std::string& m : markers) marker_text += " " + m;
            out << fmt::format("{} layer {} '{}': {}: {} frame(s){}{}\n", engine, layer->object_id,
                               values::escape_controls(layer->name), values::escape_controls(rel), found.size(),
                               read ? fmt::format(", mean alpha {:.3f}", sum / double(read)) : "",
                               markers.empty() ? "" : ", markers:" + values::escape_controls(marker_text));

            // A layer this engine has not matted gets its line above but no row.
            if (found.empty()) continue;
            Row row{engine, layer->name, bgr_of(layer->color), {}};
            for (std::size_t s = 0; s < shown.size(); ++s) {
                const std::int64_t disk = clip.start_frame + shown[s];
                cv::Mat alpha(cell, CV_32F, cv::Scalar(0));
                if (const auto it = found.find(disk); it != found.end()) {
                    alpha = read_alpha(it->second);
                    if (alpha.empty()) throw ValueError("cannot read alpha frame " + it->second.string());
                    if (alpha.size() != cell) cv::resize(alpha, alpha, cell, 0, 0, cv::INTER_LINEAR);
                    ++laid;
                }
                cv::Mat a3;
                cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, a3);
                const cv::Mat comp = plates[s].mul(a3) + board.mul(cv::Scalar(1, 1, 1) - a3);
                cv::Mat tile;
                comp.convertTo(tile, CV_8UC3, 255.0);
                put_label(tile, std::to_string(disk), {6, 18}, LABEL_WHITE);
                row.tiles.push_back(tile);
            }
            rows.push_back(std::move(row));
        }
    }

    if (rows.empty()) {
        std::string jobs;
        for (const SheetEngine* e : engines) jobs += (jobs.empty() ? "" : ", or ") + std::string(e->job);
        throw ValueError("no soft mattes of the layers of clip '" + clip.name + "' to show: run a matting job (" +
                         jobs + ") first");
    }

    // The heading column is as wide as its longest line: the engine, or the layer's
    // swatch and name.
    int head = 0;
    for (const Row& row : rows)
        head = std::max({head, text_width(row.engine, LEGEND_SCALE), SWATCH + 6 + text_width(row.layer, LEGEND_SCALE)});
    // The labels' dark rim reaches past the text on both sides.
    head += 2 * SHEET_GAP + 4;
    const int cols = int(shown.size());
    cv::Mat sheet(int(rows.size()) * cell.height + (int(rows.size()) + 1) * SHEET_GAP,
                  head + cols * cell.width + (cols + 1) * SHEET_GAP, CV_8UC3, SHEET_BACKGROUND);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int top = SHEET_GAP + int(r) * (cell.height + SHEET_GAP);
        const int mid = top + cell.height / 2;
        put_label(sheet, rows[r].engine, {SHEET_GAP, mid - 4}, LABEL_WHITE, LEGEND_SCALE);
        cv::rectangle(sheet, cv::Rect(SHEET_GAP, mid + 14 - SWATCH + 1, SWATCH, SWATCH), rows[r].colour, cv::FILLED);
        put_label(sheet, rows[r].layer, {SHEET_GAP + SWATCH + 6, mid + 14}, rows[r].colour, LEGEND_SCALE);
        for (std::size_t c = 0; c < rows[r].tiles.size(); ++c)
            rows[r].tiles[c].copyTo(
                sheet(cv::Rect(head + SHEET_GAP + int(c) * (cell.width + SHEET_GAP), top, cell.width, cell.height)));
    }
    if (!request.out.parent_path().empty()) tsy::durable::make_folders(request.out.parent_path());
    if (!atomic_io::atomic_imwrite(request.out.string(), sheet))
        throw ValueError("cannot write the matte sheet " + request.out.string());
    out << "matte sheet: " << values::escape_controls(request.out.string()) << " (" << cols << " frame(s) of '"
        << values::escape_controls(clip.name) << "', "
        << rows.size() << " row(s) of engine and layer, over a checkerboard)\n";
    return laid;
}

std::int64_t write_contact_sheet(const fs::path& project_dir, const ContactSheetRequest& request, std::ostream& out) {
    const SheetInputs in = sheet_inputs(project_dir);
    const shotmemo::ClipEntry& clip = in.clip;
    const std::vector<fs::path>& frames = in.frames;
    const pb::LayerList& layers = in.layers;
    const fs::path masks_base = fs::path(clip.root_path) / shotdirs::sam_subdir();
    check_picture_out(request.out, "contact-sheet");
    // The project's own pictures as the jobs read them: none through a link that leads out
    // of the project, the frames and each layer's masks from the folders checked here.
    const clip_guard::ReadScope reads(clip.root_path);
    std::vector<fs::path> read_folders{frames.front().parent_path()};
    for (const auto& layer : layers)
        read_folders.push_back(mask_publish::layer_frame_path(masks_base, layer->object_id, 0, clip.start_frame).parent_path());
    const std::vector<held_folder::Pin> held = clip_guard::pin_reads(read_folders, "contact-sheet");

    const std::vector<std::int64_t> shown = spread(std::int64_t(frames.size()), std::max<std::int64_t>(request.frames, 1));
    std::vector<std::vector<std::int64_t>> masked(layers.size());
    std::vector<cv::Mat> tiles;
    std::int64_t overlays = 0;
    for (std::int64_t idx : shown) {
        cv::Mat tile = frame_io::read_cv_image(frames[std::size_t(idx)].string(), cv::IMREAD_COLOR).value_or(cv::Mat());
        if (tile.empty()) throw ValueError("cannot read frame " + frames[std::size_t(idx)].string());
        tile = as_tile(tile, tiles.empty() ? std::nullopt : std::optional<cv::Size>(tiles.front().size()));
        // Tints first, outlines over every tint: where two layers overlap, both edges show.
        std::vector<std::pair<std::vector<std::vector<cv::Point>>, cv::Scalar>> outlines;
        for (std::size_t l = 0; l < layers.size(); ++l) {
            const fs::path mask_file = mask_publish::layer_frame_path(masks_base, layers[l]->object_id, idx, clip.start_frame);
            std::error_code ec;
            if (!fs::is_regular_file(mask_file, ec)) continue;
            cv::Mat mask = frame_io::read_cv_image(mask_file.string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
            if (mask.empty()) throw ValueError("cannot read mask " + mask_file.string());
            if (mask.size() != tile.size()) cv::resize(mask, mask, tile.size(), 0, 0, cv::INTER_NEAREST);
            cv::Mat inside = mask > 127;
            // An empty mask (the object left the frame) is no mask on that frame.
            if (cv::countNonZero(inside) == 0) continue;
            const cv::Scalar colour = bgr_of(layers[l]->color);
            cv::Mat tint(tile.size(), tile.type(), colour);
            cv::Mat blended;
            cv::addWeighted(tile, 1.0 - SHEET_FILL_ALPHA, tint, SHEET_FILL_ALPHA, 0.0, blended);
            blended.copyTo(tile, inside);
            std::vector<std::vector<cv::Point>> contours;
            cv::findContours(inside, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
            outlines.emplace_back(std::move(contours), colour);
            masked[l].push_back(clip.start_frame + idx);
            ++overlays;
        }
        for (const auto& [contours, colour] : outlines) cv::drawContours(tile, contours, -1, colour, 2, cv::LINE_8);
        put_label(tile, std::to_string(clip.start_frame + idx), {6, 18}, LABEL_WHITE);
        tiles.push_back(tile);
    }

    const int cols = int(std::ceil(std::sqrt(double(tiles.size()))));
    const int rows = (int(tiles.size()) + cols - 1) / cols;
    const cv::Size cell = tiles.front().size();
    cv::Mat grid(rows * cell.height + (rows + 1) * SHEET_GAP, cols * cell.width + (cols + 1) * SHEET_GAP, CV_8UC3,
                 SHEET_BACKGROUND);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const int r = int(i) / cols, c = int(i) % cols;
        tiles[i].copyTo(grid(cv::Rect(SHEET_GAP + c * (cell.width + SHEET_GAP), SHEET_GAP + r * (cell.height + SHEET_GAP),
                                      cell.width, cell.height)));
    }
    // Below the frames, which colour is which layer.
    cv::Mat sheet;
    if (layers.empty()) {
        sheet = grid;
    } else {
        std::vector<LegendEntry> legend;
        for (const auto& layer : layers) legend.push_back({layer->name, bgr_of(layer->color)});
        cv::vconcat(grid, legend_strip(legend, grid.cols), sheet);
    }
    if (!request.out.parent_path().empty()) tsy::durable::make_folders(request.out.parent_path());
    if (!atomic_io::atomic_imwrite(request.out.string(), sheet))
        throw ValueError("cannot write the contact sheet " + request.out.string());

    out << "contact sheet: " << values::escape_controls(request.out.string()) << " (" << tiles.size()
        << " frame(s) of '" << values::escape_controls(clip.name) << "')\n";
    for (std::size_t l = 0; l < layers.size(); ++l) {
        std::string on = masked[l].empty() ? "no mask on the shown frames" : "masks on frames";
        for (std::int64_t f : masked[l]) on += " " + std::to_string(f);
        out << fmt::format("  layer {} '{}' {}: {}\n", layers[l]->object_id, values::escape_controls(layers[l]->name),
                           values::escape_controls(layers[l]->color.value_or("?")), on);
    }
    return overlays;
}

void add_sheet_command(CLI::App& app, int& exit_code) {
    auto dir = std::make_shared<std::string>();
    auto request = std::make_shared<ContactSheetRequest>();
    auto* cmd = app.add_subcommand("contact-sheet",
                                   "Write a picture of a few frames with each layer's mask in its layer colour");
    cmd->add_option("project", *dir, "The project folder")->required()->transform(absolute_path());
    cmd->add_option("--out", request->out, "The PNG file to write")->required();
    cmd->add_option("--frames", request->frames, "How many frames to show, spread over the clip")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    cmd->callback([=, &exit_code] {
        refuse_if_not_project(*dir);
        prepare_clip_frames(*dir, std::cerr);
        write_contact_sheet(*dir, *request, std::cout);
        exit_code = 0;
    });
}

void add_matte_sheet_command(CLI::App& app, int& exit_code) {
    auto dir = std::make_shared<std::string>();
    auto request = std::make_shared<MatteSheetRequest>();
    auto* cmd = app.add_subcommand("matte-sheet",
                                   "List each layer's soft mattes and write a picture of a few frames over a checkerboard");
    cmd->add_option("project", *dir, "The project folder")->required()->transform(absolute_path());
    cmd->add_option("--out", request->out, "The PNG file to write")->required();
    cmd->add_option("--frames", request->frames, "How many frames to show, spread over the clip")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    cmd->add_option("--engine", request->engines, "The matting engines to show (mematte, vuro_vared)")
        ->capture_default_str();
    cmd->callback([=, &exit_code] {
        // The alphas may be OpenEXR frames.
        refuse_if_not_project(*dir);
        service::start_up();
        prepare_clip_frames(*dir, std::cerr);
        write_matte_sheet(*dir, *request, std::cout);
        exit_code = 0;
    });
}

}  // namespace tsy::app
