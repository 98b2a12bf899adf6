#pragma once
// The server's own diagnostic lines ("[sam3_cli] " cut off) among what `body` wrote on
// standard error, for the in-process tests of the segmentation server.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tsy::maskserver::test_support {

template <class F>
std::vector<std::string> server_lines(F&& body) {
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    std::istringstream all(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(all, line);)
        if (line.rfind("[sam3_cli] ", 0) == 0) lines.push_back(line.substr(11));
    return lines;
}

}  // namespace tsy::maskserver::test_support
