// Tessaly: the program a user, a desktop shortcut or the render-farm manager starts.
#include "backend/base/core/startup.h"
#include "launcher/launcher.h"
#include "launcher/tsy_paths/tsy_paths.h"

int main(int argc, char** argv) {
    tsy::startup::init_process();
    tsy::tsy_paths::mark_packaged_launcher();
    return tsy::launcher::run_launcher(argc, argv);
}
