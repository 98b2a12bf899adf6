// The warped-noise cache: the key of an entry, eviction of the least recently used
// entries, and the locks that keep servers sharing a cache root off each other's entries.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/erasehost/noise_cache.h"
#include "cli/erasehost/staging.h"
#include "cli/erasehost/tests/support.h"

namespace noise_cache_test {

using namespace erasehost_test;

// Sets access and modification time alike, in whole seconds. ASSERT_EQ needs a function returning
// void, and its failure leaves only this helper: the calling test runs on.
void set_mtime(const fs::path& p, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Points the server's process-wide cache root into a temporary folder for each test and puts the
// former one back afterwards, so tests do not share entries or touch a real cache. The movie is
// not created here: a test that needs an entry name for it writes it first.
class NoiseCache : public ::testing::Test {
protected:
    NoiseCache() {
        eh::ModuleState& m = eh::module_state();
        saved_root_ = m.NOISE_CACHE_ROOT;
        m.NOISE_CACHE_ROOT = root();
    }
    ~NoiseCache() override { eh::module_state().NOISE_CACHE_ROOT = saved_root_; }
    fs::path root() const { return tmp.path() / "cache" / "void_warped_noise"; }
    fs::path movie() const { return tmp.path() / "shot" / "pass1.mp4"; }
    std::optional<fs::path> dir(std::int64_t frames = 49, std::int64_t h = 384, std::int64_t w = 672,
                                std::int64_t scale = 8, const eh::NoiseDraw& draw = kDraw) const {
        return eh::_warped_noise_cache_dir(movie(), frames, h, w, scale, draw);
    }
    static inline const eh::NoiseDraw kDraw{.seed = 42, .channels = 16, .device = "cpu"};
    // `n` entries named by keys, ages 1000 + i seconds.
    std::vector<fs::path> entries(int n) const {
        std::vector<fs::path> out;
        for (int i = 0; i < n; ++i) {
            const fs::path e = root() / eh::detail::noise_cache_key("entry " + std::to_string(i));
            fs::create_directories(e);
            tsy::testing::write_file(e / "noises.npy", "x");
            out.push_back(e);
        }
        // The times come after the files are written, since creating noises.npy inside an entry
        // renews that folder's own modification time. Entry 0 ends up the oldest.
        for (int i = 0; i < n; ++i) set_mtime(out[static_cast<std::size_t>(i)], 1000 + i);
        return out;
    }

    tsy::testing::TempDir tmp;
    tsy::testing::ScopedEnv env_{{{"TESSALY_VOID_NOISE_CACHE", std::nullopt},
                                  {"TESSALY_VOID_REPEATABLE_NOISE", std::nullopt}}};

private:
    fs::path saved_root_;
};

TEST_F(NoiseCache, KeyTextAndDigest) {
    const tsy::file_identity::FileKey movie{
        .device = 2049, .inode = 77, .size = 4096, .mtime_ns = 1700000000123456789LL, .ctime_ns = 1700000000223456789LL};
    // Pins the text field by field, because any change to it would orphan the entries already on
    // disk. The modification time and size follow the path, while device, inode and change time
    // stand together at the end as 2049:77:1700000000223456789.
    EXPECT_EQ(eh::detail::noise_cache_key_text("/a/p.mov", movie, 49, 384, 672, 8, false,
                                               {.seed = -3, .channels = 16, .device = "cpu"}),
              "/a/p.mov|1700000000123456789|4096|49x384x672|latent=8|FRAME=0.5,FLOW=8|repeatable=False|seed=-3"
              "|channels=16|device=cpu|file=2049:77:1700000000223456789");
    // The key is 24 lowercase hexadecimal digits.
    EXPECT_EQ(eh::detail::noise_cache_key("abc"), "a9993e364706816aba3e2571");
    EXPECT_TRUE(eh::detail::is_noise_cache_key("a9993e364706816aba3e2571"));
    // In turn: one digit short, uppercase letters, a last character that is no hexadecimal digit,
    // and an ordinary word.
    for (const char* name : {"a9993e364706816aba3e257", "A9993E364706816ABA3E2571", "a9993e364706816aba3e257g", "notes"})
        EXPECT_FALSE(eh::detail::is_noise_cache_key(name)) << name;
}

// The entry is that of the movie the run opened: another movie put at its name since (a
// swap after the open) neither takes the run's entry nor gives the run its own.
TEST_F(NoiseCache, TheEntryIsThatOfTheMovieOpenedWhateverStandsAtItsNameSince) {
    tsy::testing::write_file(movie(), "movie bytes");
    set_mtime(movie(), 1500000000);
    const eh::detail::InputMovie opened("pass1_video_path", movie());
    const std::optional<fs::path> entry = eh::_warped_noise_cache_dir(movie(), opened.identity(), 49, 384, 672, 8, kDraw);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry, dir()) << "the same entry as the movie's path gives while it stands there";
    tsy::testing::write_file(movie().string() + ".other", "other bytes");
    // Both contents are 11 bytes long and both times are equal, so path, size and modification
    // time agree with the first movie. Only the file's own identity, such as its inode, can tell
    // the two apart.
    set_mtime(movie().string() + ".other", 1500000000);
    fs::rename(movie().string() + ".other", movie());
    // The path now leads to the other movie, yet the identity taken at the open still gives the
    // first entry.
    EXPECT_EQ(eh::_warped_noise_cache_dir(movie(), opened.identity(), 49, 384, 672, 8, kDraw), entry);
    EXPECT_NE(dir(), entry) << "the movie now at the name has an entry of its own";
}

TEST_F(NoiseCache, WhatChangesTheEntryAndWhatDoesNot) {
    tsy::testing::write_file(movie(), "movie bytes");
    set_mtime(movie(), 1500000000);
    const std::optional<fs::path> first = dir();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), root());
    EXPECT_FALSE(fs::exists(*first));  // named, not made
    EXPECT_EQ(dir(), first);
    // Another process names the same folder.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Worked out afresh in the child, so a name that depended on the process, such as on its
        // id, would differ from the parent's.
        const std::string name = dir()->string();
        (void)!::write(fds[1], name.data(), name.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[4096];
    // The parent's write end is closed by now, so a child that ends without writing gives end of
    // file here instead of a wait without end; the comparison then fails on an empty text.
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), first->string());

    // Each line changes one value against the defaults 49, 384, 672 and 8, so a value left out of
    // the key shows up by itself.
    EXPECT_NE(dir(13), first);
    EXPECT_NE(dir(49, 480), first);
    EXPECT_NE(dir(49, 384, 720), first);
    EXPECT_NE(dir(49, 384, 672, 16), first);
    // The noise is drawn from the seed, in the latent's channels, on one device.
    for (const eh::NoiseDraw& other : {eh::NoiseDraw{.seed = 43, .channels = 16, .device = "cpu"},
                                       eh::NoiseDraw{.seed = 42, .channels = 32, .device = "cpu"},
                                       eh::NoiseDraw{.seed = 42, .channels = 16, .device = "cuda"}})
        EXPECT_NE(dir(49, 384, 672, 8, other), first) << other.seed << " " << other.channels << " " << other.device;
    {
        tsy::testing::ScopedEnv on("TESSALY_VOID_REPEATABLE_NOISE", "1");
        EXPECT_NE(dir(), first);
    }
    // Rewritten with the same bytes: a new time, a new entry.
    tsy::testing::write_file(movie(), "movie bytes");
    // One second later than before, with path and size unchanged.
    set_mtime(movie(), 1500000001);
    EXPECT_NE(dir(), first);
    {
        tsy::testing::ScopedEnv off("TESSALY_VOID_NOISE_CACHE", "0");
        // With the cache switched off there is no folder name at all, and a movie that is gone
        // gives the same empty answer below.
        EXPECT_FALSE(dir());
    }
    fs::remove(movie());
    EXPECT_FALSE(dir());
}

// Starts from 17 entries against a limit of 16, so exactly one has to go in each case. The entry
// of the current run is exempt even when it is the oldest.
TEST_F(NoiseCache, EvictionKeepsSixteenRecentEntriesAndTheRunsOwn) {
    struct Case {
        const char* what;
        int keep;                    // index of the run's entry
        std::vector<int> equal_to;   // entries given the oldest entry's time
        // -1 means that the entry is not known beforehand: among equal times it depends on the
        // order in which the folder is listed.
        int removed;                 // index of the entry that goes
    };
    const Case cases[] = {
        {"oldest goes", 16, {}, 0},
        {"keep is the oldest", 0, {}, 1},
        {"equal times in listing order", 16, {1, 2}, -1},
    };
    for (const Case& c : cases) {
        fs::remove_all(root());
        std::vector<fs::path> e = entries(17);
        // Entry 0 already has the time 1000, so in the last case entries 0, 1 and 2 are equally
        // old.
        for (int i : c.equal_to) set_mtime(e[static_cast<std::size_t>(i)], 1000);
        fs::path expected_gone = c.removed >= 0 ? e[static_cast<std::size_t>(c.removed)] : fs::path();
        if (c.removed < 0) {
            // The first of the equally old entries as the folder lists them.
            for (const auto& it : fs::directory_iterator(root())) {
                const fs::path p = it.path();
                if (p == e[0] || p == e[1] || p == e[2]) {
                    expected_gone = p;
                    break;
                }
            }
        }
        tsy::testing::write_file(root() / "stray.txt", "a plain file");
        fs::create_directories(root() / "notes");
        // Older than every entry, so it would be the first to go if eviction took folders whose
        // names are not keys. Nor may it count towards the sixteen.
        set_mtime(root() / "notes", 1);
        CapturedStderr err;
        eh::_evict_noise_cache(e[static_cast<std::size_t>(c.keep)]);
        EXPECT_FALSE(fs::exists(expected_gone)) << c.what;
        int left = 0;
        for (const fs::path& p : e) left += fs::exists(p) ? 1 : 0;
        EXPECT_EQ(left, 16) << c.what;
        EXPECT_TRUE(fs::exists(e[static_cast<std::size_t>(c.keep)])) << c.what;
        EXPECT_TRUE(fs::exists(root() / "stray.txt")) << c.what;
        EXPECT_TRUE(fs::exists(root() / "notes")) << c.what;
        EXPECT_EQ(err.count("[void_cli] noise cache evicted: "), 1u) << err.text();
        EXPECT_TRUE(err.has("noise cache evicted: " + expected_gone.filename().string())) << c.what;
        // Sixteen left: nothing more goes.
        CapturedStderr again;
        // A second call at the limit must remove nothing and print nothing.
        eh::_evict_noise_cache(e[static_cast<std::size_t>(c.keep)]);
        EXPECT_EQ(again.text(), "");
    }
}

TEST_F(NoiseCache, EvictionPassesOverAHeldEntryAndAMissingRoot) {
    eh::_evict_noise_cache(root() / "none");  // no root yet: quietly nothing
    // Two more than the limit. Entry 0 is the oldest but held, so entries 1 and 2 go in its place
    // and sixteen remain with the held one among them.
    std::vector<fs::path> e = entries(18);
    // Another server reads the oldest entry.
    const int held = ::open(e[0].c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    // A lock taken by flock belongs to the open descriptor, not to the process, so this one
    // conflicts with the eviction's own lock just as another server's would.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    CapturedStderr err;
    eh::_evict_noise_cache(e[17]);
    ::close(held);
    EXPECT_TRUE(fs::exists(e[0]));
    EXPECT_FALSE(fs::exists(e[1]));
    EXPECT_FALSE(fs::exists(e[2]));
    EXPECT_TRUE(fs::exists(e[3]));
    EXPECT_TRUE(err.has("noise cache entry in use, kept: " + e[0].filename().string())) << err.text();
}

TEST_F(NoiseCache, AnEntryIsHeldWholeToFillAndSharedToRead) {
    const fs::path entry = root() / eh::detail::noise_cache_key("x");
    // Probes through a descriptor of its own, which makes it a rival of the entry's lock within
    // the same process. LOCK_NB turns a conflict into false instead of a test that hangs, and
    // closing the descriptor gives back a lock it did get.
    auto try_lock = [&](int op) {
        const int fd = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY);
        const bool ok = ::flock(fd, op | LOCK_NB) == 0;
        ::close(fd);
        return ok;
    };
    {
        // The folder does not exist yet: taking the lock creates it, and an entry without noise is
        // held exclusively so that one server fills it.
        eh::NoiseEntryLock fill(entry);
        EXPECT_TRUE(fill.exclusive());
        EXPECT_TRUE(fs::is_directory(entry));
        EXPECT_FALSE(try_lock(LOCK_SH));
        tsy::testing::write_file(entry / "noises.npy", "noise");
    }
    // The filling lock ended with its scope, so the entry is free again.
    EXPECT_TRUE(try_lock(LOCK_EX));
    eh::NoiseEntryLock read(entry);
    // The entry now holds noises.npy, so the same constructor settles for a shared lock: other
    // readers may join, while a probe for the exclusive lock, which eviction would need, is turned
    // away.
    EXPECT_FALSE(read.exclusive());
    EXPECT_TRUE(try_lock(LOCK_SH));
    EXPECT_FALSE(try_lock(LOCK_EX));
}

}  // namespace noise_cache_test
