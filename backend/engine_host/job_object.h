#pragma once
// Binding of engine children to the lifetime of the application. On Windows a job object
// that ends every adopted child when the application ends; elsewhere there is no such
// object, and a child that outlives the application is ended through its stop file and
// process group by whoever owns it.
#include <sys/types.h>

namespace tsy::job_object {

// Adopts the child with process id `pid` into the application's job. Returns whether the
// child was adopted; on platforms without job objects nothing is done and false returned.
bool adopt_child(pid_t pid);

}  // namespace tsy::job_object
