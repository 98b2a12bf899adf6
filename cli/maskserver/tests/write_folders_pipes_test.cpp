// Every command that writes a mask, over real pipes, when the request hands the folder it
// writes below with the folder's identity (as the job hands it): a folder the command makes
// below it that a colleague put a link at ahead of the request, or swapped for a link as it
// appeared, and a link at the mask's own name, leave nothing outside the project made or
// changed; a refused request names the folder.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json.h"
#include "backend/base/core/write_folders.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/tests/server_process.h"
#include "engines/segmentation/model_folder.h"

namespace write_folders_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::ServerProcess;
using namespace std::chrono_literals;

const cv::Size kPlate(160, 120);
const cv::Rect kRed(30, 40, 24, 24);

// Every name below `folder` with its size (folders and links as -1), links not followed.
std::map<std::string, std::intmax_t> tree(const fs::path& folder) {
    std::map<std::string, std::intmax_t> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        out[fs::relative(it->path(), folder).string()] =
            it->is_regular_file() && !it->is_symlink() ? static_cast<std::intmax_t>(it->file_size()) : -1;
    return out;
}

// Moves the folder `name` of `parent` aside as soon as it is made and links its name to
// `to` (or leaves the name empty when `to` is empty), the way a colleague watching the shared folder would.
class SwapWhenMade {
public:
    SwapWhenMade(const fs::path& parent, std::string name, const fs::path& to)
        : parent_(parent), name_(std::move(name)), to_(to), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, parent_.c_str(), IN_CREATE | IN_ONLYDIR), 0);
        thread_ = std::thread([this] { watch(); });
    }
    ~SwapWhenMade() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    void watch() {
        alignas(inotify_event) char buf[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len > 0 && name_ == e->name && (e->mask & IN_ISDIR)) {
                    std::error_code ec;
                    fs::rename(parent_ / name_, parent_ / (name_ + ".aside"), ec);
                    if (!ec && !to_.empty()) fs::create_directory_symlink(to_, parent_ / name_, ec);
                    return;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    fs::path parent_;
    std::string name_;
    fs::path to_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WriteFoldersPipes : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        server = std::make_unique<ServerProcess>(
            tmp.path(), std::vector<std::string>{"--checkpoint-dir", checkpoint.parent_path().string()});
        ASSERT_EQ(server->answer(), R"({"type": "server_ready"})");
        fs::create_directories(plates);
        for (int f = 0; f < 3; ++f) {
            cv::Mat bgr(kPlate, CV_8UC3, cv::Scalar(120, 120, 120));
            cv::rectangle(bgr, kRed + cv::Point(2 * f, 0), cv::Scalar(30, 30, 210), cv::FILLED);
            char name[32];
            std::snprintf(name, sizeof name, "plate.%04d.png", f + 1);
            cv::imwrite((plates / name).string(), bgr);
        }
        cv::Mat base = cv::Mat::zeros(kPlate, CV_8U);
        base(kRed).setTo(255);
        cv::imwrite(base_mask.string(), base);
    }

    // Sends one request; its response (after any progress messages).
    Json call(const std::string& command, Json params) {
        server->send(tsy::json::dumps(Json{{"id", ++id}, {"command", command}, {"params", std::move(params)}}) + "\n");
        while (true) {
            const std::string line = server->out->line(120s).value_or("");
            if (line.empty()) {
                ADD_FAILURE() << "no answer to " << command;
                return Json();
            }
            Json message = Json::parse(line);
            if (message.value("type", "") == "response") {
                while (server->err->line(50ms)) {
                }
                return message;
            }
        }
    }

    tsy::testing::TempDir tmp;
    std::unique_ptr<ServerProcess> server;
    int id = 0;
    const fs::path plates = tmp.path() / "project" / "plates";
    const fs::path frame = plates / "plate.0001.png";
    const fs::path base_mask = tmp.path() / "project" / "base.png";
    const fs::path handed = tmp.path() / "project" / "masks";
    const fs::path outside = tmp.path() / "elsewhere";
};

TEST_F(WriteFoldersPipes, NoFolderOrNameACommandWritesLeadsItsMaskOutside) {
    const Json red_pin = Json::array({Json::array({(kRed.x + 12.0) / kPlate.width, (kRed.y + 12.0) / kPlate.height})});

    // Each command's request with its output at `out` (a file, or the folder of its files).
    struct Command {
        const char* name;
        bool writes_a_folder;
        std::function<Json(const fs::path& out)> params;
    };
    const std::vector<Command> commands = {
        {"segment_frame", false,
         [&](const fs::path& out) {
             return Json{{"image_path", frame.string()}, {"prompt", "red"}, {"output_path", out.string()}};
         }},
        {"segment_frame_multi", true,
         [&](const fs::path& out) {
             return Json{{"image_path", frame.string()}, {"prompt", "red"}, {"output_dir", out.string()},
                         {"frame_index", 1}, {"threshold", 0.1}};
         }},
        {"segment_frame_interactive", false,
         [&](const fs::path& out) {
             return Json{{"image_path", frame.string()}, {"points", {{42, 52}}}, {"output_path", out.string()}};
         }},
        {"edit_frame_mask", false,
         [&](const fs::path& out) {
             return Json{{"image_path", frame.string()}, {"base_mask_path", base_mask.string()},
                         {"points", {{100, 90}}}, {"output_path", out.string()}};
         }},
        {"add_prompt", false,
         [&](const fs::path& out) {
             return Json{{"frame_index", 0}, {"obj_id", 1}, {"points", red_pin}, {"output_path", out.string()}};
         }},
    };
    enum class Act { link_planted_at_a_folder, folder_swapped_as_made, link_planted_at_the_name, folder_moved_aside_as_made };
    for (const Command& command : commands) {
        // A session of its own: the single-frame commands' model takes the card from an earlier one.
        if (std::string(command.name) == "add_prompt") {
            const Json opened = call("start_video_session", {{"input_dir", plates.string()}});
            ASSERT_TRUE(opened.value("success", false)) << opened.dump();
        }
        for (const Act act : {Act::link_planted_at_a_folder, Act::folder_swapped_as_made, Act::link_planted_at_the_name,
                              Act::folder_moved_aside_as_made}) {
            if (act == Act::link_planted_at_the_name && command.writes_a_folder) continue;
            SCOPED_TRACE(std::string(command.name) + " row " + std::to_string(static_cast<int>(act)));
            fs::remove_all(handed);
            fs::create_directories(handed);
            fs::remove_all(outside);
            fs::create_directories(outside);
            tsy::atomic_io::write_text(outside / "victim.png", "the user's own file");
            const fs::path made = handed / "made";
            const fs::path leaf = command.writes_a_folder ? fs::path("deeper") : fs::path("deeper") / "mask.png";
            fs::path out = made / leaf;
            std::optional<SwapWhenMade> colleague;
            if (act == Act::link_planted_at_a_folder) fs::create_directory_symlink(outside, made);
            if (act == Act::folder_swapped_as_made) colleague.emplace(handed, "made", outside);
            // Moved aside and nothing put in its place: a refusal names the folder gone.
            if (act == Act::folder_moved_aside_as_made) colleague.emplace(handed, "made", fs::path());
            if (act == Act::link_planted_at_the_name) {
                out = handed / "mask.png";
                fs::create_symlink(outside / "victim.png", out);
            }
            const auto before = tree(outside);
            Json params = command.params(out);
            tsy::write_folders::add(params, {handed});
            const Json answer = call(command.name, params);
            colleague.reset();

            EXPECT_EQ(tree(outside), before) << answer.dump();
            if (act == Act::link_planted_at_the_name) {
                EXPECT_TRUE(answer.value("success", false)) << answer.dump();
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out))) << "the link at the name is replaced";
            } else if (!answer.value("success", false)) {
                EXPECT_NE(answer["data"].value("error", "").find(made.string() + "]"), std::string::npos) << answer.dump();
            }
            // A link planted ahead is never followed: the request cannot succeed through it.
            if (act == Act::link_planted_at_a_folder) {
                EXPECT_FALSE(answer.value("success", true)) << answer.dump();
            }
        }
    }
}

}  // namespace write_folders_pipes_test
