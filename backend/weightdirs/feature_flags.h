#pragma once
// Switches for features that ship disabled until they are ready for every user.
namespace tsy::feature_flags {

// The green/blue-screen keyer (DirarevoVuz). Off unless TESSALY_DIRAREVOVUZ is "1",
// "true", "yes" or "on" (any letter case, surrounding white space ignored). Read afresh
// on every call, so a change shows at the next question.
bool dirarevovuz_enabled();

}  // namespace tsy::feature_flags
