#pragma once
// Where a GPU job runs: on this machine ("local") or on a remote render back end (the
// render farm, or remote GPU pods). One global selection, read afresh on every question
// from the application's settings ("render/backend"), or from TESSALY_REMOTE_BACKEND when
// the settings cannot be read, applies only to the kinds that may leave the machine; a
// local-only build keeps everything here. The answer is only a label that others act on.
#include <set>
#include <string>

#include "backend/workline/footprint.h"
#include "backend/workline/job.h"

namespace tsy::workline {

inline const std::set<std::string> VALID_RENDER_BACKENDS = {"local", "deadline", "runpod", "runpod_pod"};
inline const std::set<JobType> REMOTABLE_JOB_TYPES = {JobType::SAM3_TRACK, JobType::VURO_VARED_ALPHA,
                                                      JobType::MEMATTE_ALPHA, JobType::VOID_CLEANUP};

// The back end a job of `job_type` really runs on: "local" for a kind that cannot leave
// the machine (or a text that names no kind), the global selection for a remotable one.
// With no kind, the global selection itself. Never raises.
std::string effective_render_backend(const JobKind& job_type = {});

// True when the kind's back end is a remote one; false for no kind.
bool runs_remotely(const JobKind& job_type);

namespace detail {
// The global selection, or "local" for a local-only build; the kind is not consulted.
std::string resolve_render_backend(const JobKind& job_type);
// The validated global selection.
std::string current_render_backend();
// Whether this build keeps all work on this machine; false when that cannot be told.
bool client_stays_local();
}  // namespace detail

}  // namespace tsy::workline
