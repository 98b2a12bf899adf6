// The frame feed: batches, order, failures at their frame, and closing early while the
// reader is stuck in a decode.
#include <any>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/base/gpu/memory_budget.h"
#include "backend/base/tests/memory_group.h"
#include "cli/alphahost/frame_feed.h"
#include "cli/server_base/image_server.h"

namespace frame_feed_test {

namespace fs = std::filesystem;
namespace ah = tsy::alphahost;
using tsy::Json;

std::vector<std::string> frame_names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("f" + std::to_string(i) + ".png");
    return names;
}

// Records the batches it was asked for and gives 2 × 3 pictures.
struct RecordingLoader {
    std::shared_ptr<std::vector<std::vector<std::string>>> batches =
        std::make_shared<std::vector<std::vector<std::string>>>();
    ah::BatchLoader loader() const {
        auto seen = batches;
        return [seen](const fs::path&, const std::vector<std::string>& names) {
            seen->push_back(names);
            std::vector<std::pair<std::string, cv::Mat>> out;
            for (const auto& n : names) out.emplace_back(n, cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
            return out;
        };
    }
};

TEST(FrameFeed, ReadsInBatchesAndHandsOverInOrder) {
    RecordingLoader rec;
    ah::FrameFeed feed({.frames_dir = "/f", .names = frame_names(20), .prefetch = 16, .load_batch = rec.loader()});
    EXPECT_EQ(feed.batch_size(), 8);
    std::vector<std::int64_t> indices;
    while (auto item = feed.pull()) {
        indices.push_back(item->index);
        EXPECT_EQ(item->name, "f" + std::to_string(item->index) + ".png");
        EXPECT_FALSE(item->mask);
    }
    ASSERT_EQ(indices.size(), 20u);
    for (std::int64_t i = 0; i < 20; ++i) EXPECT_EQ(indices[static_cast<std::size_t>(i)], i);
    ASSERT_EQ(rec.batches->size(), 3u);
    EXPECT_EQ((*rec.batches)[0].front(), "f0.png");
    EXPECT_EQ((*rec.batches)[0].back(), "f7.png");
    EXPECT_EQ((*rec.batches)[1].front(), "f8.png");
    EXPECT_EQ((*rec.batches)[1].back(), "f15.png");
    EXPECT_EQ((*rec.batches)[2].front(), "f16.png");
    EXPECT_EQ((*rec.batches)[2].back(), "f19.png");
    EXPECT_FALSE(feed.pull());  // the end stays the end
}

TEST(FrameFeed, BatchSizeIsHalfThePrefetchAndAtLeastOne) {
    for (auto [prefetch, b] : std::vector<std::pair<int, int>>{{16, 8}, {17, 8}, {1, 1}, {0, 1}, {-4, 1}}) {
        ah::FrameFeed feed({.names = frame_names(1), .prefetch = prefetch});
        EXPECT_EQ(feed.batch_size(), b) << prefetch;
    }
}

// The frames the memory holds ahead of the engine split into the batch read at once and
// the queue's room; together never more than fit, and one (not a batch and a queue of one
// each) when the room is short.
TEST(FrameFeed, WhatTheMemoryHoldsSizesTheBatchAndTheQueue) {
    struct Case {
        int fit;
        ah::FeedSizes sizes;
    };
    const Case cases[] = {
        {-3, {.batch = 1, .queue = 1, .ahead = 1}}, {0, {.batch = 1, .queue = 1, .ahead = 1}},
        {1, {.batch = 1, .queue = 1, .ahead = 1}},  {2, {.batch = 1, .queue = 1, .ahead = 2}},
        {3, {.batch = 1, .queue = 2, .ahead = 3}},  {16, {.batch = 8, .queue = 8, .ahead = 16}},
    };
    for (const Case& c : cases) {
        const ah::FeedSizes got = ah::feed_sizes(c.fit);
        EXPECT_EQ(got, c.sizes) << "fit " << c.fit << ": batch " << got.batch << ", queue " << got.queue << ", ahead "
                                << got.ahead;
    }
}

// With room for one frame only, the reader reads the next frame once the queue is empty:
// while the engine works on frame 0, one more frame is read, not two.
TEST(FrameFeed, WithRoomForOneFrameOnlyOneIsReadAhead) {
    tsy::testing::TempDir tmp{"alphahost"};
    const tsy::test_memory_group::FakeGroupLimits no_room(tmp.path(), std::nullopt, std::nullopt, 0);
    auto loads = std::make_shared<std::atomic<int>>(0);
    RecordingLoader rec;
    ah::BatchLoader counting = [loads, inner = rec.loader()](const fs::path& dir,
                                                            const std::vector<std::string>& names) {
        *loads += static_cast<int>(names.size());
        return inner(dir, names);
    };
    // A first batch of one: what a frame takes is known from the first frame read.
    ah::FrameFeed feed({.frames_dir = "/f", .names = frame_names(6), .prefetch = 2, .load_batch = counting});
    ASSERT_TRUE(feed.pull());
    // A reader that reads a third frame ahead comes to it at once; the bound only ends
    // the wait of one that rightly stays at two.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline && loads->load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(loads->load(), 2);
    std::int64_t next = 1;
    while (auto item = feed.pull()) EXPECT_EQ(item->index, next++);
    EXPECT_EQ(next, 6);
}

// A feed asked to read into kept heaps reads every frame under them, from its first frame
// on, though no run keeps them yet (a feed read ahead of its run); one that is not asked
// leaves the heaps as they are. After the reading the heaps are given back.
TEST(FrameFeed, AFeedReadsIntoKeptHeapsOnlyWhenAskedAndGivesThemBackAfter) {
    // As every host does when it starts: large blocks go back to the system as they are freed.
    tsy::memory_budget::give_large_blocks_back();
    // A process under a memory group's limit keeps no heaps, nor does a sanitized build.
    const bool can_keep = !tsy::memory_budget::SANITIZER_ALLOCATOR && !tsy::memory_budget::group_limit();
    struct Case {
        tsy::frame_blocks::Heaps heaps;
        bool kept;
    };
    for (const Case& c : std::vector<Case>{{tsy::frame_blocks::Heaps::as_they_are, false},
                                          {tsy::frame_blocks::Heaps::kept, can_keep}}) {
        SCOPED_TRACE(c.heaps == tsy::frame_blocks::Heaps::kept ? "kept" : "as they are");
        auto seen = std::make_shared<std::vector<bool>>();
        auto lock = std::make_shared<std::mutex>();
        RecordingLoader rec;
        ah::BatchLoader watching = [seen, lock, inner = rec.loader()](const fs::path& dir,
                                                                      const std::vector<std::string>& names) {
            {
                std::lock_guard hold(*lock);
                seen->push_back(tsy::frame_blocks::counts().heaps_kept);
            }
            return inner(dir, names);
        };
        {
            ah::FrameFeed feed(
                {.frames_dir = "/f", .names = frame_names(5), .prefetch = 2, .heaps = c.heaps, .load_batch = watching});
            std::int64_t next = 0;
            while (auto item = feed.pull()) EXPECT_EQ(item->index, next++);
            EXPECT_EQ(next, 5);
        }
        std::lock_guard hold(*lock);
        EXPECT_EQ(*seen, std::vector<bool>(seen->size(), c.kept));
        EXPECT_FALSE(seen->empty());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline && tsy::frame_blocks::counts().heaps_kept)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(tsy::frame_blocks::counts().heaps_kept);
    }
}

TEST(FrameFeed, FailuresArriveAtTheirFrame) {
    tsy::testing::TempDir tmp{"alphahost"};
    const Json masks = [] {
        Json m = Json::array();
        for (int i = 0; i < 8; ++i) m.push_back(i == 1 ? "" : "m" + std::to_string(i) + ".png");
        return m;
    }();
    for (int i = 0; i < 8; ++i)
        if (i != 5 && i != 1) cv::imwrite((tmp / ("m" + std::to_string(i) + ".png")).string(), cv::Mat(2, 3, CV_8UC1));
    RecordingLoader rec;
    ah::FrameFeed feed({.frames_dir = "/f", .names = frame_names(8), .masks_dir = tmp.path(), .mask_names = masks,
                        .prefetch = 4, .load_batch = rec.loader()});
    std::vector<std::int64_t> got;
    try {
        while (auto item = feed.pull()) {
            ASSERT_TRUE(item->mask);
            if (item->index == 1) {
                EXPECT_EQ(cv::countNonZero(*item->mask), 0);  // an empty entry: no mask drawn
            }
            got.push_back(item->index);
        }
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "could not read mask " + (tmp / "m5.png").string());
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(feed.pull());

    // A preparation that fails at frame 7 fails the pull of frame 7.
    ah::FrameFeed prepared({.names = frame_names(10), .prepare = [](const ah::FrameItem& item) {
                                if (item.index == 7) throw tsy::ValueError("prep failed at 7");
                                return std::any(Json(item.index * 10));
                            },
                            .load_batch = rec.loader()});
    got.clear();
    try {
        while (auto item = prepared.pull()) {
            EXPECT_EQ(std::any_cast<Json>(item->prepared), Json(item->index * 10));
            got.push_back(item->index);
        }
        ADD_FAILURE() << "no failure";
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "prep failed at 7");
    }
    EXPECT_EQ(got.size(), 7u);
}

TEST(FrameFeed, APoolWidthWithoutItsKindStartsNothing) {
    RecordingLoader rec;
    ah::FrameFeed feed({.names = frame_names(3), .prepare = [](const ah::FrameItem&) { return std::any(1); },
                        .prepare_workers = 3, .load_batch = rec.loader()});
    try {
        feed.pull();
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& e) {
        EXPECT_STREQ(e.what(), "a preparation pool needs the cpu_budget kind its width came from");
    }
    EXPECT_TRUE(rec.batches->empty());
}

TEST(PrepareMask, StepsRunInTheirOrderOnlyWhenAsked) {
    cv::Mat ramp(1, 4, CV_8UC1);
    ramp.at<uchar>(0, 0) = 0;
    ramp.at<uchar>(0, 1) = 1;
    ramp.at<uchar>(0, 2) = 127;
    ramp.at<uchar>(0, 3) = 128;
    auto row = [](const cv::Mat& m) {
        std::vector<int> out;
        for (int c = 0; c < m.cols; ++c) out.push_back(m.at<uchar>(0, c));
        return out;
    };
    struct Case {
        const char* label;
        Json threshold, preprocess, policy, morph;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"nothing asked", nullptr, nullptr, nullptr, nullptr, {0, 1, 127, 128}},
        {"threshold 0", 0, nullptr, nullptr, nullptr, {0, 255, 255, 255}},
        {"threshold 127", 127, nullptr, nullptr, nullptr, {0, 0, 0, 255}},
        {"threshold 255", 255, nullptr, nullptr, nullptr, {0, 0, 0, 0}},
        {"binary policy before the threshold", 0, nullptr, "binary", nullptr, {0, 0, 0, 255}},
        {"an empty clean-up map is no clean-up", nullptr, Json::object(), nullptr, nullptr, {0, 1, 127, 128}},
        {"a clean-up map of nulls still binarises", nullptr, Json{{"holes", nullptr}}, nullptr, nullptr,
         {0, 0, 0, 255}},
        {"morph 0 and 0 leaves the values", nullptr, nullptr, nullptr, Json{{"erode", 0}, {"dilate", 0}},
         {0, 1, 127, 128}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(row(ah::prepare_mask(ramp, c.threshold, c.preprocess, c.policy, c.morph)), c.expected) << c.label;
    // No setting: the very picture read.
    EXPECT_EQ(ah::prepare_mask(ramp).data, ramp.data);
}

// An engine with a pure preparer, for the opening of a source.
class PreparingEngine final : public ah::Engine {
public:
    explicit PreparingEngine(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    ah::EngineCaps caps() const override {
        ah::EngineCaps c;
        c.PREPARE_IS_PURE = true;
        c.PREPARE_KIND = kind;
        return c;
    }
    Json load(const Json&) override { return Json::object(); }
    bool loaded() const override { return true; }
    void unload() override {}
    bool offers_frame_preparer() const override { return true; }
    ah::FramePrepare frame_preparer(const std::vector<Json>& keywords,
                                    const std::function<void(const std::string&)>&) override {
        given = Json(keywords);
        return [](const ah::FrameItem& item) { return std::any(item.name); };
    }
    std::string kind = "ENGINE_PREPARE";
    Json given;

private:
    std::string name_;
};

TEST(OpenSource, PreparerKeywordsAndTheSingleFrameStore) {
    tsy::testing::TempDir tmp{"alphahost"};
    cv::imwrite((tmp / "a.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(9, 9, 9)));
    cv::imwrite((tmp / "b.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(9, 9, 9)));
    PreparingEngine mematte("mematte");
    ah::SingleFrameCache cache;
    const ah::OpenContext context{.single_frame_cache = &cache};
    auto run_of = [&](std::vector<std::string> names) {
        ah::RunRequest r;
        r.params = Json{{"as_float32", 1}};
        r.names = std::move(names);
        r.total = static_cast<std::int64_t>(r.names.size());
        r.frames_dir = tmp.path();
        r.out_dir = tmp / "out";
        r.engine_kwargs = Json{{"hint_dir", nullptr}};
        r.crop_kwargs = Json{{"crop_windows", Json::array({nullptr})}, {"plate_size", Json::array({2, 2})}};
        return r;
    };
    auto feed = ah::open_source(mematte, run_of({"a.png"}), context);
    EXPECT_EQ(mematte.given, Json::array({Json{{"hint_dir", nullptr}},
                                          Json{{"crop_windows", Json::array({nullptr})}, {"plate_size", Json::array({2, 2})}}}));
    auto item = feed->pull();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->frame.type(), CV_32FC3);  // as_float32 given as 1 reads true
    EXPECT_EQ(std::any_cast<std::string>(item->prepared), "a.png");
    feed->close();
    ASSERT_TRUE(cache.entry);
    auto store = cache.entry->second;
    ah::open_source(mematte, run_of({"a.png"}), context);
    EXPECT_EQ(cache.entry->second, store);  // same file: same store
    {
        // Rewritten in place with as many bytes and its modification time put back (cp -p,
        // rsync -t --inplace): another picture, a new store. The pause lets the rewrite fall
        // in a later tick of the file system's clock.
        const auto mtime = fs::last_write_time(tmp / "a.png");
        const auto size = fs::file_size(tmp / "a.png");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        cv::imwrite((tmp / "a.png").string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(9, 9, 8)));
        fs::last_write_time(tmp / "a.png", mtime);
        ASSERT_EQ(fs::file_size(tmp / "a.png"), size);
        ah::open_source(mematte, run_of({"a.png"}), context);
        EXPECT_NE(cache.entry->second, store);
        store = cache.entry->second;
    }
    ah::open_source(mematte, run_of({"b.png"}), context);
    EXPECT_NE(cache.entry->second, store);  // another file: a new store
    store = cache.entry->second;
    ah::open_source(mematte, run_of({"gone.png"}), context);
    EXPECT_EQ(cache.entry->second, store);  // no key: untouched
    PreparingEngine other("vuro_vared");
    ah::open_source(other, run_of({"a.png"}), context);
    EXPECT_FALSE(cache.entry);  // another engine clears it
    ah::open_source(mematte, run_of({"a.png"}), context);
    ah::open_source(mematte, run_of({"a.png", "b.png"}), context);
    EXPECT_FALSE(cache.entry);  // two frames clear it

    // A keyword in both maps, and a kind the budget does not know, fail the opening.
    ah::RunRequest doubled = run_of({"a.png"});
    doubled.engine_kwargs["plate_size"] = nullptr;
    EXPECT_THROW(ah::open_source(mematte, doubled, context), tsy::TypeError);
    mematte.kind = "NO_SUCH_KIND";
    EXPECT_THROW(ah::open_source(mematte, run_of({"a.png"}), context), tsy::ValueError);
}

TEST(FrameFeed, ClosingEarlyLeavesAStuckReaderBehind) {
    // The loader's second batch blocks until released, like a decode that never ends.
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto release = std::make_shared<bool>(false);
    auto decoded = std::make_shared<std::atomic<int>>(0);
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    ah::BatchLoader loader = [gate, release, decoded, blocked](const fs::path&, const std::vector<std::string>& names) {
        if (decoded->load() > 0) {
            *blocked = true;
            std::unique_lock<std::mutex> hold(gate->first);
            gate->second.wait(hold, [&] { return *release; });
        }
        std::vector<std::pair<std::string, cv::Mat>> out;
        for (const auto& n : names) out.emplace_back(n, cv::Mat(1, 1, CV_8UC3));
        *decoded += static_cast<int>(names.size());
        return out;
    };
    std::vector<std::string> lines;
    ah::FrameFeed feed({.names = frame_names(100), .prefetch = 6, .load_batch = loader, .join_timeout = 0.05,
                        .debug = [&](const std::string& l) { lines.push_back(l); }});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed.pull());
    EXPECT_TRUE(tsy::testing::eventually([&] { return blocked->load(); })) << "the reader never came to its decode";
    feed.close();  // returns although the reader sits in its blocked decode
    EXPECT_FALSE(feed.pull());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "matting-read did not stop within 0s of the engine letting go; it is still decoding for a finished "
              "request");
    {
        std::lock_guard<std::mutex> hold(gate->first);
        *release = true;
    }
    gate->second.notify_all();
    // The released reader finishes the batch it was in, notices the stop and decodes
    // nothing further.
    EXPECT_TRUE(tsy::testing::eventually([&] { return decoded->load() >= 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(decoded->load(), 6);
}

TEST(FrameFeed, AStopOfTheHostEndsAWaitingPull) {
    std::atomic<bool> stop{false};
    ah::BatchLoader never = [](const fs::path&, const std::vector<std::string>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return std::vector<std::pair<std::string, cv::Mat>>{};
    };
    ah::FrameFeed feed({.names = frame_names(4), .load_batch = never, .join_timeout = 0.05,
                        .stop_asked = [&] { return stop.load(); }});
    std::thread asker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    bool interrupted = false;
    try {
        feed.pull();
    } catch (const tsy::base_server::StopInterrupt&) {
        interrupted = true;
    }
    asker.join();
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(feed.pull());
}

TEST(FrameFeed, APurePreparationRunsOnThePoolInFrameOrder) {
    // A preparation that fails at frame 7 fails the pull of frame 7 on a pool of four as on
    // the reading thread; the items before it come with their results in order.
    RecordingLoader rec;
    std::vector<std::int64_t> got;
    for (int workers : {1, 4}) {
        auto threads = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
        ah::FrameFeed prepared({.names = frame_names(10), .prepare = [threads](const ah::FrameItem& item) {
                                    char name[16] = {};
                                    ::pthread_getname_np(::pthread_self(), name, sizeof name);
                                    {
                                        std::lock_guard<std::mutex> hold(threads->first);
                                        threads->second.insert(name);
                                    }
                                    if (item.index == 7) throw tsy::ValueError("prep failed at 7");
                                    return std::any(Json(item.index * 10));
                                },
                                .prepare_workers = workers,
                                .prepare_kind = tsy::cpu_budget::Kind::ENGINE_PREPARE,
                                .load_batch = rec.loader()});
        got.clear();
        try {
            while (auto item = prepared.pull()) {
                EXPECT_EQ(std::any_cast<Json>(item->prepared), Json(item->index * 10));
                got.push_back(item->index);
            }
            ADD_FAILURE() << "no failure";
        } catch (const tsy::ValueError& e) {
            EXPECT_STREQ(e.what(), "prep failed at 7");
        }
        EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6})) << workers;
        std::lock_guard<std::mutex> hold(threads->first);
        EXPECT_EQ(threads->second, (std::set<std::string>{workers > 1 ? "matting-prepare" : "matting-read"}));
    }
}

// Readers of their own (FeedOptions::read_workers) each have a frame to read while as many
// wait in the queue: the frames held ahead are twice the readers, however short the
// prefetch, and one frame at a time is still read without them.
TEST(FrameFeed, AFeedWithReadersOfItsOwnHoldsTwiceThemAhead) {
    tsy::testing::TempDir tmp{"alphahost"};
    const fs::path frames = tmp / "frames";
    fs::create_directories(frames);
    constexpr int COUNT = 40;
    for (int i = 0; i < COUNT; ++i)
        cv::imwrite((frames / ("f" + std::to_string(i) + ".png")).string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(i)));
    struct Case {
        int readers;
        int prefetch;
        std::size_t read;  // frames read once the first is pulled and the reader has settled
    };
    for (const Case& c : std::vector<Case>{{6, 2, 1 + 12}, {3, 16, 1 + 16}, {0, 2, 1 + 2}}) {
        SCOPED_TRACE(std::to_string(c.readers) + " readers, prefetch " + std::to_string(c.prefetch));
        const tsy::testing::ScopedEnv budget(tsy::cpu_budget::CPU_THREADS_SETTING_ENV, "4");
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, frames.c_str(), IN_OPEN), 0);
        ah::FrameFeed feed({.frames_dir = frames, .names = frame_names(COUNT), .prefetch = c.prefetch,
                            .read_workers = c.readers});
        ASSERT_TRUE(feed.pull());
        std::set<std::string> opened;
        const auto take = [&] {
            alignas(inotify_event) char buffer[64 * 1024];
            for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
                for (char* at = buffer; at < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    if (event->len > 0) opened.insert(event->name);
                    at += sizeof(inotify_event) + event->len;
                }
        };
        // A reader that reads more ahead comes to it at once; the wait only ends the one
        // that rightly stops.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < deadline && opened.size() <= c.read) {
            take();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(opened.size(), c.read);
        std::int64_t next = 1;
        while (auto item = feed.pull()) EXPECT_EQ(item->index, next++);
        EXPECT_EQ(next, COUNT);
        ::close(watch);
    }
}

// Frames read from the folder are each read on the pool as soon as the memory holds them,
// not a batch at a time: whatever the pool's width and the feed's room, the items come in
// frame order with the pictures and masks a read of each alone gives, and a frame or a
// mask that cannot be read fails its own pull after the frames before it.
TEST(FrameFeed, FramesReadAheadOnThePoolComeInOrderAsEachAloneReads) {
    tsy::testing::TempDir tmp{"alphahost"};
    const fs::path frames = tmp / "frames", masks = tmp / "masks";
    fs::create_directories(frames);
    fs::create_directories(masks);
    constexpr int COUNT = 11;
    Json mask_names = Json::array();
    for (int i = 0; i < COUNT; ++i) {
        cv::Mat picture(6, 9, CV_8UC3), mask(6, 9, CV_8UC1);
        cv::randu(picture, 0, 256);
        cv::randu(mask, 0, 256);
        cv::imwrite((frames / ("f" + std::to_string(i) + ".png")).string(), picture);
        cv::imwrite((masks / ("m" + std::to_string(i) + ".png")).string(), mask);
        mask_names.push_back("m" + std::to_string(i) + ".png");
    }
    const Json threshold = 100;
    struct Case {
        const char* threads;
        int prefetch;
        const char* missing;  // a file taken away, or none
        std::int64_t fails_at;  // the pull that fails, COUNT when none does
        std::string error;
        bool cut = false;  // the even frames cut to a part, one of them reaching past the plate
    };
    const std::vector<Case> cases = {
        {"1", 16, nullptr, COUNT, ""},
        {"3", 4, nullptr, COUNT, ""},
        {"12", 16, nullptr, COUNT, ""},
        {"12", 2, nullptr, COUNT, ""},
        {"4", 16, "frames/f6.png", 6, "could not read frame " + (frames / "f6.png").string()},
        {"4", 4, "masks/m3.png", 3, "could not read mask " + (masks / "m3.png").string()},
        {"1", 16, nullptr, COUNT, "", true},
        {"4", 4, nullptr, COUNT, "", true},
        {"4", 16, "frames/f6.png", 6, "could not read frame " + (frames / "f6.png").string(), true},
    };
    const auto part_of = [](std::size_t index) -> std::optional<cv::Rect> {
        if (index % 2) return std::nullopt;
        return index == 4 ? cv::Rect(5, 2, 9, 9) : cv::Rect(1, 2, 3, 4);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.threads) + " threads, prefetch " + std::to_string(c.prefetch) +
                     (c.missing ? std::string(", without ") + c.missing : std::string()));
        const tsy::testing::ScopedEnv budget(tsy::cpu_budget::CPU_THREADS_SETTING_ENV, c.threads);
        const fs::path away = tmp / "away.png";
        if (c.missing) fs::rename(tmp / c.missing, away);
        ah::FrameFeed feed({.frames_dir = frames, .names = frame_names(COUNT), .masks_dir = masks,
                            .mask_names = mask_names, .mask_threshold = threshold,
                            .part_of = c.cut ? ah::Engine::FramePart(part_of) : ah::Engine::FramePart(),
                            .prefetch = c.prefetch, .decode = {.as_float32 = true}});
        std::int64_t next = 0;
        try {
            while (auto item = feed.pull()) {
                ASSERT_EQ(item->index, next);
                const std::string name = "f" + std::to_string(next) + ".png";
                EXPECT_EQ(item->name, name);
                cv::Mat alone = tsy::frame_sequence::decode_frame(frames / name, {.as_float32 = true});
                const std::optional<cv::Rect> part = c.cut ? part_of(static_cast<std::size_t>(next)) : std::nullopt;
                if (part) {
                    const cv::Rect within = *part & cv::Rect(0, 0, 9, 6);
                    EXPECT_EQ(item->part, within);
                    EXPECT_EQ(item->plate, cv::Size(9, 6));
                    alone = alone(within);
                } else {
                    EXPECT_FALSE(item->part);
                }
                ASSERT_EQ(item->frame.size(), alone.size());
                ASSERT_EQ(item->frame.type(), alone.type());
                EXPECT_EQ(cv::norm(item->frame, alone, cv::NORM_INF), 0.0);
                ASSERT_TRUE(item->mask);
                const cv::Mat mask = ah::prepare_mask(ah::read_mask(masks / ("m" + std::to_string(next) + ".png")),
                                                      threshold, nullptr, nullptr, nullptr);
                EXPECT_EQ(cv::norm(*item->mask, mask, cv::NORM_INF), 0.0);
                ++next;
            }
            EXPECT_EQ(c.fails_at, COUNT) << "no failure";
        } catch (const tsy::EngineError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(next, c.fails_at);
        EXPECT_FALSE(feed.pull());
        if (c.missing) fs::rename(away, tmp / c.missing);
    }
}

}  // namespace frame_feed_test
