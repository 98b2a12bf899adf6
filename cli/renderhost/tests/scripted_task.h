#pragma once
// A farm task kind for the job server's tests, "scripted": its task file says what the
// run does.
//   {"task_id": text, "task_type": "scripted", "action": ACTION,
//    "seconds": number (optional), "message": text (optional), "use_service": bool (optional)}
// ACTION: "succeed"; "fail" (a failed result); "cancelled" (a cancelled result); "raise"
// (execute_task raises ValueError with the message); "sleep" (then succeed); "kill" (the
// process kills itself with SIGKILL); "watch_cancel" (waits up to "seconds", default 30,
// for the cancel file: a cancelled result when it comes, a failed one otherwise); "die"
// (throws something that is no std::exception, which ends the worker); "box_track" (stands
// in for a track: waits "seconds" without seeing a cancel, then writes the box of layer
// "layer_id" of the project folder "project", from its session, as that layer's hard mask
// on every frame of the clip, seeing a cancel between frames).
// "use_service" makes the cached service first; "record" (a path) gets the task id
// appended at every run; "once_file" (a path) makes "kill" kill, and "sleep",
// "watch_cancel" and "box_track" wait, only while it is missing (the first run creates
// it; a later "watch_cancel" succeeds); "honour_stop" makes the wait of "box_track" end
// in a cancelled result as soon as the task is asked to stop; "until_file" (a
// path) ends a "sleep" as soon as that file exists ("seconds" stays its longest);
// "again_seconds" is how long the later runs of a "sleep" with "once_file" sleep (none by
// default).
#include <string>

namespace renderhost_test {

inline constexpr const char* SCRIPTED = "scripted";

// Registers the kind; call before any thread runs a task (once is enough, more is harmless).
void register_scripted_kind();

}  // namespace renderhost_test
