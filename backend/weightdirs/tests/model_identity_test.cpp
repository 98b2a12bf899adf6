// The identity of a model's files: what tells a resident engine's weights from what the
// models folders hold now, and the refusal of a required model that is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/weightdirs/tests/test_support.h"

namespace model_identity_test {

namespace fs = std::filesystem;
namespace wd = tsy::weightdirs;
using wdtest::touch;

// Sets a file's modification time (seconds since the epoch), as a copy that keeps times does.
void set_mtime(const fs::path& p, long seconds) {
    // Access and modification times both get whole seconds, so two calls with the same value leave
    // identical times. The assertion on the next line ends only this helper, not the test that
    // called it.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Builds a small models tree in the install folder. The tests here loop over cases and rebuild the
// tree for each, so one case's changes do not reach the next.
class ModelIdentity : public wdtest::Sandbox {
protected:
    void SetUp() override {
        wdtest::Sandbox::SetUp();
        // Comes after the base SetUp, which prepares the sandbox that install_ belongs to.
        models_ = install_ / "models";
        // A segmentation folder (one sentinel file), a removal pass (one file) and a base
        // model folder (every file below it).
        touch(models_ / "sam3.1/sam3.1_multiplex.pt", "weights-A");
        touch(models_ / "void/void_pass1.safetensors", "pass-one");
        touch(models_ / "CogVideoX-Fun-V1.5-5b-InP/model_index.json", "{}");
        touch(models_ / "CogVideoX-Fun-V1.5-5b-InP/transformer/config.json", "{\"layers\": 2}");
        // A fixed time lets a case rewrite a file and put the old time back. model_index.json is
        // left out, as no case changes it.
        for (const fs::path& p : {models_ / "sam3.1/sam3.1_multiplex.pt", models_ / "void/void_pass1.safetensors",
                                  models_ / "CogVideoX-Fun-V1.5-5b-InP/transformer/config.json"})
            set_mtime(p, 1700000000);
    }

    // The tests index the result by this order: 0 is sam3, 1 void_pass1, 2 void_backbone, 3
    // void_pass2. The false makes the last one optional, so its absence is recorded as not present
    // where a required model's absence throws.
    std::vector<wd::ModelIdentity> now() {
        return wd::model_identity({{"sam3"}, {"void_pass1"}, {"void_backbone"}, {"void_pass2", false}});
    }

    fs::path models_;
};

TEST_F(ModelIdentity, TellsWhatTheFoldersHoldNowFromWhatWasLoaded) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& models, const fs::path& base)> change;
        const char* described;  // a part of the change's description; null: the identity stands
    };
    // The cases with a null description mark what must not count as a change: a neighbour of the
    // single checkpoint file, and a hidden file in a folder that is otherwise taken whole.
    const Case cases[] = {
        {"nothing touched", [](const fs::path&, const fs::path&) {}, nullptr},
        {"a file beside the segmentation checkpoint",
         [](const fs::path& m, const fs::path&) { touch(m / "sam3.1/cpu_engine_faults.json", "{}"); }, nullptr},
        {"a hidden file in the base model folder",
         [](const fs::path& m, const fs::path&) { touch(m / "CogVideoX-Fun-V1.5-5b-InP/.cache", "x"); }, nullptr},
        {"other weights of the same size and time",
         [](const fs::path& m, const fs::path&) {
             // Both contents are nine bytes long and the time is put back, so size and
             // modification time match the old file and cannot reveal the change by themselves.
             touch(m / "sam3.1/sam3.1_multiplex.pt", "weights-B");
             set_mtime(m / "sam3.1/sam3.1_multiplex.pt", 1700000000);
         },
         "sam3.1/sam3.1_multiplex.pt changed"},
        {"the same bytes written again later",
         [](const fs::path& m, const fs::path&) { set_mtime(m / "void/void_pass1.safetensors", 1700000100); },
         "void/void_pass1.safetensors changed"},
        {"a config of the base model edited",
         [](const fs::path& m, const fs::path&) {
             // Again the same length, with 3 in place of 2, and the same time, this time deep
             // inside a folder model.
             touch(m / "CogVideoX-Fun-V1.5-5b-InP/transformer/config.json", "{\"layers\": 3}");
             set_mtime(m / "CogVideoX-Fun-V1.5-5b-InP/transformer/config.json", 1700000000);
         },
         "transformer/config.json changed"},
        {"a file added to the base model folder",
         [](const fs::path& m, const fs::path&) { touch(m / "CogVideoX-Fun-V1.5-5b-InP/vae/config.json", "{}"); },
         "vae/config.json appeared"},
        {"an optional pass that appears",
         [](const fs::path& m, const fs::path&) { touch(m / "void/void_pass2.safetensors", "pass-two"); },
         "void_pass2.safetensors appeared"},
        {"a copy in a models folder of higher precedence",
         [](const fs::path&, const fs::path& base) {
             // The bytes equal those in the install, but the new root is searched first. The
             // identity has to follow the file that would now be loaded, so the path alone makes
             // it differ.
             touch(base / "first/models/sam3.1/sam3.1_multiplex.pt", "weights-A");
             wdtest::set_env("TESSALY_MODELS_ROOTS", (base / "first").string());
         },
         "first/models/sam3.1/sam3.1_multiplex.pt appeared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once per test, so the loop resets the sandbox by hand. The
        // order leaves one SetUp open at the end, which the framework's own TearDown closes.
        TearDown();
        SetUp();
        const auto loaded = now();
        // The cases mean nothing unless the three required models were found to begin with.
        ASSERT_TRUE(loaded[0].present && loaded[1].present && loaded[2].present);
        EXPECT_FALSE(loaded[3].present) << "the optional pass is not there";
        // The two files are model_index.json and transformer/config.json, so files in subfolders
        // are counted as well.
        EXPECT_EQ(loaded[2].files.size(), 2u) << "the base model's files";
        c.change(models_, base_);
        const auto after = now();
        const std::string described = wd::describe_change(loaded, after);
        // Equality and description are checked together: an unchanged identity must give an empty
        // text, and a changed one must name the file.
        if (c.described) {
            EXPECT_NE(after, loaded);
            EXPECT_NE(described.find(c.described), std::string::npos) << described;
        } else {
            EXPECT_EQ(after, loaded);
            EXPECT_EQ(described, "");
        }
    }
}

// A FIFO or a device where a model's file lies (put there once, or swapped with the file in
// a tight loop while the identity is taken): the identity is answered at once, the file
// that is no regular file left out of it, and never waited on.
TEST_F(ModelIdentity, AFifoOrADeviceAtAModelFileIsPassedOverAtOnce) {
    struct Case {
        const char* name;
        std::string put;  // "fifo", "device" (a link to one), "swap" (a FIFO swapped with the file)
    };
    const Case cases[] = {{"a FIFO", "fifo"}, {"a link to a device", "device"}, {"a FIFO swapped in a tight loop", "swap"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const fs::path file = models_ / "CogVideoX-Fun-V1.5-5b-InP/transformer/config.json";
        const fs::path stash = base_ / "stash";
        fs::create_directories(stash);
        // Shared between the test and the swapping thread, hence atomic.
        std::atomic<bool> stop{false};
        std::thread swapper;
        if (c.put == "device") {
            fs::remove(file);
            // Reading /dev/zero never reaches an end, so opening it as a model file and reading to
            // the end would not return.
            fs::create_symlink("/dev/zero", file);
        } else if (c.put == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer appears, and here none
            // does.
            fs::remove(file);
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            // A second link keeps the original file alive while its name is being replaced, so
            // each round can put the same file back.
            fs::create_hard_link(file, stash / "own");
            swapper = std::thread([&] {
                while (!stop.load()) {
                    ::mkfifo((stash / "fifo").c_str(), 0600);
                    // rename replaces the target in one step, so the path always names something,
                    // either the FIFO or the file. It also frees the name in the stash for the
                    // next round.
                    fs::rename(stash / "fifo", file);
                    fs::create_hard_link(stash / "own", stash / "again");
                    fs::rename(stash / "again", file);
                }
            });
        }
        // Runs on another thread, so that a reader stuck on the file shows up as a timeout and
        // does not hang the test.
        std::future<std::size_t> taken = std::async(std::launch::async, [&] {
            std::size_t counted = 0;
            // The loop body runs before the time is checked, so 0 ms means exactly one reading.
            // The swap case repeats for 400 ms, to catch a swap between looking at the file and
            // opening it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.put == "swap" ? 400 : 0);
            do counted = now()[2].files.size();
            while (std::chrono::steady_clock::now() < until);
            return counted;
        });
        const bool answered = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Must come before the join, since the swapping thread ends only when it sees the flag.
        // The join in turn has to happen before the thread object goes out of scope, or the
        // program is terminated.
        stop = true;
        if (swapper.joinable()) swapper.join();
        if (!answered) {
            // Let the reader go: a writer at the FIFO's other end ends its wait.
            const int end = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // With O_NONBLOCK, opening a FIFO for writing fails when nobody is reading, so there
            // may be no descriptor to close.
            if (end >= 0) ::close(end);
            ADD_FAILURE() << "the identity waited on the file";
        }
        // Waits for the reader to finish, which is why a stuck one has to be released first.
        const std::size_t counted = taken.get();
        // During the swap the count depends on which file was there at that moment, so only the
        // two steady cases have a fixed answer: model_index.json alone.
        if (c.put != "swap") {
            EXPECT_EQ(counted, 1u) << "only the model's regular file";
        }
    }
}

TEST_F(ModelIdentity, ARequiredModelThatIsGoneIsRefusedNamingItAndTheFoldersSearched) {
    struct Case {
        const char* name;
        fs::path remove;
        const char* named;  // the text of what is not found
    };
    const Case cases[] = {
        {"the removal's first pass", "void/void_pass1.safetensors",
         "Cleanup: pass 1 is not in the models folders (checkpoints not found: models/void/void_pass1.safetensors)"},
        {"the segmentation checkpoint", "sam3.1/sam3.1_multiplex.pt",
         "(checkpoints not found: models/sam3.1/sam3.1_multiplex.pt)"},
        {"an empty checkpoint is damaged, not gone: the engine names it", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // This folder is never created. The refusal must list it anyway, so that a user can see
        // that the configured place was searched.
        const fs::path other = base_ / "elsewhere";
        env("TESSALY_MODELS_PATH", other.string());
        // An empty path marks the case where nothing is deleted. The checkpoint is cut to zero
        // bytes instead, and taking the identity must not throw, because the file is still there.
        if (c.remove.empty()) {
            touch(models_ / "void/void_pass1.safetensors", "");
            EXPECT_NO_THROW(now());
            continue;
        }
        fs::remove(models_ / c.remove);
        try {
            now();
            // Reached only when now() returns; the failure is recorded and the remaining cases
            // still run.
            ADD_FAILURE() << "no refusal";
        } catch (const tsy::ModelNotFoundError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.named), std::string::npos) << text;
            // The install's models folder must come first in the list, right after the colon. The
            // configured folder is looked for separately, because other folders may stand between
            // them.
            const std::string searched = "; the models folders searched: " + models_.string();
            EXPECT_NE(text.find(searched), std::string::npos) << text;
            EXPECT_NE(text.find(other.string()), std::string::npos) << "the configured folder is named\n" << text;
        }
    }
}

}  // namespace model_identity_test
