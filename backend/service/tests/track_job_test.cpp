// A queued segmentation track through the dispatch and the service's own track, with a
// recording tracker client behind the service.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/progress.h"
#include "backend/clients/testing/fakes.h"
#include "backend/service/runrouter.h"
#include "backend/service/service.h"
#include "backend/service/tests/fixtures.h"

namespace svc_test {
namespace track_job_test {

namespace svc = tsy::service;
using tsy::Json;
using tsy::workline::JobType;

struct TrackJob {
    TempDir tmp;
    tsy::shotmemo::ClipEntry clip = make_clip(tmp.path());
    tsy::promptbench::Promptbench session;
    svc::RuzevuzidService service;
    tsy::clients::testing::FakeClients fakes;
    tsy::progress::ProgressContext ctx{{.clip_name = "shot"}};
    std::map<std::string, std::string> earlier;

    TrackJob() {
        tsy::clients::ClientFactories f = fakes.factories();
        f.sam3_tracker_runs_on_cpu = true;
        service.set_client_factories(f);
        const auto layer = session.create_layer("Car");
        session.add_text_to_layer(layer->object_id, 0, "car");
        // Masks of an earlier track, each file its own bytes.
        for (int disk = 1001; disk <= 1003; ++disk)
            write_file(tmp / ("alpha/Hard/layer_1/layer_1." + std::to_string(disk) + ".png"),
                       "earlier mask " + std::to_string(disk));
        earlier = masks();
    }

    // The layer's mask files with their bytes (the folder's own records left out).
    std::map<std::string, std::string> masks() const {
        std::map<std::string, std::string> out;
        for (const auto& [rel, bytes] : tree_of(tmp / "alpha/Hard/layer_1"))
            if (rel.ends_with(".png")) out[rel] = bytes;
        return out;
    }

    svc::DispatchOutcome run(const Json& params) {
        svc::JobParams p;
        p.values = params;
        return svc::run_pipeline_job(service, JobType::SAM3_TRACK, clip, &session, p, &ctx);
    }
};

TEST(TrackJob, AQueuedTrackRunsOnTheServicesTrackerClient) {
    TrackJob w;
    fs::remove_all(w.tmp / "alpha/Hard/layer_1");  // every frame still to track
    // The recording tracker finds nothing for the layer, so the job fails naming it.
    EXPECT_THROW(w.run(Json::object()), tsy::RuzevuzidError);
    EXPECT_TRUE(w.fakes.log->has("make.sam3"));
    EXPECT_EQ(w.service.inference_depth(), 0);
    EXPECT_GE(w.session.run_id.size(), 8u) << "the track fixed the session's run id";
}

// A server's answer of failure ends the job naming the engine, the clip and the layers it
// was tracking, not with the server's bare text.
TEST(TrackJob, AServerFailureNamesTheEngineTheClipAndTheLayers) {
    TrackJob w;
    fs::remove_all(w.tmp / "alpha/Hard/layer_1");
    w.fakes.setup_tracker = [](tsy::clients::testing::FakeSAM3Tracker& t) {
        t.failures["propagate"] = "unexpected tensor shape";
    };
    try {
        w.run(Json::object());
        ADD_FAILURE() << "the job ran";
    } catch (const tsy::RuzevuzidError& e) {
        EXPECT_EQ(std::string(e.what()), "SAM3 failed tracking 'shot' (Car 1 #1): unexpected tensor shape");
    }
}

// The retrack plans the window's earlier masks to be made again but removes none before
// its new ones exist; when it then fails, they are as they were.
TEST(TrackJob, AFailedRetrackGetsTheEarlierMasksBack) {
    tsy::logging::LogCapture logs;
    TrackJob w;
    write_file(w.tmp / "alpha/Hard/_inflight", "not a folder");
    EXPECT_THROW(w.run({{"track_mode", "retrack"}}), std::exception);
    EXPECT_TRUE(logs.contains("3 mask(s) to be made again")) << "the retrack planned its whole window";
    EXPECT_EQ(w.masks(), w.earlier);
    EXPECT_EQ(w.fakes.log->count("sam3.release_frames"), 1u);
}

// A count past the clip is refused before the track plans or deletes anything, however
// large: the track would size its frame lists from it.
TEST(TrackJob, ACountPastTheClipIsRefusedBeforeAnyFrameIsWalked) {
    for (const Json& asked : {Json(4), Json(300000000), Json(1e12)}) {
        SCOPED_TRACE(asked.dump());
        TrackJob w;
        svc::JobParams p;
        p.values = {{"track_mode", "retrack"}, {"total_frames", asked}};
        try {
            svc::run_pipeline_job(w.service, JobType::SAM3_TRACK, w.clip, &w.session, p, &w.ctx);
            ADD_FAILURE() << "the job ran";
        } catch (const tsy::RuzevuzidError& e) {
            EXPECT_NE(std::string(e.what()).find("total_frames"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(w.fakes.log->has("make.sam3"));
        EXPECT_EQ(w.masks(), w.earlier);
    }
}

// Frame views that a killed track left behind go with the next track; those of a process
// that still runs stay.
TEST(TrackJob, TheNextTrackRemovesTheFrameViewsOfTracksThatDied) {
    TrackJob w;
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const fs::path views = w.tmp / "alpha/.sam3_subsets";
    const fs::path gone = views / ("frames_0_2_" + std::to_string(dead));
    const fs::path running = views / ("frames_0_2_" + std::to_string(::getppid()));
    const fs::path other = views / "notes_1";
    for (const fs::path& dir : {gone, running, other}) write_file(dir / "00000.png", "frame");
    // The earlier masks carry no stamp, so they are tracked again, and the recording
    // tracker finds nothing: the job fails, after the sweep that runs before any pass.
    EXPECT_THROW(w.run(Json::object()), tsy::RuzevuzidError);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(running / "00000.png"));
    EXPECT_TRUE(fs::exists(other / "00000.png"));
}

}  // namespace track_job_test
}  // namespace svc_test
