#pragma once
// Fixtures of the server's in-process tests: standard error captured, and a server over
// the cpu engines' model folder with its cache folder and event writer of its own.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base/tests/support.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/repository.h"
#include "engines/erase_cpu/setup.h"

namespace erasehost_test {

namespace fs = std::filesystem;
namespace eh = tsy::erasehost;
namespace ec = tsy::erase_cpu;
using tsy::Json;

// Standard error captured for the life of the object.
class CapturedStderr {
public:
    CapturedStderr() : saved_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    ~CapturedStderr() { std::cerr.rdbuf(saved_); }
    std::string text() const { return buffer_.str(); }
    bool has(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
    std::size_t count(const std::string& fragment) const {
        std::size_t n = 0;
        for (auto at = text().find(fragment); at != std::string::npos; at = text().find(fragment, at + 1)) ++n;
        return n;
    }

private:
    std::stringstream buffer_;
    std::streambuf* saved_;
};

// The cpu engines' model folder in a temporary folder, the process-wide search list and
// module table put back afterwards, the prompt cache in the temporary folder and the
// protocol lines kept in `events`. The switches start unset.
class ModelFolderTest : public ::testing::Test {
protected:
    ModelFolderTest()
        : env_({{"TESSALY_VOID_TRANSFORMER_SWAP", std::nullopt},
                {"TESSALY_VOID_PROMPT_CACHE", std::nullopt},
                {"VOID_VAE_DECODE_CHUNK", std::nullopt},
                {"VOID_DISABLE_QFLOAT8", std::nullopt}}) {
        saved_path_ = ec::search_path();
        ec::set_search_path({});
        ec::forget_modules();
        ec::write_model_folder(models());
        eh::ModuleState& m = eh::module_state();
        saved_cache_ = m.PROMPT_CACHE_ROOT;
        saved_emit_ = m.emit;
        m.PROMPT_CACHE_ROOT = tmp.path() / "cache" / "void_prompt_embeds";
        m.emit = [this](const Json& event) { events.push_back(event); };
    }
    ~ModelFolderTest() override {
        eh::ModuleState& m = eh::module_state();
        m.PROMPT_CACHE_ROOT = saved_cache_;
        m.emit = saved_emit_;
        ec::set_search_path(saved_path_);
        ec::forget_modules();
    }

    fs::path models() const { return tmp.path() / "models"; }
    fs::path repository() const { return models() / std::string(ec::REPOSITORY_REL); }
    fs::path base() const { return models() / std::string(ec::BACKBONE_REL); }
    fs::path pass1() const { return models() / std::string(ec::PASS1_REL); }
    fs::path pass2() const { return models() / std::string(ec::PASS2_REL); }
    fs::path raft() const { return models() / std::string(ec::RAFT_REL); }

    // A server with both Pass 2 paths, or with `pass2_weights` in place of the stand-in's.
    std::unique_ptr<eh::VoidServer> server(std::optional<fs::path> pass2_weights = std::nullopt,
                                           bool with_pass2 = true) {
        if (!with_pass2) return std::make_unique<eh::VoidServer>(repository(), base(), pass1());
        return std::make_unique<eh::VoidServer>(repository(), base(), pass1(), pass2_weights.value_or(pass2()),
                                                raft());
    }

    tsy::testing::TempDir tmp{"tsy-erasehost"};
    std::vector<Json> events;

private:
    tsy::testing::ScopedEnv env_;
    std::vector<fs::path> saved_path_;
    fs::path saved_cache_;
    tsy::emit_channel::Emitter saved_emit_;
};

// The folder moved aside (to "<folder>.aside") and its name linked to `to`.
inline void swap_folder_for_link(const fs::path& folder, const fs::path& to) {
    fs::rename(folder, folder.string() + ".aside");
    fs::create_directory_symlink(to, folder);
}

// `a` and `b` exchanged in one step, again and again until the object goes.
class Swapping {
public:
    Swapping(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
        worker_ = std::thread([this] {
            while (!stop_) {
                ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~Swapping() {
        stop_ = true;
        worker_.join();
        // Put back as it was: the real one at `a`.
        struct stat st {};
        if (::lstat(a_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }

private:
    fs::path a_, b_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

}  // namespace erasehost_test
