#pragma once
// The launcher's own fixture: a fake Windows platform that records its calls (the
// shared temporary folder and environment fixtures come from the base tests' support).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/tests/support.h"
#include "launcher/tsy_paths/platform.h"

namespace tsy::testing {

namespace fs = std::filesystem;

struct MessageBoxCall {
    std::string text;
    std::string title;
    unsigned style;
};

class FakeWindows : public platform::Platform {
public:
    bool is_windows() const override { return true; }
    bool is_linux() const override { return false; }
    bool message_box(const std::string& text, const std::string& title, unsigned style) override {
        boxes.push_back({text, title, style});
        return true;
    }
    bool set_file_attributes(const fs::path& path, unsigned attributes) override {
        attributes_set.emplace_back(path, attributes);
        return true;
    }
    std::vector<MessageBoxCall> boxes;
    std::vector<std::pair<fs::path, unsigned>> attributes_set;
};

}  // namespace tsy::testing
