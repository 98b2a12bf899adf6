#pragma once
// Edits that supersede one another. An interactive edit (a brush stroke on a layer) runs as
// a job that holds a lease on its edit; a newer edit on the same line supersedes it, and
// from then on the older job's results must not be published. A lease is asked whether it
// is still current, and the job publishes inside the lease's publishing scope, during
// which no newer edit can begin, so a result is never published after its edit was
// superseded.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "backend/base/core/errors.h"

namespace tsy::edit_history {

// Raised by a pipeline when a newer edit superseded the one its job runs for.
TSY_DECLARE_ERROR(SupersededEdit, Error)

class EditLease {
public:
    virtual ~EditLease() = default;
    // True while no newer edit has superseded this one.
    virtual bool current() const = 0;
    // Runs `publish` inside the publishing scope. SupersededEdit, without running it, when
    // the edit is no longer current.
    virtual void publishing(const std::function<void()>& publish) = 0;
};

// One line of edits (for example one layer's brush strokes): each new edit supersedes
// every earlier one.
class EditLine {
public:
    EditLine();
    EditLine(const EditLine&) = delete;
    EditLine& operator=(const EditLine&) = delete;

    // The lease of a new edit; every earlier lease of the line stops being current. Waits
    // while an earlier lease publishes.
    std::shared_ptr<EditLease> begin_edit();

private:
    struct State {
        std::mutex publishing;
        std::atomic<std::uint64_t> generation{0};
    };
    class Lease;
    std::shared_ptr<State> state_;
};

}  // namespace tsy::edit_history
