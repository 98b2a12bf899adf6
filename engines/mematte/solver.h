#pragma once
// The CPU engine's matting solver: the closed-form matte (the matting Laplacian of 3 x 3
// windows) solved with conjugate gradients over the trimap's unknown band only, the known
// pixels held as they are, warm-started from a guided filter of the trimap. Free of tensor
// headers: the benchmark and the tests call it directly.
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

namespace tsy::mematte {

struct SolverSettings {
    // Regularisation of each window's colour covariance (colours in 0..1).
    double epsilon = 1e-5;
    // Conjugate-gradient cap and relative residual at which it stops.
    int max_iterations = 120;
    double tolerance = 1e-4;
    // Weight of the colour estimate: each band pixel's colour set on the line between the
    // foreground and background colours spread in from the known pixels nearby, trusted as
    // far as the colour fits that line. It carries the matte along thin strands that the
    // window smoothness alone would let fade.
    double colour_weight = 0.05;
    double colour_sigma = 0.05;
    // Band pixels within this distance of 0 or 1 are taken as 0 or 1: what is left there is
    // the plate's grain seen through the colour estimate, not coverage.
    double snap = 0.03;
    // Weight of the pull toward the warm start: keeps the system definite where a patch of
    // the band touches no known pixel.
    double prior_weight = 1e-4;
    // Guided filter of the trimap that starts the iteration.
    int warm_radius = 8;
    double warm_eps = 1e-4;
    // Guided filter that brings a matte solved below the frame's size back up.
    int upsample_radius = 2;
    double upsample_eps = 1e-5;

    bool operator==(const SolverSettings&) const = default;
};

struct SolveReport {
    int unknowns = 0;
    int iterations = 0;
    double residual = 0.0;
    double scale = 1.0;  // the size the band was solved at, against the frame's
    double setup_seconds = 0.0;  // warm start and the band's system
    double solve_seconds = 0.0;  // the conjugate gradients
};

// The frame as 3-channel float32: 8-bit divided by 255, 16-bit by 65535, float as it is
// (negative values clipped); a grey frame is spread to three channels.
cv::Mat frame_to_float(const cv::Mat& frame);

// The trimap as float32 alpha: certain foreground 1, certain background 0, unknown 0.5.
// A pixel above 200 is foreground, below 50 background, the rest unknown.
cv::Mat trimap_alpha(const cv::Mat& trimap);

// The guided filter of `src` (float32) with a float frame in 0..1 as guide, `eps` in those
// units. The guide is handed to the filter at 0..255 (and eps scaled to match): with a
// 0..1 guide its box statistics lose the variance to rounding and the filter smears.
cv::Mat guided_filter(const cv::Mat& image01, const cv::Mat& src, int radius, double eps);

// The guided filter of the trimap (guide: the frame), known pixels put back.
cv::Mat warm_start(const cv::Mat& image, const cv::Mat& trimap, const SolverSettings& settings);

// The colour estimate of every pixel and its confidence (both float32, the frame's size):
// the pixel's colour projected on the line from the background colour to the foreground
// colour that the known pixels around it spread in. Known pixels give their label with
// confidence 0 (they are held anyway).
std::pair<cv::Mat, cv::Mat> colour_estimate(const cv::Mat& image, const cv::Mat& trimap, const SolverSettings& settings);

// A start for the band taken from another solve (the previous frame of a video): where
// `weight` (float32, per pixel) is above 0 the iteration starts from `alpha` and is pulled
// toward it with that weight, so parts of a shot that do not move keep their matte.
struct StartPrior {
    cv::Mat alpha;
    cv::Mat weight;
};

// How far from a hard mask's edge, in pixels of the frame, the mask is not yet trusted: the
// segmenter that drew it places an edge a pixel or two off on a plate of a few hundred rows
// and proportionally more on a larger one, where a soft edge (motion blur, defocus) is
// also proportionally wider, so the reach grows with the plate's short side and is brought
// to the frame by `scale` (the frame's pixels per plate pixel: 1 for the plate or a crop
// of it); a small object's edge is no surer than a large one's, so the reach stays within
// a fraction of the radius of the object (of `object_area` pixels of the frame; 0: not
// bounded). At least one pixel.
double confident_reach(int plate_short_side, double scale, double object_area);

// The band by which a still object is judged from frame to frame (still_object and
// held_from_before), in the plate's pixels, on a plate of `plate_short_side` rows: `band`
// (the trimap's) up to 720 rows, and as many times wider as a larger plate has more rows.
// A mask grown over an object's strands closes their gaps into a rim as deep as the
// strands are long near their roots, and on a 4K plate the strands are three times as many
// pixels long as on a 720-row one: judged a fixed band in, the object's own pixels lay in
// that rim, the background moved through them, and the matte was let go.
double plate_band(double band, int plate_short_side);

// The weights with which the hard mask's confident regions hold the band's solve, inside
// the mask and outside it: light beside the matting Laplacian, so that they keep the solve
// near the mask's value where the picture alone would let it drift, without pinning the
// band to the mask, whose edge errors and frame-to-frame jitter the matte would then
// inherit (and whose strands and veils it would cut off). The background side is held a
// little more firmly: a background that shares the object's colours would otherwise take
// a faint matte over a wide area.
inline constexpr double CORE_WEIGHT = 0.1;
inline constexpr double CLEAR_WEIGHT = 0.2;
// Where the background's hold starts, in confident reaches from the hard mask's edge. A
// segmenter's mask cuts a soft edge (motion blur along the object's path, defocus) near
// half coverage, and the edge's faint outer tail reaches past the mask further than its
// error alone: a background held from one reach out cuts that tail, and the matte's
// gradient with it, differently in every frame as the object moves over what lies behind.
// Inside the mask the core's hold starts at one reach, as what a light hold lets fall
// there is held again (hold_fallen_core); nothing of the kind catches a tail cut outside,
// so the background's hold starts half a reach further out.
inline constexpr double CLEAR_FROM = 1.5;
// The weight with which a part of the core that a solve let fall through is held on the
// solve after it.
inline constexpr double FALLEN_CORE_WEIGHT = 1.0;

// The hard mask's confident regions as a prior on the band (the mask: its first channel,
// above half its range the object): a pixel more than the confident reach from the mask's
// edge is pulled toward the mask's value, the pull growing from 0 at the reach to
// CORE_WEIGHT (inside the mask) or CLEAR_WEIGHT (outside) at twice it. What the trimap
// leaves unknown stays unknown; the solve is only kept from carrying the matte into the
// opaque core or the clear background the mask is sure of, where the picture alone would
// let it (a dark patch inside the object that matches the background). Outside the mask
// the pull starts at `clear_from` times the reach (and is full one reach further out).
// `band`: the half-width of the trimap's band the solve runs over (0: not bounded); on a
// plate whose reach would put the pull's ramp past it (a 4K plate's 12 px beside the
// default 20 px band) the reach is brought in until the pull is full inside the band.
StartPrior hard_mask_prior(const cv::Mat& mask, int plate_short_side, double scale = 1.0, double clear_from = 1.0,
                           double band = 0.0);

// The light hold keeps most of a core, but a large patch of it whose colours match the
// background can still fall through. Where `alpha` (a solve held by `held`, of its size)
// fell below 0.9 in the core the mask is sure of (inside it, past the middle of the
// pull's ramp), `held` is made to hold that patch and what lies within three pixels of it
// with FALLEN_CORE_WEIGHT, and true is answered: the frame is to be solved again with it.
// False (and `held` unchanged) when nothing fell.
bool hold_fallen_core(StartPrior& held, const cv::Mat& alpha);

// The hard mask as the floor of the matte: where the picture gives the solve no reason to
// move the mask's edge, the mask's own edge stands, softened no more than a guided filter
// would: of a pixel for a thin structure at any plate size (of a couple of pixels where
// the colours around it explain the mask), of the confident reach for another edge. That is so where the structure the mask
// draws is thinner than the band (a wire, a strand, the holes of a fence: no known pixel
// of that side lies near enough to tell the solve its colour), found from the mask itself
// by how deep its parts and its gaps reach within a band's width, and by whether a disc of
// a quarter band fits inside them (a strand running into a head is thin up to its root);
// and where the colours
// spread in from the known pixels on either side barely differ, against the texture both
// sides share (a low-contrast edge); and on a plate of more than 1080 rows, where the
// picture shows no step of colour running along the mask's edge within the confident
// reach of it (a veil's density running smoothly through the mask's cut over bricks). The
// trust (0..1, the frame's size) is how far the solve is taken there: 0 keeps the floor.
// A mask grown past a thin part (over a wire's background, into a hole) is no such
// reason to hold: where a pixel inside it near its edge has clearly the colour of the
// background just outside it rather than that of the part's middle, the floor there
// gives way to the coverage that colour shows, and so does the part's own edge just inside
// of where it gave way, partly covered as a right mask's edge pixels are.
struct MaskFloor {
    cv::Mat alpha;  // float32, the mask softened
    cv::Mat trust;  // float32
};

// `image`: the float frame; `mask`: its hard mask (first channel, above half its range the
// object); `trimap`: the labels the band is solved with; `band`: the band's half-width in
// the frame's pixels, as it is on a plate of 720 to 1080 rows (what is thin is judged
// against it in proportion to a smaller or larger plate); `plate_short_side` and `scale`
// as for confident_reach. ValueError when the sizes differ.
MaskFloor mask_floor(const cv::Mat& image, const cv::Mat& mask, const cv::Mat& trimap, double band,
                     int plate_short_side, double scale = 1.0);

// `alpha` taken to its floor where the floor does not trust it; known pixels of the trimap
// the floor was made with are left as they are.
cv::Mat on_the_floor(const cv::Mat& alpha, const MaskFloor& floor);

// Where the picture's edge across a hard mask's cut is spread further than the band the
// solve runs over, and the band widened there. On a plate of more than 1080 rows (its short
// side `plate_short_side`, `scale` the frame's pixels per plate pixel) a fast object's
// motion blur, or a defocus, spreads its soft edge over as many more pixels as the plate
// is larger, past the band of `band` frame pixels either side of the cut: solved over the
// band alone, the edge is cut to a step at the band's ends. The picture is read across the
// cut along the mask's normal, out to twice the widened band (`wide`, the band as many
// times wider as the plate has more than 720 rows), and the readings averaged along the
// edge over half the widened band (texture falls differently on each). Such an edge is a
// clear change of colour across the reading (from three times the distance at which two
// colours are told apart), most of it past the band's ends and half or more of it within
// the widened band's. A sharp edge changes within the band; a density drifting across the
// cut (a veil over bricks) changes the colour little within the reading and runs on past
// the widened band; a thin part or a gap (a wire, a strand, a fence's hole: the other side
// within the reading) is never widened.
// Inside the mask the band is widened less, by two confident reaches: the object's side of
// a motion blur comes to its full coverage in steps (the shutter's), and the solve, smooth
// over the band, leaves the last of them short of the opaque core beside the band's end.
struct SoftEdge {
    cv::Mat zone;        // float32 0..1 of the frame's size, how far the band is widened; empty: nowhere
    double wide = 0.0;   // the widened band's half-width outside the mask, frame pixels
    double inner = 0.0;  // and inside it
};
SoftEdge soft_edge(const cv::Mat& image, const cv::Mat& mask, double band, int plate_short_side, double scale = 1.0);

// `trimap` (8-bit, of the mask's band of `band`) with its band widened over `soft`'s zone:
// unknown to `band` plus the zone's share of the widening from the mask's cut.
cv::Mat widened_trimap(const cv::Mat& trimap, const cv::Mat& mask, const SoftEdge& soft, double band);

// The hard mask's hold let go, and the floor's trust given to the solve, as far as the
// band is widened over `zone` (float32 of the frame's size; brought to each one's size):
// there the picture shows the soft edge the mask's cut does not, and the trimap's widened
// band is what bounds the solve. Either may be null; an empty zone changes nothing.
void let_in_where_soft(const cv::Mat& zone, StartPrior* held, cv::Mat* trust);

// How far the picture (`image`, float32 x3) holds detail finer than `reduced`, a copy of it
// brought down, keeps (0..1, the frame's size): the largest channel's difference from the
// copy brought back up, a pixel wider (a strand's matte reaches a pixel past its colour),
// against the solver's colour scale `colour_sigma`.
cv::Mat finer_than(const cv::Mat& image, const cv::Mat& reduced, double colour_sigma);

// The start of a band on a plate of more than 1080 rows: the band (`trimap`, over the float
// frame `image`, held by `held`) solved as on a plate of 720 rows and brought back up, to
// be held with a weight of one where the picture carries nothing finer than the 720-row
// copy keeps (finer_than), and wherever the band was widened (`zone`, as soft_edge gives
// it; may be empty). The matting Laplacian's windows are three pixels across at any size:
// on a large plate a soft edge (a sheet's own edge, a defocus) spreads over many more of
// them than at HD, each sees little of the edge's change of colour beside the plate's
// grain and the texture behind, and the solve alone draws the edge steeper than it is and
// follows what lies behind it (twice the gradient error of the same band solved at 720
// rows, on a veil's edge over bricks); solved at 720 rows the edge spans as few windows as
// at HD. Where the picture is finer (a wire, a strand, a sharp edge of the texture) the
// full-size solve stays free. Over a band widened past the default, an iteration started
// from the trimap's guided filter would not carry the coverage across it within its cap
// either. None on a smaller plate.
StartPrior large_plate_start(const cv::Mat& image, const cv::Mat& trimap, const StartPrior& held, const cv::Mat& zone,
                             int plate_short_side, const SolverSettings& settings);

// The hard mask (8-bit 0 / 255 of its object) moved back onto what it was drawn of where
// the solve (`alpha`, float32 of its size) shows it slid: a tracker's mask lies a pixel or
// a few off from frame to frame, and off a wire or a strand by as much as the part is
// wide, where its floor holds the matte on the background beside the part and off the
// part itself. Around each of its thin parts (those mask_floor finds thin against `band`)
// the mask is tried at every shift of up to a couple of pixels per 720 rows of the plate
// (`plate_short_side` and `scale` as for confident_reach), and taken at the shift at which
// its thin parts match the solve there clearly better than they do where they lie. A mask
// that lies right, or a solve that wanders from it without showing it slid, leaves it
// where it is; so do its thick parts. The mask as it is where the sizes differ.
cv::Mat slid_back(const cv::Mat& mask, const cv::Mat& alpha, double band, int plate_short_side, double scale = 1.0);

// How far each pixel's matte is to stay as it was delivered for the frame before (0..1, the
// frame's size). Where nothing in the picture changed near the pixel (past the plate's
// grain), whatever the mask did: nothing in front of it moved; but not where half or
// more of the mask's changes near it (within about `band`) lie where the picture changed
// too: there the mask moved with something that moved (an object going by). Else where the hard mask did
// not change within `band` pixels (the band its trimap draws, past which a change of the
// mask moves nothing of the solve) and the object's own pixels there (those a band inside
// both masks, the core their trimaps hold) hold still: most of them, or enough of its textured ones (what shows
// through the gaps a mask grown over its strands closes is not the object's). The change of
// the picture as a whole says nothing about the rest: behind a still object's soft edge the background
// may move while the object's coverage stays what it was. Pictures are compared by their
// local means, so the plate's grain, new in every frame, does not count as movement. Where
// no pixel of the object lies within the band (a strand's tip, a fence's wires) the mask
// alone speaks for the object. 0 where the sizes differ.
cv::Mat still_object(const cv::Mat& image, const cv::Mat& mask, const cv::Mat& image_before,
                     const cv::Mat& mask_before, double band);

// `alpha` (float32) held toward `alpha_before`, the matte delivered for the frame before, as
// far as `kept` (still_object's) says. Where the mask is as it was within `band`, the matte
// before stands (what it was solved from is unchanged but for what moves behind); where the
// mask wandered over a still object, each frame's matte is as good a guess as the one
// before, and the held one becomes their mean over the frames it was held for. `frames`
// (float32, the frame's size; empty: one frame each) counts them, and is updated for the
// next frame. Where the mask now holds a pixel as its core (a quarter of `band` inside) that
// the mask before did not, never below `alpha`, nor below `solved` (the frame's own matte
// before anything was carried into it, of its size; empty: `alpha`): a matte kept or
// pulled from a mask that had wandered does not open the core of the mask that came back.
// Nearer the mask's edge, from `trusted_from` pixels inside it (a quarter of the band the
// frame was solved over) to that core, where the mask wandered nearby or now holds the
// pixel that deep and did not before, the held matte is lifted toward `solved` as far as
// `trust` (the floor's, mask_floor's, of `solved`; empty: not at all) says the frame's own
// matte there came from its solve rather than from its mask's edge, and as far as `kept`
// held it (what moved keeps what it was carried to): on a large plate the
// still object's band is wider than the solve's, and the frames held there had masks that
// lay a few pixels elsewhere, so what they carry there is their masks' softened edge, not
// what their solves saw. `alpha` as it is where the sizes differ.
cv::Mat held_from_before(const cv::Mat& alpha, const cv::Mat& alpha_before, const cv::Mat& kept, const cv::Mat& mask,
                         const cv::Mat& mask_before, double band, cv::Mat& frames, const cv::Mat& solved = cv::Mat(),
                         const cv::Mat& trust = cv::Mat(), double trusted_from = 0.0);

// `alpha` (float32) pulled toward `alpha_before`, the matte delivered for the frame before,
// where the picture is unchanged (`image` against `image_before`, float frames of its size):
// with `weight` against the frame's own (1: halfway between them) where the plate is the
// same, fading to 1/e of that at a change of `sigma` (its largest channel, 0..1). A hard
// mask's edge wanders by a pixel or so from frame to frame, and a frame solved alone inherits
// that wandering even where nothing in the picture moved; what moves is matted from its own
// frame. `alpha` as it is where the sizes or types differ.
cv::Mat pulled_toward_before(const cv::Mat& alpha, const cv::Mat& alpha_before, const cv::Mat& image,
                             const cv::Mat& image_before, double weight, double sigma);

// `alpha` (float32) mixed with `alpha_before`, the matte delivered for the frame before,
// carried along with the object, where the object moved whole: the hard mask (`mask`
// against `mask_before`) moved by a pixel or more with its shape kept, and the object's own
// pixels (`image` against `image_before`, float frames) moved with it, the picture before
// carried by the mask's shift matching this one where a pixel off it does not (on a plate
// whose short side, `plate_rows` in the frame's pixels (0: the frame's own), is more than
// 720, as many pixels off as it is 720s). Then, over the band of `band` pixels round the
// mask's edge, the frame before's matte carried with
// the object is given the share `weight` of the mix: a soft edge that moves with its object
// keeps its coverage, while the background behind it, new in every frame, speckles the
// solve differently each time. `alpha` as it is elsewhere, where the sizes or types differ
// and where the object did not move so.
cv::Mat followed_from_before(const cv::Mat& alpha, const cv::Mat& alpha_before, const cv::Mat& image,
                             const cv::Mat& image_before, const cv::Mat& mask, const cv::Mat& mask_before,
                             double band, double weight, double plate_rows);
// The share both engines give the matte before in the soft edge of an object that moved
// whole: the frames carried count for less the further back they lie (each by a third
// less), and what speckles a frame's solve alone is a fifth as strong in the mix.
inline constexpr double FOLLOWED_SHARE = 2.0 / 3.0;

// Two priors as one: where both pull, toward their weighted mean with their summed weight.
// Either may be empty (no alpha), which gives the other.
StartPrior combined_prior(const StartPrior& a, const StartPrior& b);

// The closed-form alpha (float32, 0..1) of a float frame and its trimap, at the frame's
// size. Known pixels keep their label's value. ValueError when the sizes differ (the
// prior's included).
cv::Mat solve_closed_form(const cv::Mat& image, const cv::Mat& trimap, const SolverSettings& settings,
                          SolveReport* report = nullptr, const StartPrior* prior = nullptr);

// The engine's matte of a frame: with `max_internal_size` above 0 and a reference long
// side above it, the band is solved at that long side and the alpha brought back to the
// frame's size with a guided filter. The reference is `within` (the plate the frame was
// cut from, rows first) when given, so every crop of a plate is solved at the plate's
// scale, else the frame itself.
// A prior (start_prior, of the frame's size) is brought to the size the band is solved at.
cv::Mat matte(const cv::Mat& frame, const cv::Mat& trimap, const SolverSettings& settings, int max_internal_size,
              const std::optional<std::pair<int, int>>& within, SolveReport* report = nullptr,
              const StartPrior* prior = nullptr);

// Host memory matte() takes at most for a frame of `size` and its trimap (none: a band
// as large as the frame), solved at the frame's size: the float frame and its copies and
// the guided filters' planes for every pixel, the band's indices, windows, stencils and
// compressed rows for every unknown one.
std::int64_t solve_bytes(cv::Size size, const cv::Mat* trimap);

}  // namespace tsy::mematte
