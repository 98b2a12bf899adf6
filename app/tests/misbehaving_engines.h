#pragma once
// The real model servers behind a wrapper that misbehaves on cue (misbehaving_engine.py),
// found by the real application in place of the built ones: an install tree of its own
// (its install marker at the top) holds the wrappers under "cli/" and a copy of the
// application under "bin/", which finds the tree from its own file.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace tsy::testing {

class MisbehavingEngines {
public:
    // The wrappers in `root` (made), each running its real server under `cue`.
    MisbehavingEngines(const std::filesystem::path& root, const Json& cue) : root_(root) {
        namespace fs = std::filesystem;
        fs::create_directories(root_ / "cli");
        fs::create_directories(root_ / "bin");
        std::ofstream(root_ / app_paths::INSTALL_MARKER).flush();
        fs::copy_file(TESSALY_APP, app(), fs::copy_options::overwrite_existing);
        for (const auto& [name, real] : {std::pair<std::string, std::string>{"alphahost", TSY_ALPHAHOST},
                                         {"maskserver", TSY_MASKSERVER},
                                                                         {"erasehost", TSY_ERASEHOST}}) {
            const fs::path wrapper = root_ / "cli" / name;
            std::ofstream(wrapper) << "#!/bin/sh\nexec python3 " << quoted(TSY_ENGINE_WRAPPER) << " "
                                   << quoted(cue.dump()) << " " << quoted(real) << " \"$@\"\n";
            fs::permissions(wrapper, fs::perms::owner_all);
            // The entry file the parent names on the server's command line lies beside it.
            for (const auto& entry : fs::directory_iterator(fs::path(real).parent_path()))
                if (entry.path().extension() == ".py")
                    fs::copy_file(entry.path(), root_ / "cli" / entry.path().filename(),
                                  fs::copy_options::overwrite_existing);
        }
    }

    // The application with `args`, run from the install root.
    subprocess::RunResult app(std::vector<std::string> args,
                              std::chrono::seconds bound = tsy::testing::hang_guard()) const {
        args.insert(args.begin(), app().string());
        return subprocess::run({.argv = std::move(args),
                                .cwd = root_,
                                .stdout_mode = subprocess::Stdio::pipe,
                                .stderr_mode = subprocess::Stdio::pipe},
                               bound);
    }

private:
    std::filesystem::path root_;

    std::filesystem::path app() const { return root_ / "bin" / std::filesystem::path(TESSALY_APP).filename(); }

    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
};

}  // namespace tsy::testing
