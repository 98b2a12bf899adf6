#pragma once
// Checks the engine-client suites share: the text of the ServerError a call raises.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "backend/base/core/errors.h"

namespace client_checks {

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
