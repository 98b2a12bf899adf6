#pragma once
// What every program does first in main, before any thread starts or any codec runs.
namespace tsy::startup {

// Switches on the OpenEXR codec of the image library (OPENCV_IO_ENABLE_OPENEXR=1, which
// the library reads once, at its first codec use) and ignores SIGPIPE for the whole
// process, so a dead child's pipe gives an error instead of ending the program.
// Calling it again does nothing.
void init_process();

}  // namespace tsy::startup
