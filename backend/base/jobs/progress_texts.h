#pragma once
// Status lines that the back end shows while models move on and off the card. The
// constants are the source texts; shown() gives the text as the user sees it.
#include <cstdint>
#include <string>
#include <string_view>

namespace tsy::progress_texts {

inline constexpr std::string_view WAKING_TRACKER = "Waking the segmentation tracker...";
inline constexpr std::string_view READING_FRAMES = "Reading frames...";
inline constexpr std::string_view READY = "Ready";
inline constexpr std::string_view MAKING_ROOM = "Making room on the GPU...";
inline constexpr std::string_view BUILDING_PROXY = "Building the viewer frames...";
// A per-layer matting run reading its layers' masks before the engine's first frame.
inline constexpr std::string_view GATHERING_MASKS = "Gathering the layers' masks...";
// A per-layer matting run at work on a layer's fine detail, then saving what it made.
inline constexpr std::string_view FINE_DETAIL = "Refining the fine detail...";
inline constexpr std::string_view SAVING_RESULT = "Saving the result...";
// A run whose every frame's trimap came out as its present result was made from.
inline constexpr std::string_view NOTHING_CHANGED = "Nothing changed: every frame's trimap is as before.";

// The stages of an object-removal run on its progress bar.
inline constexpr std::string_view PACKING_PLATE = "Packing the plate";
inline constexpr std::string_view MARKING_ERASE = "Marking what to erase";
inline constexpr std::string_view WARMING_ERASER = "Warming up the eraser";
inline constexpr std::string_view ERASING = "Erasing";
inline constexpr std::string_view POLISHING_PATCH = "Polishing the patch";
inline constexpr std::string_view BUILDING_PREVIEW = "Building the preview";
// The parts of one diffusion pass: its lead-in, its denoising steps, its decode.
inline constexpr std::string_view PACKING_FRAMES = "Packing frames";
inline constexpr std::string_view DREAMING_PLATE = "Dreaming the clean plate";
inline constexpr std::string_view WRITING_FRAMES = "Writing frames";
inline constexpr std::string_view PAINTING_PAST_EDGE = "Painting colour past the matte edge...";
// A segmentation track's passes: the keyframes going to the tracker, the objects being
// followed through the frames, and a pass that the card's memory cut short.
inline constexpr std::string_view SHOWING_KEYFRAMES = "Showing the keyframes to the tracker...";
inline constexpr std::string_view FOLLOWING_OBJECT = "Following the objects through the frames...";
inline constexpr std::string_view CARD_FULL =
    "The graphics card ran out of memory; the track starts again from where it stopped.";
// CARD_FULL naming the frame (as the operator numbers it) the track starts again from.
std::string full_card_at(std::int64_t frame);
// A pass whose session holds `held` layers and passes `deferred` more on to a pass of
// their own, for lack of card memory.
std::string card_holds(std::int64_t held, std::int64_t deferred);

// The segmentation server's once-per-card build of its image tower's acceleration plan;
// it reports that build in thousandths under a message that starts with this text.
inline constexpr std::string_view PREPARING_ACCELERATION = "Preparing GPU acceleration";

// A track's mask publishing: the tracked masks going into their layers, and the save of
// what a track kept when it stopped short of GPU memory or was cancelled.
inline constexpr std::string_view TUCKING_MASKS = "Tucking the masks into their layers...";
inline constexpr std::string_view CATCHING_BREATH = "Pausing before the GPU runs out of memory...";
inline constexpr std::string_view KEEPING_TRACKED = "Keeping what was tracked...";
// A track's planning, and the masks it published first from a run that never finished.
inline constexpr std::string_view PLANNING_TRACK = "Planning the track...";
inline constexpr std::string_view RECOVERED_MASKS = "Recovered the masks of an interrupted track";

// A track's second pass, retracking small objects in windows cut around them.
inline constexpr std::string_view FOLLOWING_CLOSER = "Following the small objects up close...";

// A soft-matte run (which gathers its masks under GATHERING_MASKS): the engine at work on
// a stretch of frames, and a run that found every layer's matte current.
inline constexpr std::string_view SOFT_EDGE = "Softening the edges...";
inline constexpr std::string_view UP_TO_DATE = "Every matte is up to date";

// The user-facing form of one of the texts above (through tr).
std::string shown(std::string_view text);

// The first status line of a matting engine's load, naming the engine.
std::string warming_up_for(std::string_view engine);
// The status line of a matting engine at work on a run.
std::string engine_at_work(std::string_view engine);

// The status of a continue run that finds every selected frame done already; `hint` tells
// the operator how to compute them again.
std::string nothing_to_continue(std::string_view hint);

// The status of a layer run that computes `to_compute` layers and leaves `skipped` layers
// whose mattes are current.
std::string layers_to_compute(std::int64_t to_compute, std::int64_t skipped);

// The matting host's CPU work for the trimap brush and the matte review.
inline constexpr std::string_view MARKS_MOTION = "Measuring motion for the tracked marks...";
inline constexpr std::string_view MARKS_CARRY = "Carrying the tracked marks along the clip...";
inline constexpr std::string_view COMBING_STRANDS = "Combing fine strands back into the matte...";

// The status line while a layer's mattes are smoothed over time, naming the layer.
std::string smoothing_of(std::string_view layer_name);
// The status line while a layer's R (its strands mix) is made, naming the layer.
std::string strands_of(std::string_view layer_name);

// The user-facing plain form of a message a model server sent: surrounding white space
// and a leading bracketed server tag ("[sam3_cli] ") dropped, then through tr. The empty
// text stays empty.
std::string plain(std::string_view message);

// Whether a server message belongs to the acceleration-plan build (its text, in any case,
// mentions the acceleration or the TensorRT plan).
bool prepares_acceleration(std::string_view message);

}  // namespace tsy::progress_texts
