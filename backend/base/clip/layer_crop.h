#pragma once
// The crop window setting of the segmentation server as the back end sees it: how far a
// layer's crop window reaches past the object, as a fraction of its extent on each side.
namespace tsy::layer_crop {

inline constexpr double DEFAULT_OVERSCAN = 0.2;

// TESSALY_SAM3_CROP_OVERSCAN, read at every call; the default when unset, blank, not a
// number or negative.
double overscan();

}  // namespace tsy::layer_crop
