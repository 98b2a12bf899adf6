/*
 * Checks how much memory, CPU and how many tasks a process reckons it may use. Most tests write
 * small cgroup, mountinfo and meminfo files into a temporary folder, point the budget module at
 * them, and compare its answers with tables of worked cases. The redirected sources are shared by
 * the whole test program, so the fixture sets them before each test and puts them back after. The
 * pure arithmetic is tested with plain numbers, and the last test forks children into a real
 * control group to see the kernel agree.
 */
#include "backend/base/gpu/memory_budget.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/base/clip/frame_store.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/tests/memory_group.h"

namespace memory_budget_test {

namespace fs = std::filesystem;
namespace mb = tsy::memory_budget;

// Being 64-bit, it keeps products such as 8192 * MiB, which is 2^33, from overflowing an int.
constexpr std::int64_t MiB = 1024 * 1024;

// Replaces the file's old contents, so a test can call it again to change a value. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the module
// reads it.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A fake /proc and /sys of one process, read through the module's sources.
class FakeGroups : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side out of each other's folder. An
        // earlier process may have had the same id, so the folder is emptied before use.
        root_ = fs::temp_directory_path() / ("tsy-memory-budget-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // None of the three files exists yet. Each test writes those it needs, and one it leaves
        // out counts as missing.
        mb::detail::set_sources({root_ / "cgroup", root_ / "mountinfo", root_ / "meminfo"});
    }
    void TearDown() override {
        // Empty paths bring back the machine's own sources. Without this, later tests in the same
        // program would go on reading from a folder that is gone.
        mb::detail::set_sources({"", "", ""});
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(FakeGroups, TheRoomIsTheLeastOfTheHostAndEveryGroupUpTheHierarchy) {
    struct Level {
        // An empty dir means the mount folder itself, as a process inside a cgroup namespace sees
        // its group.
        std::string dir;  // below the hierarchy's mount
        std::string limit, used, inactive;  // file contents; "" leaves the file out
    };
    struct Case {
        const char* what;
        int version;
        std::string mount_root;  // the hierarchy's folder mounted (a cgroup namespace: the group)
        std::string own;         // the process's path as /proc/self/cgroup gives it
        std::vector<Level> levels;
        std::int64_t available_mib;
        // This is the group's room alone, before the host's free memory is weighed against it. A
        // group over its limit has a room of 0, which is not the same as none.
        std::optional<std::int64_t> room_mib;  // the tightest group's room; none: no limit
        // The lesser of available_mib and room_mib: 1000 available beside a room of 8092 gives
        // 1000.
        std::int64_t usable_mib;
    };
    // Room is limit less use, where file pages the kernel can take back are not use. In the v2
    // active file case, 768 active less 128 mapped, 64 dirty and 64 in writeback leaves 512 to
    // give back, plus 256 inactive. Use is then 1536 - 768 = 768 and the room 2048 - 768 = 1280.
    // Dirty pages reduce only the active part, never below zero, so 512 inactive with 256 dirty
    // still gives back 512. In v1 the total_ keys count; the plain active_file 1 is there to be
    // passed over.
    const Case cases[] = {
        {"no group limits memory", 2, "/", "/job", {{"job", "max", "100", ""}}, 4000, std::nullopt, 4000},
        {"v2: the job's limit less its use", 2, "/", "/job",
         {{"job", std::to_string(2048 * MiB), std::to_string(512 * MiB), ""}}, 4000, 1536, 1536},
        {"v2: inactive file pages are no use", 2, "/", "/job",
         {{"job", std::to_string(2048 * MiB), std::to_string(1536 * MiB),
           "anon 1\ninactive_file " + std::to_string(1024 * MiB) + "\n"}},
         4000, 1536, 1536},
        {"v2: clean active file pages are given back too, mapped, dirty and written ones are not", 2, "/", "/job",
         {{"job", std::to_string(2048 * MiB), std::to_string(1536 * MiB),
           "inactive_file " + std::to_string(256 * MiB) + "\nactive_file " + std::to_string(768 * MiB) +
               "\nfile_mapped " + std::to_string(128 * MiB) + "\nfile_dirty " + std::to_string(64 * MiB) +
               "\nfile_writeback " + std::to_string(64 * MiB) + "\n"}},
         4000, 1280, 1280},
        {"v2: the inactive list is given back whole however much waits to be written", 2, "/", "/job",
         {{"job", std::to_string(2048 * MiB), std::to_string(1536 * MiB),
           "inactive_file " + std::to_string(512 * MiB) + "\nfile_dirty " + std::to_string(256 * MiB) + "\n"}},
         4000, 1024, 1024},
        {"v2: a parent's tighter limit wins", 2, "/", "/slice/job",
         {{"slice", std::to_string(1024 * MiB), std::to_string(900 * MiB), ""},
          {"slice/job", std::to_string(2048 * MiB), std::to_string(100 * MiB), ""}},
         4000, 124, 124},
        {"v2: the host is tighter than the group", 2, "/", "/job",
         {{"job", std::to_string(8192 * MiB), std::to_string(100 * MiB), ""}}, 1000, 8092, 1000},
        {"v2: a group over its limit has no room", 2, "/", "/job",
         {{"job", std::to_string(100 * MiB), std::to_string(200 * MiB), ""}}, 4000, 0, 0},
        {"v2 in a namespace: the mount is the group", 2, "/kubepods/pod1", "/",
         {{"", std::to_string(700 * MiB), std::to_string(200 * MiB), ""}}, 4000, 500, 500},
        {"v1: limit_in_bytes less usage", 1, "/", "/slurm/job_7",
         {{"slurm/job_7", std::to_string(3072 * MiB), std::to_string(1024 * MiB),
           "cache 5\ntotal_inactive_file " + std::to_string(512 * MiB) + "\n"}},
         9000, 2560, 2560},
        {"v1: the hierarchy's clean active file pages are given back too", 1, "/", "/slurm/job_7",
         {{"slurm/job_7", std::to_string(3072 * MiB), std::to_string(2048 * MiB),
           "active_file 1\ntotal_inactive_file " + std::to_string(128 * MiB) + "\ntotal_active_file " +
               std::to_string(512 * MiB) + "\ntotal_mapped_file " + std::to_string(256 * MiB) + "\n"}},
         9000, 1408, 1408},
        {"v1: the unlimited value is no limit", 1, "/", "/slurm",
         {{"slurm", "9223372036854771712", std::to_string(1024 * MiB), ""}}, 9000, std::nullopt, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files of the case before must go, or an old limit or memory.stat would leak into a case
        // that leaves that file out.
        fs::remove_all(root_);
        // The v2 mount path has a space in it on purpose, so the module has to undo the escaping
        // that mountinfo uses.
        const fs::path mount = root_ / (c.version == 2 ? "sys fs/cgroup" : "sys/fs/cgroup/memory");
        const std::string point = mount.string();
        std::string escaped;
        // The kernel writes a space in a mountinfo path as \040, since spaces separate the fields.
        for (char ch : point) escaped += ch == ' ' ? std::string("\\040") : std::string(1, ch);
        if (c.version == 2) {
            put(root_ / "cgroup", "0::" + c.own + "\n");
            put(root_ / "mountinfo", "30 24 0:26 " + c.mount_root + " " + escaped +
                                         " rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
        } else {
            // The memory line stands between a cpu line with another path and a v2 line at the
            // root. Taking either of those would lead to the wrong group.
            put(root_ / "cgroup", "5:cpu,cpuacct:/other\n4:memory:" + c.own + "\n0::/\n");
            // The cpu hierarchy is listed first, so the memory mount must be found by its
            // controller and not by its place.
            put(root_ / "mountinfo", "30 24 0:26 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"
                                     "31 24 0:27 " + c.mount_root + " " + escaped + " rw - cgroup cgroup rw,memory\n");
        }
        // The file counts in kB, hence the factor of 1024. MemTotal is a mere 1 kB, so reading the
        // wrong line would show at once.
        put(root_ / "meminfo", "MemTotal: 1 kB\nMemAvailable: " + std::to_string(c.available_mib * 1024) + " kB\n");
        for (const Level& l : c.levels) {
            const fs::path dir = l.dir.empty() ? mount : mount / l.dir;
            fs::create_directories(dir);
            const char* limit_file = c.version == 2 ? "memory.max" : "memory.limit_in_bytes";
            const char* used_file = c.version == 2 ? "memory.current" : "memory.usage_in_bytes";
            if (!l.limit.empty()) put(dir / limit_file, l.limit + "\n");
            if (!l.used.empty()) put(dir / used_file, l.used + "\n");
            if (!l.inactive.empty()) put(dir / "memory.stat", l.inactive);
        }
        const std::optional<mb::GroupLimit> g = mb::group_limit();
        // An assertion and not an expectation: the lines below read *c.room_mib, which must hold a
        // value whenever g does.
        ASSERT_EQ(g.has_value(), c.room_mib.has_value());
        if (g) {
            EXPECT_EQ(g->room() / MiB, *c.room_mib);
            EXPECT_EQ(g->version, c.version);
        }
        EXPECT_EQ(mb::usable_bytes() / MiB, c.usable_mib);
        // The frame store takes its share from the same figure. Dividing before multiplying
        // matters here, as the equality is exact and another order could round differently.
        EXPECT_EQ(tsy::frame_store::budget_bytes(), mb::usable_bytes() / 100 * tsy::frame_store::BUDGET_PERCENT);
    }
}

TEST_F(FakeGroups, OutOfMemoryKillsAreCountedUpTheHierarchy) {
    const fs::path mount = root_ / "cg";
    put(root_ / "cgroup", "0::/a/b\n");
    put(root_ / "mountinfo", "30 24 0:26 / " + mount.string() + " rw - cgroup2 cgroup2 rw\n");
    put(root_ / "meminfo", "MemAvailable: 1000 kB\n");
    fs::create_directories(mount / "a/b");
    // The group folder exists but has no memory.events yet. That must read as unknown, not as zero
    // kills.
    EXPECT_FALSE(mb::oom_kills().has_value());
    // The oom line before oom_kill holds a different number, so a match on the start of the key
    // would give 1 instead of 2.
    put(mount / "a/b/memory.events", "low 0\nhigh 0\nmax 3\noom 1\noom_kill 2\n");
    put(mount / "a/memory.events", "oom 0\noom_kill 0\n");
    EXPECT_EQ(mb::oom_kills(), 2);
    // Only the inner group's file changes. The new answer shows that the count is read afresh on
    // each call, so a caller can compare the counts before and after a run.
    put(mount / "a/b/memory.events", "oom 2\noom_kill 3\n");
    EXPECT_EQ(mb::oom_kills(), 3);
}

TEST_F(FakeGroups, WithoutGroupsOrMeminfoTheHostsFreePagesAreTheRoom) {
    // No meminfo is written either, so neither of the usual figures can be had.
    put(root_ / "cgroup", "");
    put(root_ / "mountinfo", "");
    EXPECT_FALSE(mb::group_limit().has_value());
    EXPECT_FALSE(mb::oom_kills().has_value());
    EXPECT_GT(mb::usable_bytes(), 0);  // sysconf's free pages
}

// The CPU a process may use and the tasks it may start are read from the same hierarchies:
// the least CPU quota and the least pids room up the chain, in either version.
TEST_F(FakeGroups, CoresFollowTheCpuQuotaAndTasksThePidsRoomUpTheHierarchy) {
    namespace cb = tsy::cpu_budget;
    struct Level {
        std::string dir;
        std::vector<std::pair<std::string, std::string>> files;
    };
    struct Case {
        const char* what;
        int version;
        std::vector<Level> levels;  // below the mount, the process's own group "a/b"
        // Cores from the quota alone; none means that no group sets one, whatever the machine has.
        std::optional<int> cores;
        std::optional<std::int64_t> room;
    };
    // Quota over period is rounded up: 250000 / 100000 is 2.5 and gives 3. Of 1 core in the parent
    // and 4 in the child, the 1 counts. Tasks are the limit less those running, 64 - 40 = 24, and
    // 33 running under a limit of 32 gives 0, not -1. Groups without a given file, such as "a" in
    // most cases, set no limit.
    const Case cases[] = {
        {"v2: no quota, no pids limit", 2, {{"a/b", {{"cpu.max", "max 100000"}, {"pids.max", "max"}}}},
         std::nullopt, std::nullopt},
        {"v2: 2.5 cores round up to 3", 2, {{"a/b", {{"cpu.max", "250000 100000"}}}}, 3, std::nullopt},
        {"v2: the parent's quota is tighter", 2,
         {{"a", {{"cpu.max", "100000 100000"}}}, {"a/b", {{"cpu.max", "400000 100000"}}}}, 1, std::nullopt},
        {"v2: pids room is the limit less what runs", 2,
         {{"a/b", {{"pids.max", "64"}, {"pids.current", "40"}}}}, std::nullopt, 24},
        {"v2: a full group has no room", 2, {{"a/b", {{"pids.max", "32"}, {"pids.current", "33"}}}}, std::nullopt, 0},
        {"v1: quota over period", 1,
         {{"a/b", {{"cpu.cfs_quota_us", "300000"}, {"cpu.cfs_period_us", "100000"}, {"pids.max", "64"},
                   {"pids.current", "4"}}}},
         3, 60},
        {"v1: -1 is no quota", 1, {{"a/b", {{"cpu.cfs_quota_us", "-1"}, {"cpu.cfs_period_us", "100000"}}}},
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        const fs::path mount = root_ / "cg";
        if (c.version == 2) {
            put(root_ / "cgroup", "0::/a/b\n");
            put(root_ / "mountinfo", "30 24 0:26 / " + mount.string() + " rw - cgroup2 cgroup2 rw\n");
        } else {
            // One v1 mount carries both controllers here, as a merged mount would.
            put(root_ / "cgroup", "3:pids:/a/b\n2:cpu,cpuacct:/a/b\n0::/\n");
            put(root_ / "mountinfo", "30 24 0:26 / " + mount.string() + " rw - cgroup cgroup rw,cpu,cpuacct,pids\n");
        }
        put(root_ / "meminfo", "MemAvailable: 1000 kB\n");
        fs::create_directories(mount / "a/b");
        for (const Level& l : c.levels)
            for (const auto& [file, text] : l.files) put(mount / l.dir / file, text + "\n");
        EXPECT_EQ(cb::quota_cores(), c.cores);
        EXPECT_EQ(cb::task_room(), c.room);
        if (c.cores) {
            // Only an upper bound can be tested, as the machine running the test may have fewer
            // cores than the quota allows.
            EXPECT_LE(cb::usable_cores(), *c.cores);
        }
        // With a room of 24, 6 are set aside and the other 18 are divided by TASKS_PER_THREAD.
        // With a room of 0 the bound is still one thread, since an engine cannot run on none.
        if (c.room) {
            // A quarter of the room is left to the application's own tasks.
            EXPECT_LE(cb::engine_threads("matting_server"),
                      std::max<std::int64_t>(1, (*c.room - *c.room / 4) / cb::TASKS_PER_THREAD));
        }
    }
}

// A pool or queue of items is sized to what a share of the room holds, at least one, at
// most what it wants.
TEST_F(FakeGroups, ItemsFitInTheirShareOfTheRoom) {
    const fs::path mount = root_ / "cg";
    put(root_ / "cgroup", "0::/job\n");
    put(root_ / "mountinfo", "30 24 0:26 / " + mount.string() + " rw - cgroup2 cgroup2 rw\n");
    // 64 GiB in kB, far above the group's room, so the group decides the result.
    put(root_ / "meminfo", "MemAvailable: " + std::to_string(64 * 1024 * 1024) + " kB\n");
    put(mount / "job/memory.max", std::to_string(1100 * MiB) + "\n");
    put(mount / "job/memory.current", std::to_string(100 * MiB) + "\n");  // a room of 1000 MiB
    struct Case {
        std::int64_t bytes_each;
        int most, percent, expected;
    };
    // The share is 40 percent of 1000 MiB, so 400 / 40 = 10. An item size of 0 must give the
    // wanted count and not divide by zero. In the last case 1000 / 40 = 25 would fit, but only 16
    // are wanted.
    const Case cases[] = {
        {40 * MiB, 16, 40, 10},  // 400 MiB hold 10
        {10 * MiB, 16, 40, 16},  // all fit
        {900 * MiB, 16, 40, 1},  // not one fits: still one
        {40 * MiB, 1, 40, 1},    {0, 8, 40, 8},
        {40 * MiB, 16, 100, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mb::fitting(c.bytes_each, c.most, c.percent), c.expected) << c.bytes_each / MiB << " MiB";
}

// The same reckoning over a room given, beside a part the work takes whatever its count:
// not one item may fit (a step that must not run), and items that take nothing all do.
TEST(MemoryBudget, ItemsCountedWithinAGivenRoomBesideAFixedPart) {
    struct Case {
        const char* name;
        std::int64_t room, bytes_each;
        int most, percent;
        // Taken off the share, not off the room: 40 percent of 1000 is 400, less 200 leaves 200,
        // which holds 5 items of 40. Taking it off the room first would give 320 and 8 items.
        std::int64_t fixed;
        int expected;
    };
    // Unlike fitting, the count may be 0, as with one 900 MiB item in a share of 400, and callers
    // have to handle that. A negative room also gives 0 and never a negative count.
    const Case cases[] = {
        {"a share of the room", 1000 * MiB, 40 * MiB, 16, 40, 0, 10},
        {"the fixed part comes first", 1000 * MiB, 40 * MiB, 16, 40, 200 * MiB, 5},
        {"a fixed part beyond the share leaves none", 1000 * MiB, 40 * MiB, 16, 40, 500 * MiB, 0},
        {"not one item fits", 1000 * MiB, 900 * MiB, 16, 40, 0, 0},
        {"at most what the work wants", 1000 * MiB, 1 * MiB, 16, 100, 0, 16},
        {"items that take nothing all fit", 1000 * MiB, 0, 8, 40, 0, 8},
        {"no room at all", -5, 1, 8, 100, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mb::count_within(c.room, c.bytes_each, c.most, c.percent, c.fixed), c.expected) << c.name;
}

// From 1536 MiB up the cases show GiB with one decimal, 1536 / 1024 = 1.5, while 300 MiB stays in
// whole MiB.
TEST(MemoryBudget, SizesReadAsAMessageSaysThem) {
    EXPECT_EQ(mb::size_text(2 * 1024 * MiB), "2.0 GiB");
    EXPECT_EQ(mb::size_text(1536 * MiB), "1.5 GiB");
    EXPECT_EQ(mb::size_text(300 * MiB), "300 MiB");
}

// In a real control group of its own (where this machine lets a test make one), a process
// sees the group's limit as its room, and the kernel's kill at the limit is counted.
TEST(MemoryBudget, AProcessInALimitedGroupSeesTheGroupsLimit) {
    std::string why;
    // The group lives until the end of the test. Its destructor then kills what still runs in it
    // and removes the folder.
    auto group = tsy::test_memory_group::MemoryGroup::make(256 * MiB, &why);
    // Many machines allow no such group, which says nothing about the code under test, so the test
    // is skipped and not failed.
    if (!group) GTEST_SKIP() << "no memory control group can be made here: " << why;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // A child joins the group so that the test program itself stays outside the limit. It leaves
    // through _exit, which skips destructors: the group's own would kill its members and remove
    // the folder the parent still uses.
    if (pid == 0) {
        ::close(fds[0]);
        // Joining comes before measuring, or the child would report the room of the parent's
        // group. Exit code 3 tells the parent that joining failed.
        if (!group->join(::getpid())) ::_exit(3);
        const std::string text = std::to_string(mb::usable_bytes()) + "\n";
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[128] = {};
    // The parent has closed its own write end by now, so a child that ends without writing gives
    // an end of file and not an endless wait. One byte is held back to keep the text
    // zero-terminated for sscanf.
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked before the text, so that a failed join is reported as such and not as an empty
    // answer.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not join the group";
    ASSERT_GT(n, 0);
    long long usable = 0;
    ASSERT_EQ(std::sscanf(buf, "%lld", &usable), 1);
    // At most the limit, not equal to it: the child's own use comes off, and the host or an outer
    // group may be tighter still.
    EXPECT_LE(usable, 256 * MiB);
    EXPECT_GT(usable, 0);
    // The starting point for the kill below: measuring alone must not have set one off.
    EXPECT_EQ(group->oom_kills(), 0);
    // A child that outgrows the group is killed by the kernel, and the count says so.
    const pid_t hog = ::fork();
    if (hog == 0) {
        if (!group->join(::getpid())) ::_exit(3);
        std::vector<char*> blocks;
        // 64 blocks of 16 MiB make 1024 MiB, four times the limit of 256 MiB, so the loop cannot
        // finish inside the group.
        for (int i = 0; i < 64; ++i) {
            char* b = new char[16 * MiB];
            // Memory is charged to the group only once it is touched. Writing one byte every 4096
            // reaches each page; without it the child could reserve all the blocks and exit
            // normally.
            for (std::int64_t k = 0; k < 16 * MiB; k += 4096) b[k] = 1;
            blocks.push_back(b);
        }
        ::_exit(0);
    }
    ::waitpid(hog, &status, 0);
    // A child that got through the loop would exit with 0 and one that could not join with 3, so
    // only death by SIGKILL passes.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_GE(group->oom_kills(), 1);
}

}  // namespace memory_budget_test
