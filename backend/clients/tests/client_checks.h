#pragma once
// Checks the engine-client suites share: waiting for what another thread or the child does,
// and the text of the ServerError a call raises.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "backend/base/core/errors.h"

namespace client_checks {

// Whether `condition` holds within `limit`, asked every 5 ms. The limit is generous: a
// loaded machine can take seconds to start or end a server.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The text of the ServerError that `f` throws; a failure of the test when it throws
// something else or nothing.
inline std::string server_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const tsy::ServerError& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ServerError: " << tsy::describe_exception(e);
        return {};
    }
    ADD_FAILURE() << "no failure";
    return {};
}

}  // namespace client_checks
