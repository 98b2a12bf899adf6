#include "backend/alphaflow/layers_ahead.h"

#include <pthread.h>

namespace tsy::alphaflow::detail {

void name_reader_thread() {
    // The system keeps 15 characters of a thread's name; log lines use the full name.
    ::pthread_setname_np(::pthread_self(), "matte-read-ahea");
}

void warn_reader_left_behind() {
    logger().warning(
        "matte-read-ahead did not stop within %.0f s of the pass ending; a mask read is still running and is left "
        "behind",
        READER_JOIN_TIMEOUT);
}

}  // namespace tsy::alphaflow::detail
