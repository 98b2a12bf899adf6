/*
 * A generation counter shared by a line and its leases decides which edit is current, and one
 * mutex orders publishing against new edits.
 */
#include "backend/base/jobs/edit_history.h"

namespace tsy::edit_history {

class EditLine::Lease : public EditLease {
public:
    Lease(std::shared_ptr<State> state, std::uint64_t generation)
        : state_(std::move(state)), generation_(generation) {}

    bool current() const override { return state_->generation.load() == generation_; }

    void publishing(const std::function<void()>& publish) override {
        std::lock_guard<std::mutex> lock(state_->publishing);
        // Tested under the lock begin_edit also takes, so the generation cannot move until publish
        // returns; publish must not call begin_edit on this line, as the mutex is not recursive.
        if (!current()) throw SupersededEdit("the edit was superseded by a newer edit before it was published");
        publish();
    }

private:
    std::shared_ptr<State> state_;
    const std::uint64_t generation_;
};

EditLine::EditLine() : state_(std::make_shared<State>()) {}

std::shared_ptr<EditLease> EditLine::begin_edit() {
    std::lock_guard<std::mutex> lock(state_->publishing);
    const std::uint64_t generation = state_->generation.load() + 1;
    state_->generation.store(generation);
    return std::make_shared<Lease>(state_, generation);
}

}  // namespace tsy::edit_history
