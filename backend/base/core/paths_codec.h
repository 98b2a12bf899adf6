#pragma once
// Hands the system's JSON reader to the paths contract (launcher/tsy_paths), which links
// nothing of the back end: its settings files are then read by the same codec as every
// other file. Done when this library is loaded; register_reader() does it again, for a program
// that replaced the reader.
namespace tsy::paths_codec {

void register_reader();

}  // namespace tsy::paths_codec
