// The checkpoint road: the setup program's model folder, strict and assigning loads, and
// the build modes the server's fast build relies on.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "backend/base/core/errors.h"
#include "backend/base/core/subprocess.h"
#include "backend/weightdirs/presence.h"
#include "engines/segmentation/model_folder.h"
#include "engines/segmentation/sam3_interactive_head.h"
#include "engines/segmentation/tests/fixtures.h"

namespace tsy::segmentation {
namespace checkpoint_test {

using namespace testing;

// The order of the state is kept, so comparing two of these lists checks the order of the entries
// as well as the set of keys. Tensor values are not compared.
std::vector<std::string> names(const StateDict& state) {
    std::vector<std::string> out;
    for (const auto& [name, t] : state) out.push_back(name);
    return out;
}

// Goes through the parameters of submodules too, but not through buffers. A module without
// parameters passes.
bool all_meta(torch::nn::Module& m) {
    for (const auto& p : m.parameters(true)) {
        if (!p.is_meta()) return false;
    }
    return true;
}

// This is not the negation of all_meta: a module with some parameters on the meta device and some
// real ones fails both. A load that fills only part of the model is therefore caught.
bool none_meta(torch::nn::Module& m) {
    for (const auto& p : m.parameters(true)) {
        if (p.is_meta()) return false;
    }
    return true;
}

TEST(Checkpoint, TheSetupFolderPassesThePresenceCheckAndLoads) {
    tsy::testing::TempDir dir("tsy-seg");
    const fs::path models = dir.path() / "models";
    const fs::path file = write_model_folder(models);
    // The exact path matters because the setup program's test expects the same layout, and because
    // the presence check has to find the file below the models folder.
    EXPECT_EQ(file, models / "sam3.1" / "sam3.1_multiplex.pt");
    {
        tsy::testing::ScopedSettingsHome home;
        // The presence check gets no path, only a spec, so the folder reaches it through this
        // variable. The builders below are given the file directly and work outside this block.
        tsy::testing::ScopedEnv env("TESSALY_MODELS_PATH", models.string());
        EXPECT_TRUE(weightdirs::is_present(weightdirs::spec_for("sam3")));
    }
    EXPECT_EQ(names(read_checkpoint(file)), names(default_checkpoint()));

    auto model = model_builder::build_sam3_image_model({.checkpoint_path = file});
    EXPECT_TRUE(none_meta(*model));
    EXPECT_FALSE(model->is_training());
    EXPECT_EQ(model->device(), torch::Device(torch::kCPU));
    const auto settings = model->text_settings();
    // The file was written from the defaults, so a value that went through checkpoint, parameter
    // and text_settings must equal the built-in one.
    EXPECT_EQ(settings.colours[0].h_lo, cpu::default_colour_ranges()[0].h_lo);
    EXPECT_EQ(settings.hog_win_stride, cpu::TextSettings{}.hog_win_stride);
    // The host copy of the colour table is a side cache: emptied by anyone, refilled on use,
    // dropped by a load.
    auto& cache = model->backbone->vocabulary->cache;
    // The text_settings call above filled the one entry. After clear(), the next call has to
    // rebuild it from the parameter with the same values.
    EXPECT_EQ(cache.size(), 1u);
    cache.clear();
    EXPECT_EQ(model->text_settings().colours[3].h_hi, cpu::default_colour_ranges()[3].h_hi);
    EXPECT_EQ(cache.size(), 1u);
    // Keys in the file carry a "detector." prefix that the image model's own names lack, so the
    // matching part is cut out first. A load may change the colour table, and a host copy kept
    // past it would go on giving the old colours.
    load_state_dict(*model, sub_dict(read_checkpoint(file), "detector"));
    EXPECT_TRUE(cache.empty());
    auto head = sam3_interactive_head::InteractiveHead::attach(*model, file);
    EXPECT_EQ(head->settings().work_side, cpu::HeadSettings{}.work_side);
    // The tracker is built from the same file as the detector, so one checkpoint has to serve
    // both.
    auto tracker = model_builder::plain_multiplex_builder({.checkpoint_path = file});
    EXPECT_EQ(tracker->value("num_maskmem"), 7.0);
}

TEST(Checkpoint, TheSetupProgramWritesTheFolder) {
    const char* bin = std::getenv("TSY_TEST_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "TSY_TEST_BINARY_DIR is not set (run through ctest)";
    const std::string program = (fs::path(bin) / "engines" / "setup" / "tessaly-setup-models").string();
    tsy::testing::TempDir dir("tsy-seg");
    // Run without a folder argument, the program must exit with 2 and print its usage on the error
    // stream, which is why both streams are piped.
    auto usage = subprocess::run({.argv = {program}, .stdout_mode = subprocess::Stdio::pipe,
                                  .stderr_mode = subprocess::Stdio::pipe});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("usage: tessaly-setup-models MODELS_FOLDER"), std::string::npos);
    // The models folder does not exist yet at this point; the program has to create it together
    // with the sam3.1 folder inside.
    auto done = subprocess::run({.argv = {program, (dir.path() / "models").string()},
                                 .stdout_mode = subprocess::Stdio::pipe, .stderr_mode = subprocess::Stdio::pipe});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "models" / "sam3.1" / "sam3.1_multiplex.pt"));
}

// A run killed while it writes leaves its staging folder; the next run removes those no
// running program holds, and leaves the one a run still fills.
TEST(Checkpoint, TheSetupProgramSweepsStagingFoldersWhoseRunIsGone) {
    const char* bin = std::getenv("TSY_TEST_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "TSY_TEST_BINARY_DIR is not set (run through ctest)";
    const std::string program = (fs::path(bin) / "engines" / "setup" / "tessaly-setup-models").string();
    tsy::testing::TempDir dir("tsy-seg");
    const fs::path models = dir.path() / "models";
    fs::create_directories(models);
    // Lists the folders whose name starts with the staging prefix; rfind with position 0 matches
    // only at the start. Directory order is unspecified, so the names are sorted to make the
    // comparisons below stable.
    const auto staging = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(models))
            if (e.path().filename().string().rfind(".tessaly-setup-", 0) == 0) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Runs killed at once, until one of them has left its folder behind.
    for (int i = 0; i < 200 && staging().empty(); ++i) {
        // A run that finishes before the kill, or is killed before it makes its folder, leaves
        // nothing to find, so the loop tries again, at most 200 times.
        subprocess::Child run = subprocess::spawn({.argv = {program, models.string()}});
        // The delay steps through 0 to 19 ms and starts over, so the kill lands at different
        // moments of the run whatever the speed of the machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 20));
        run.kill();
        // Waiting makes sure the process has ended, and with it any lock it held, before the
        // folder is listed again or the next run starts.
        run.wait();
    }
    // And one a killed run left with files in it, and one another run still holds.
    fs::create_directories(models / ".tessaly-setup-Ab12Cd/0/sam3.1");
    // The folder gets a nested file so that the sweep has to delete a whole tree, not just an
    // empty directory.
    tsy::testing::write_file(models / ".tessaly-setup-Ab12Cd/0/sam3.1/sam3.1_multiplex.pt", "half");
    fs::create_directories(models / ".tessaly-setup-Held01");
    // flock works on an open descriptor, and a directory can only be opened for reading. The lock
    // lasts until the descriptor is closed below, so for the program started next this folder
    // looks like one in use.
    const int held = ::open((models / ".tessaly-setup-Held01").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto done = subprocess::run({.argv = {program, models.string()}, .stdout_mode = subprocess::Stdio::pipe,
                                 .stderr_mode = subprocess::Stdio::pipe});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    // Only the locked folder may remain: the abandoned ones are swept, and the run has also
    // cleared away its own staging folder.
    EXPECT_EQ(staging(), std::vector<std::string>{".tessaly-setup-Held01"});
    ::close(held);
    // With the lock released the same folder counts as abandoned. This run also finds a finished
    // model folder from the run before and must still exit with 0.
    done = subprocess::run({.argv = {program, models.string()}, .stdout_mode = subprocess::Stdio::pipe,
                            .stderr_mode = subprocess::Stdio::pipe});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(staging().empty());
}

// A checkpoint that is no pickle at all is refused naming the file, in the library's own
// first words and without its backtrace.
TEST(Checkpoint, ADamagedCheckpointIsRefusedNamingTheFileWithoutTheLibrarysBacktrace) {
    tsy::testing::TempDir dir("tsy-seg");
    const fs::path file = dir.path() / "sam3.1_multiplex.pt";
    const std::string garbage[] = {"not a checkpoint", std::string(4096, '\x80'), "PK\x03\x04 cut short"};
    for (const std::string& bytes : garbage) {
        // Each round overwrites the same file, so the expected start of the message stays the same
        // for all three contents.
        tsy::testing::write_file(file, bytes);
        // Stays empty if read_checkpoint does not throw, so the check below also fails when
        // damaged bytes are accepted.
        std::string text;
        try {
            read_checkpoint(file);
        } catch (const std::exception& e) {
            text = e.what();
        }
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.find(file.string() + " is not a readable checkpoint: "), std::string::npos) << text;
        // "frame #" and "Exception raised from" are the marks of libtorch's C++ backtrace, which
        // it appends to the text of its exceptions.
        EXPECT_EQ(text.find("frame #"), std::string::npos) << text;
        EXPECT_EQ(text.find("Exception raised from"), std::string::npos) << text;
        // Two line breaks allow three lines at most, which also catches a long trace that has
        // neither of the marks above.
        EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2) << text;
    }
}

TEST(Checkpoint, StrictLoadNamesWhatIsMissingOrUnexpected) {
    tsy::testing::TempDir dir("tsy-seg");
    // A null drop or add means that this change is not made, so each case differs from a good
    // checkpoint in exactly one key.
    struct Case {
        const char* drop;
        const char* add;
        const char* named;
    };
    const Case cases[] = {
        {"detector.objects.hog_scale", nullptr, "Missing key(s) in state_dict: \"objects.hog_scale\""},
        {nullptr, "detector.objects.extra", "Unexpected key(s) in state_dict: \"objects.extra\""},
    };
    for (const auto& c : cases) {
        StateDict state;
        for (const auto& entry : default_checkpoint()) {
            // For the first case this leaves out detector.objects.hog_scale. The error then names
            // it as objects.hog_scale, because the prefix is removed before the model compares
            // keys.
            if (!c.drop || entry.first != c.drop) state.push_back(entry);
        }
        if (c.add) state.emplace_back(c.add, torch::zeros({1}));
        const fs::path file = dir.path() / "broken.pt";
        write_checkpoint(file, state);
        try {
            model_builder::build_sam3_image_model({.checkpoint_path = file});
            // Reached only when the build did not throw. Without it a load that wrongly passes
            // would skip the catch block and the test would stay green.
            ADD_FAILURE() << "the load passed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    // A shape that differs is refused too.
    StateDict state = sub_dict(default_checkpoint(), "detector");
    // The first detector entry is the 11 by 8 colour table, so its key still matches and the shape
    // is what differs. The assignment swaps the tensor in this list and does not write into the
    // old one.
    state.front().second = torch::zeros({2, 2});
    CpuImageModel model;
    EXPECT_THROW(load_state_dict(model, state), std::runtime_error);
}

// Another model's checkpoint, or one without the detector or the tracker, is refused by
// the lenient load the servers use, naming the file: built from defaults, the part would
// answer every request with nothing.
TEST(Checkpoint, ACheckpointWithoutThePartsTheModelNeedsIsRefusedNamingTheFile) {
    tsy::testing::TempDir dir("tsy-seg");
    // Keeps the entries whose key does not start with the prefix. The callers include the dot, so
    // only keys inside that part are dropped.
    auto without = [](const std::string& prefix) {
        StateDict state;
        for (const auto& entry : default_checkpoint())
            if (entry.first.rfind(prefix, 0) != 0) state.push_back(entry);
        return state;
    };
    // These keys start with neither "detector." nor "tracker.", so both builders must refuse the
    // file.
    StateDict foreign;
    foreign.emplace_back("backbone.conv1.weight", torch::zeros({4, 3, 3, 3}));
    foreign.emplace_back("refiner.head.bias", torch::zeros({4}));
    struct Case {
        const char* name;
        StateDict state;
        bool image_refused;
        bool tracker_refused;
    };
    // Each builder needs only its own part: a file without the detector must still build the
    // tracker, and the other way round.
    const Case cases[] = {
        {"another model's weights", foreign, true, true},
        {"no detector", without("detector."), true, false},
        {"no tracker", without("tracker."), false, true},
        {"nothing", StateDict{}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / (std::string(c.name) + ".pt");
        write_checkpoint(file, c.state);
        // Returns the error text, or an empty string when the build passed, so one value tells
        // both whether it was refused and why.
        auto refusal = [&](auto build) -> std::string {
            try {
                build();
            } catch (const std::exception& e) {
                return e.what();
            }
            return "";
        };
        const std::string image =
            refusal([&] { model_builder::build_sam3_image_model({.checkpoint_path = file, .strict = false}); });
        const std::string tracker =
            refusal([&] { model_builder::plain_multiplex_builder({.checkpoint_path = file, .strict = false}); });
        EXPECT_EQ(!image.empty(), c.image_refused) << image;
        EXPECT_EQ(!tracker.empty(), c.tracker_refused) << tracker;
        for (const std::string& text : {image, tracker})
            if (!text.empty()) {
                EXPECT_NE(text.find(file.string()), std::string::npos) << text;
            }
    }
}

TEST(Checkpoint, HubWeightsAreRefused) {
    // No checkpoint path is given, so the refusal has to come from the option alone.
    EXPECT_THROW(model_builder::build_sam3_image_model({.load_from_HF = true}), ValueError);
    EXPECT_THROW(model_builder::plain_multiplex_builder({.load_from_HF = true}), ValueError);
}

TEST(BuildModes, ShellParametersOnTheEnteringThreadOnly) {
    // Taken before the shell mode starts, so its tensors are made in normal mode and hold data for
    // the loads below.
    const StateDict state = sub_dict(default_checkpoint(), "detector");
    {
        // The mode lasts as long as this object, which is until the end of the block.
        ShellBuildMode shell;
        CpuImageModel model;
        EXPECT_TRUE(all_meta(model));
        // A meta tensor has no data but keeps its shape and type, so code that only asks for these
        // works on a shell.
        EXPECT_EQ(model.backbone->vocabulary->colour_table().sizes(), (std::vector<int64_t>{11, 8}));
        EXPECT_EQ(model.backbone->vocabulary->colour_table().scalar_type(), torch::kFloat);

        // The flag is written in the other thread and read after join, so the two accesses cannot
        // overlap.
        bool other_real = false;
        std::thread([&] {
            CpuImageModel elsewhere;
            other_real = none_meta(elsewhere);
            // Its load copies into its own storage.
            const void* before = elsewhere.backbone->vocabulary->colour_table().data_ptr();
            // The last argument asks for a copy. In normal mode that is obeyed: the data pointer
            // stays the same and the storage of state is not taken over.
            load_state_dict(elsewhere, state, true, false);
            other_real = other_real && elsewhere.backbone->vocabulary->colour_table().data_ptr() == before;
        }).join();
        EXPECT_TRUE(other_real);

        // The load assigns, although it was asked to copy: the file's tensors are the parameters.
        load_state_dict(model, state, true, false);
        EXPECT_TRUE(none_meta(model));
        // A copy into a meta tensor would store nothing, so the load has to take over the tensor
        // itself. The model now shares its colour table with state, and writing to one would
        // change the other.
        EXPECT_EQ(model.backbone->vocabulary->colour_table().data_ptr(), state.front().second.data_ptr());
        // The flag must survive the load, or modules built later in the same scope would get real
        // parameters.
        EXPECT_TRUE(shell_state().empty);

        // A failed load leaves the scope making shells.
        StateDict missing(state.begin() + 1, state.end());
        CpuImageModel second;
        EXPECT_THROW(load_state_dict(second, missing), std::runtime_error);
        EXPECT_TRUE(shell_state().empty);
        CpuImageModel third;
        EXPECT_TRUE(all_meta(third));
    }
    // Leaving the block must end the mode on this thread, and the model built next has real
    // parameters again.
    EXPECT_FALSE(shell_state().active);
    CpuImageModel after;
    EXPECT_TRUE(none_meta(after));
}

TEST(BuildModes, ShellsKeepShapeTypeAndGradFlagAndLeaveBuffersReal) {
    struct Holder : EngineModule {
        Holder() : EngineModule("Holder") {
            // An undefined tensor stands for an optional parameter that is absent. It has no shape
            // or type to keep, so it must stay undefined and not become a shell.
            register_engine_parameter("none", torch::Tensor());
            // Half precision and the grad flag both differ from what a plain new tensor has, so
            // losing either on the way to a shell would show.
            register_engine_parameter("weight", torch::ones({4, 3}, torch::kHalf), true);
            register_buffer("mask", torch::arange(3));
        }
    };
    // The swap happens when a parameter is registered, so the mode must be on before Holder is
    // constructed.
    ShellBuildMode shell;
    Holder h;
    EXPECT_FALSE(h.param("none").defined());
    EXPECT_TRUE(h.param("weight").is_meta());
    EXPECT_EQ(h.param("weight").sizes(), (std::vector<int64_t>{4, 3}));
    EXPECT_EQ(h.param("weight").scalar_type(), torch::kHalf);
    EXPECT_TRUE(h.param("weight").requires_grad());
    const torch::Tensor mask = h.named_buffers()["mask"];
    EXPECT_FALSE(mask.is_meta());
    // arange(3) holds 0, 1, 2, so the last element is 2. Reading a value also needs real storage,
    // which a meta tensor lacks.
    EXPECT_EQ(mask[2].item<int64_t>(), 2);
}

TEST(BuildModes, ZeroInitOnTheEnteringThreadOnly) {
    // The sum is over absolute values, so positive and negative draws cannot cancel out to zero.
    auto nonzero = [](const torch::Tensor& t) { return t.abs().sum().item<float>() > 0; };
    {
        ZeroInitMode zero;
        // uniform_ is asked for values from 1 to 2, a range without zero, so zeros from it can
        // only come from the mode.
        const std::vector<std::function<torch::Tensor(torch::Tensor)>> initialisers = {
            [](torch::Tensor t) { return init::trunc_normal_(t); },
            [](torch::Tensor t) { return init::normal_(t); },
            [](torch::Tensor t) { return init::uniform_(t, 1.0, 2.0); },
            [](torch::Tensor t) { return init::kaiming_uniform_(t); },
            [](torch::Tensor t) { return init::kaiming_normal_(t); },
            [](torch::Tensor t) { return init::xavier_uniform_(t); },
            [](torch::Tensor t) { return init::xavier_normal_(t); },
            [](torch::Tensor t) { return init::orthogonal_(t); },
        };
        for (const auto& fill : initialisers) {
            // Starts from ones, so an initialiser that does nothing is caught, while the pointer
            // check shows that the tensor was filled in place.
            torch::Tensor t = torch::ones({4, 3});
            torch::Tensor back = fill(t);
            EXPECT_EQ(back.data_ptr(), t.data_ptr());
            EXPECT_FALSE(nonzero(t));
        }
        bool drawn = false;
        // Starts from zeros here, so a non-zero result proves a real draw: the mode does not reach
        // other threads.
        std::thread([&] { drawn = nonzero(init::kaiming_uniform_(torch::zeros({4, 3}))); }).join();
        EXPECT_TRUE(drawn);
    }
    EXPECT_TRUE(nonzero(init::kaiming_uniform_(torch::zeros({4, 3}))));
}

TEST(BuildModes, TrackerHeldStillForAScope) {
    Sam3VideoTrackingMultiplexDemo tracker;
    {
        // While this object lives, both forms of to() must leave the parameters as they are. The
        // same call after the block does change the type, which shows that the scope made the
        // difference.
        Sam3VideoTrackingMultiplexDemo::HoldStill hold;
        tracker.to(torch::kDouble);
        tracker.to(torch::kCPU, torch::kDouble);
        EXPECT_EQ(tracker.param("flow_scale").scalar_type(), torch::kFloat);
    }
    tracker.to(torch::kDouble);
    EXPECT_EQ(tracker.param("flow_scale").scalar_type(), torch::kDouble);
}

TEST(BuildModes, MultiplexBuilderSlotIsRestored) {
    // The slot must be held by reference: the guard replaces the builder in the shared slot
    // itself, and a copy would not see the change.
    auto& slot = model_builder::build_sam3_multiplex_video_model();
    int calls = 0;
    {
        ReplaceSlot guard(slot, std::function<model_builder::MultiplexBuilder>([&](const MultiplexOptions& o) {
                              ++calls;
                              // This scope ends when the builder returns, so the tracker is held
                              // still only while it is being built.
                              Sam3VideoTrackingMultiplexDemo::HoldStill hold;
                              return model_builder::plain_multiplex_builder(o);
                          }));
        slot(MultiplexOptions{});
        EXPECT_EQ(calls, 1);
        // The guard keeps the builder it replaced, so a wrapper could pass calls on to it.
        EXPECT_TRUE(guard.previous());
    }
    // The count stays at 1 because the call goes to the restored builder and not to the lambda.
    slot(MultiplexOptions{});
    EXPECT_EQ(calls, 1);
}

}  // namespace checkpoint_test
}  // namespace tsy::segmentation
