#pragma once
// What kind of build is running, as far as the back end needs to know.
namespace tsy::app_version {

// True when this build keeps all work on this machine: no render farm, no remote GPU
// pods, whatever the user's render settings say. Off unless the program's entry marks
// its build as local-only.
bool local_only();
void set_local_only(bool local);

}  // namespace tsy::app_version
