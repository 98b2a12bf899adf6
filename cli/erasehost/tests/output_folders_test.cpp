// Where both prediction requests put their movies: into the output folder the job handed
// with its identity and nowhere else. A colleague on a shared project who links the folder
// elsewhere after the job checked it, swaps it during the run, or plants a link at a folder
// the request makes below it, makes the request fail naming the folder; no file or folder
// outside the project is made or changed, and no answer names a movie lying there.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/write_folders.h"
#include "cli/erasehost/tests/support.h"
#include "engines/erase_cpu/predict.h"
#include "engines/erase_cpu/synthetic/removal_clip.h"

namespace output_folders_test {

using namespace erasehost_test;

constexpr int kFrames = 5;

// Every name below `folder` with its size (folders as -1), links not followed.
std::map<std::string, std::intmax_t> tree(const fs::path& folder) {
    std::map<std::string, std::intmax_t> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), folder);
        out[rel.string()] = it->is_regular_file() && !it->is_symlink() ? static_cast<std::intmax_t>(it->file_size()) : -1;
    }
    return out;
}

class OutputFolders : public ModelFolderTest {
protected:
    OutputFolders() : env_({{"TESSALY_VOID_NOISE_CACHE", "0"}, {"TESSALY_VOID_REPEATABLE_NOISE", "1"}}) {
        const tsy::bench::RemovalClip clip =
            tsy::bench::make_removal_clip({.width = 48, .height = 32, .frames = kFrames, .object_speed = 1.5});
        torch::Tensor video = torch::empty({kFrames, 32, 48, 3});
        torch::Tensor mask = torch::empty({kFrames, 32, 48});
        for (int t = 0; t < kFrames; ++t) {
            std::memcpy(video[t].data_ptr<float>(), clip.frames[t].ptr<float>(0), 32 * 48 * 3 * sizeof(float));
            cv::Mat m;
            clip.quads[t].convertTo(m, CV_32F, 1.0 / 255.0);
            std::memcpy(mask[t].data_ptr<float>(), m.ptr<float>(0), 32 * 48 * sizeof(float));
        }
        fs::create_directories(layer() / "input");
        fs::create_directories(layer() / "v001");
        ec::own_save_videos_grid(video.permute({3, 0, 1, 2}).unsqueeze(0), plate().string(), 12);
        ec::own_save_videos_grid(mask.unsqueeze(0).unsqueeze(0), quad().string(), 12);
        s = server();
        own_utils_writer_ = ec::utils_module().save_videos_grid.get();
    }
    ~OutputFolders() override {
        ec::predict_script_module().save_videos_grid = ec::SaveVideosGridFn(&ec::own_save_videos_grid);
        ec::utils_module().save_videos_grid = own_utils_writer_;
    }
    fs::path layer() const { return tmp.path() / "project" / "cleanup" / "layer_1"; }
    fs::path plate() const { return layer() / "input" / "plate.mp4"; }
    fs::path quad() const { return layer() / "input" / "quad.mp4"; }
    fs::path outside() const { return tmp.path() / "elsewhere"; }

    // The request as the job sends it: the output folder handed with its identity, held
    // by the server from the moment it takes the request (as its request loop holds it).
    Json params(int pass, const fs::path& output) const {
        Json p = pass == 1 ? Json{{"video_path", plate().string()}} : Json{{"pass1_video_path", plate().string()}};
        p["mask_path"] = quad().string();
        p["prompt"] = "street";
        p["output_dir"] = output.string();
        p["num_inference_steps"] = 1;
        p["sample_size"] = "32x48";
        p["temporal_window_size"] = 4;
        p["video_name"] = "shot";
        tsy::write_folders::add(p, {layer() / "v001", layer() / "input"});
        return p;
    }
    void run(int pass, const Json& p) {
        const std::vector<tsy::held_folder::Pin> held = tsy::write_folders::pin(p);
        if (before_run_) before_run_();
        if (pass == 1) s->handle_predict("r", p);
        else s->handle_predict_pass2("r", p);
    }
    // The movie writer of either pass, with `after` called once the movie is written.
    void after_saving(const std::function<void()>& after) {
        const auto writer = [after](const torch::Tensor& videos, const std::string& path, int fps) {
            ec::own_save_videos_grid(videos, path, fps);
            after();
        };
        ec::predict_script_module().save_videos_grid = ec::SaveVideosGridFn(writer);
        ec::utils_module().save_videos_grid = ec::SaveVideosGridFn(writer);
    }

    std::unique_ptr<eh::VoidServer> s;
    std::function<void()> before_run_;

private:
    tsy::testing::ScopedEnv env_;
    ec::SaveVideosGridFn own_utils_writer_;
};

TEST_F(OutputFolders, AFolderLinkedElsewhereOrSwappedDuringTheRunTakesNoMovieOutside) {
    enum class Act { linked_after_the_check, swapped_after_the_movie, link_planted_below };
    struct Case {
        const char* name;
        int pass;
        Act act;
        const char* output;  // below the layer folder
        const char* named;   // the folder the refusal names, below the layer folder
    };
    const Case cases[] = {
        {"pass 1, the handed folder linked elsewhere", 1, Act::linked_after_the_check, "v001", "v001"},
        {"pass 2, the handed folder linked elsewhere", 2, Act::linked_after_the_check, "v001", "v001"},
        {"pass 1, the folder swapped once the movie is written", 1, Act::swapped_after_the_movie, "v001", "v001"},
        {"pass 2, the folder swapped once the movie is written", 2, Act::swapped_after_the_movie, "v001", "v001"},
        {"pass 1, a link planted at a folder it makes", 1, Act::link_planted_below, "v001/pass/movies", "v001/pass"},
        {"pass 2, a link planted at a folder it makes", 2, Act::link_planted_below, "v001/pass/movies", "v001/pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of the user's outside the project, holding a movie named as the run's
        // first result would be.
        const fs::path handed = layer() / "v001";
        fs::remove_all(handed);
        fs::remove_all(handed.string() + ".aside");
        fs::create_directories(handed);
        fs::remove_all(outside());
        fs::create_directories(outside());
        tsy::atomic_io::write_text(outside() / "shot-fg=-1-0001.mp4", "not this project's movie");
        tsy::atomic_io::write_text(outside() / "shot-fg=-1_pass2-0001.mp4", "not this project's movie");
        const auto before = tree(outside());
        const Json p = params(c.pass, layer() / c.output);
        before_run_ = nullptr;
        after_saving([] {});
        if (c.act == Act::linked_after_the_check) before_run_ = [&] { swap_folder_for_link(handed, outside()); };
        if (c.act == Act::swapped_after_the_movie) after_saving([&] { swap_folder_for_link(handed, outside()); });
        if (c.act == Act::link_planted_below) fs::create_directory_symlink(outside(), handed / "pass");
        events.clear();
        try {
            run(c.pass, p);
            ADD_FAILURE() << "the request succeeded: " << (events.empty() ? Json() : events.back()).dump();
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find((layer() / c.named).string() + "]"), std::string::npos) << e.what();
        }
        EXPECT_EQ(tree(outside()), before);
        for (const Json& event : events)
            EXPECT_EQ(event.dump().find(outside().string()), std::string::npos) << event.dump();
        // The movie the run made before its folder was swapped stayed in the project.
        if (c.act == Act::swapped_after_the_movie) {
            bool kept = false;
            for (const auto& e : fs::directory_iterator(handed.string() + ".aside"))
                kept = kept || e.path().extension() == ".mp4";
            EXPECT_TRUE(kept);
        }
    }
}

// The same file, unchanged (its change time moves with a rename).
bool same_file(const tsy::file_identity::FileKey& a, const tsy::file_identity::FileKey& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// Every movie the run's video reader decodes, by the identity of the file it reaches.
class ReadMovies {
public:
    ReadMovies() : own_(ec::video_package().read_frames.get()) {
        ec::video_package().read_frames = ec::ReadFramesFn([this](const fs::path& movie, const ec::VideoReadRequest& r) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                read_.push_back(tsy::file_identity::file_key(movie));
            }
            return own_(movie, r);
        });
    }
    ~ReadMovies() { ec::video_package().read_frames = own_; }
    std::vector<tsy::file_identity::FileKey> read() {
        std::lock_guard<std::mutex> hold(lock_);
        return read_;
    }

private:
    ec::ReadFramesFn own_;
    std::mutex lock_;
    std::vector<tsy::file_identity::FileKey> read_;
};

TEST_F(OutputFolders, AnInputMovieOrItsFolderSwappedAfterTheCheckGivesNoFrameFromElsewhere) {
    enum class Act { movie_linked, fifo, device_linked, folder_linked, movie_swapping, folder_swapping };
    struct Case {
        const char* name;
        int pass;
        Act act;
        const char* file;  // below the input folder: the plate or the quad mask
        bool refused;      // else the run reads the project's own movies and succeeds
    };
    const Case cases[] = {
        {"pass 1, the plate for a link to an outside movie", 1, Act::movie_linked, "plate.mp4", true},
        {"pass 1, the mask for a link to an outside movie", 1, Act::movie_linked, "quad.mp4", true},
        {"pass 2, the Pass 1 movie for a link to an outside movie", 2, Act::movie_linked, "plate.mp4", true},
        {"pass 1, a FIFO at the plate", 1, Act::fifo, "plate.mp4", true},
        {"pass 2, a FIFO at the mask", 2, Act::fifo, "quad.mp4", true},
        {"pass 1, the plate for a link to a device", 1, Act::device_linked, "plate.mp4", true},
        {"pass 1, the input folder for a link to outside movies", 1, Act::folder_linked, "plate.mp4", false},
        {"pass 2, the input folder for a link to outside movies", 2, Act::folder_linked, "plate.mp4", false},
        {"pass 1, the plate swapped with a link as it runs", 1, Act::movie_swapping, "plate.mp4", false},
        {"pass 2, the Pass 1 movie swapped with a link as it runs", 2, Act::movie_swapping, "plate.mp4", false},
        {"pass 1, the input folder swapped with a link as it runs", 1, Act::folder_swapping, "plate.mp4", false},
        {"pass 2, the input folder swapped with a link as it runs", 2, Act::folder_swapping, "plate.mp4", false},
    };
    const fs::path input = layer() / "input";
    const auto own = [&] {
        return std::vector<tsy::file_identity::FileKey>{tsy::file_identity::file_key(plate()),
                                                        tsy::file_identity::file_key(quad())};
    };
    const std::vector<tsy::file_identity::FileKey> project = own();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Outside the project: movies of the same names (copies, so files of their own).
        fs::remove_all(outside());
        fs::create_directories(outside());
        fs::copy_file(plate(), outside() / "plate.mp4");
        fs::copy_file(quad(), outside() / "quad.mp4");
        const fs::path target = input / c.file;
        const fs::path aside = input.string() + ".aside";
        const fs::path moved = target.string() + ".aside";
        const int runs = c.act == Act::movie_swapping || c.act == Act::folder_swapping ? 3 : 1;
        std::optional<Swapping> swapping;
        before_run_ = [&] {
            switch (c.act) {
                case Act::movie_linked:
                    fs::rename(target, moved);
                    fs::create_symlink(outside() / c.file, target);
                    break;
                case Act::fifo:
                    fs::rename(target, moved);
                    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
                    break;
                case Act::device_linked:
                    fs::rename(target, moved);
                    fs::create_symlink("/dev/zero", target);
                    break;
                case Act::folder_linked: swap_folder_for_link(input, outside()); break;
                case Act::movie_swapping:
                    if (!swapping) {
                        fs::create_symlink(outside() / c.file, moved);
                        swapping.emplace(target, moved);
                    }
                    break;
                case Act::folder_swapping:
                    if (!swapping) {
                        fs::create_directory_symlink(outside(), aside);
                        swapping.emplace(input, aside);
                    }
                    break;
            }
        };
        after_saving([] {});
        for (int n = 0; n < runs; ++n) {
            fs::remove_all(layer() / "v001");
            fs::create_directories(layer() / "v001");
            const Json p = params(c.pass, layer() / "v001");
            ReadMovies reads;
            events.clear();
            bool ok = false;
            try {
                run(c.pass, p);
                ok = true;
            } catch (const std::exception& e) {
                // Refused at once, naming the file (or the folder, met swapped as the request came).
                const std::string what = e.what();
                EXPECT_TRUE(what.find(target.string()) != std::string::npos ||
                            what.find(input.string() + "]") != std::string::npos)
                    << what;
                if (!c.refused) {
                    EXPECT_TRUE(swapping.has_value()) << "refused: " << what;
                }
            }
            if (c.refused) {
                EXPECT_FALSE(ok);
            } else if (!swapping) {
                EXPECT_TRUE(ok);
            }
            for (const tsy::file_identity::FileKey& key : reads.read())
                EXPECT_TRUE(same_file(key, project[0]) || same_file(key, project[1]))
                    << "a movie from elsewhere was read: " << key.text();
            for (const Json& event : events)
                EXPECT_EQ(event.dump().find(outside().string()), std::string::npos) << event.dump();
        }
        // The project put back for the next case.
        swapping.reset();
        if (c.act == Act::folder_linked) {
            fs::remove(input);
            fs::rename(aside, input);
        } else if (c.act == Act::movie_swapping) {
            fs::remove(moved);
        } else if (c.act == Act::folder_swapping) {
            fs::remove(aside);
        } else {
            fs::remove(target);
            fs::rename(moved, target);
        }
        ASSERT_TRUE(same_file(own()[0], project[0]) && same_file(own()[1], project[1]));
    }
}

}  // namespace output_folders_test
