// A farm session of one user serving a project whose layer folder another user owns: the
// other user cannot have a picture only the session's user may read delivered as a matte
// of the project by linking it in place of a mask.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/renderhost/tests/real_servers.h"

namespace two_users_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

constexpr int kFrames = 6;

// Every entry below `folder` (the folder itself included) handed to `uid`:`gid`, links as
// links.
void hand_over(const fs::path& folder, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(folder.c_str(), uid, gid), 0) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// A root session serves MEMatte, per layer, on root's project whose alpha/Hard/layer_1
// belongs to `nobody`; `nobody` puts at the layer's mask 1003 a link to a picture of root's
// that only root may read (mode 0600, in a folder of mode 0700): before the run, or once
// the job has checked the layer, as its matting host starts. No matte 1003 is made, the
// request is not answered 0, and the picture is as it was.
TEST_F(RealJobServer, AnotherUsersLinkToAPictureOnlyTheSessionMayReadIsNoMaskOfTheProject) {
    if (::geteuid() != 0) GTEST_SKIP() << "the session must run as root to serve a project another user has a folder in";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody' on this machine to own the layer's folder";
    struct Case {
        const char* name;
        bool after_check;
    };
    const Case cases[] = {{"linked before the run", false}, {"linked as the matting host starts", true}};

    write_clip("quay", kFrames, {64, 48}, cv::Scalar(90, 90, 90), [](cv::Mat& frame, int i) {
        cv::circle(frame, {14 + 3 * i, 16}, 8, cv::Scalar(0, 220, 240), cv::FILLED);
    });
    // Root's own picture, white all over, outside any project and readable by root only.
    const fs::path secret = tmp / "root_only" / "secret.png";
    fs::create_directories(secret.parent_path());
    ASSERT_TRUE(cv::imwrite(secret.string(), cv::Mat(48, 64, CV_8U, cv::Scalar(255))));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(secret.parent_path().c_str(), 0700), 0);
    const std::string picture = read_file(secret);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path project = project_with_layer("quay", {"--frame", "0", "--box", "0.06", "0.08", "0.44", "0.58"});
        // The layer's masks, from its track.
        const sp::RunResult track = app({"run-job", project.string()});
        ASSERT_EQ(track.exit_code, 0) << track.out << track.err;
        const fs::path layer = project / "alpha/Hard/layer_1";
        const fs::path mask = layer / "layer_1.1003.png";
        ASSERT_TRUE(fs::is_regular_file(mask)) << track.out << track.err;
        hand_over(layer, nobody->pw_uid, nobody->pw_gid);
        const auto plant = [&] {
            fs::remove(mask);
            fs::create_symlink(secret, mask);
            ASSERT_EQ(::lchown(mask.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        };
        if (!c.after_check) plant();

        const fs::path job = drop(std::string("mematte-linked-") + (c.after_check ? "late" : "early"), project,
                                  "mematte_alpha", Json{{"per_object", true}, {"matte_mode", "regenerate"}});
        const std::size_t log = servers.size();
        sp::Child& session = serve({"--idle-timeout", "1"});
        if (c.after_check) {
            // Held still while the link is planted: the job has checked the layer by then.
            std::vector<pid_t> hosts;
            for (int i = 0; i < 6000 && hosts.empty() && session.running(); ++i) {
                hosts = descendants_named(session.pid(), "alphahost");
                if (hosts.empty()) std::this_thread::sleep_for(5ms);
            }
            ASSERT_FALSE(hosts.empty()) << "the job never started its matting host\n" << log_of(log);
            for (const pid_t host : hosts) ::kill(host, SIGSTOP);
            plant();
            for (const pid_t host : hosts) ::kill(host, SIGCONT);
        }
        EXPECT_EQ(session.wait(180s), std::optional<int>(0)) << log_of(log);

        ASSERT_TRUE(fs::exists(job / "server.done")) << log_of(log);
        EXPECT_NE(read_file(job / "server.done"), "0") << log_of(log);
        ASSERT_TRUE(fs::exists(job / "result.json")) << log_of(log);
        const Json result = tsy::json::loads(read_file(job / "result.json"));
        EXPECT_EQ(result["success"], false) << result.dump();
        ASSERT_TRUE(result["error"].is_string()) << result.dump();
        EXPECT_NE(result["error"].get<std::string>().find("layer_1.1003.png"), std::string::npos) << result.dump();
        std::error_code ec;
        for (fs::recursive_directory_iterator it(project / "alpha", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().lexically_relative(project / "alpha").begin()->string() == "Hard") continue;
            EXPECT_EQ(it->path().filename().string().find("1003"), std::string::npos)
                << "a matte made from the linked picture: " << it->path();
        }
        EXPECT_EQ(read_file(secret), picture);
        EXPECT_TRUE(fs::is_symlink(mask));
        struct stat st {};
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

}  // namespace two_users_test
