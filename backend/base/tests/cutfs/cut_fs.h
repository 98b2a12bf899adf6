#pragma once
// A write-dropping file system for the tests: a FUSE layer over a backing folder that keeps,
// besides what the folder holds now, what a power cut would leave of it as POSIX promises:
// for each file what it held at its last flush, for each folder the names it held at its
// last flush. cut() brings the tree back to that, as if the power had gone and the machine
// had started again, and the roads can then be taken up again at the same paths.
//
// The lenient model is that of journalling file systems that order a new folder's name
// before anything written below it: a folder is on disk as soon as it is made.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tsy::testing {

class CutFs {
public:
    struct Options {
        bool lenient = false;
        // When given (a folder outside the mount), what a cut right after each rename would
        // leave is laid out there as it happens, in "1", "2", ...: the cuts in the middle of
        // a road, to be looked at once the road is over.
        std::filesystem::path cuts_at_renames{};
        // A file system without an atomic exchange of two names (as many FUSE layers, NFS
        // and sshfs are): a rename asking for one fails with EINVAL.
        bool no_exchange = false;
    };

    // Why no such file system can be mounted here (no /dev/fuse, no fusermount3, no FUSE
    // library in this build); empty when one can.
    static std::string unavailable();

    // Mounts over the folder `mountpoint` (made when missing) a layer whose content lives
    // in `backing` (made when missing). What is there already counts as on disk.
    // std::runtime_error when the mount cannot be made.
    CutFs(const std::filesystem::path& backing, const std::filesystem::path& mountpoint, Options options);
    CutFs(const std::filesystem::path& backing, const std::filesystem::path& mountpoint)
        : CutFs(backing, mountpoint, Options{}) {}
    ~CutFs();
    CutFs(const CutFs&) = delete;
    CutFs& operator=(const CutFs&) = delete;

    const std::filesystem::path& root() const;

    // Everything below the root counts as on disk from now on (a fixture laid out through
    // the mount).
    void settle();

    // The power cut: every file and folder below the root goes back to what was flushed.
    // No file below the root may be open.
    void cut();

    // Storage that fails for a moment. From now on every call below the root fails with
    // `err` (EIO, ENOTCONN, ETIMEDOUT: what a soft mount answers while its file server
    // restarts), until fail(0).
    void fail(int err);
    // From the `n`-th flush of a file (fsync, counted from now, 1 for the next) on, that
    // flush and every call after it fail with `err`: a disk that starts failing. fail(0)
    // ends it.
    void fail_from_flush(unsigned n, int err);
    // The `n`-th open of a file from now (1 for the next) fails with `err`, alone: a file
    // server that fails one call and answers the next. (A failed read of a file's content
    // the kernel reads again on its own, and a stale handle it looks up again.)
    void fail_open(unsigned n, int err);
    // From now on every call below the root waits, as on a hard mount while its file
    // server fails over, until resume().
    void hang();
    void resume();
    // How many calls wait in a hang now.
    unsigned hung() const;
    // A disk held up behind a long queue: from now on every flush of a file waits
    // `seconds` before it is made (0 ends it).
    void slow_flushes(double seconds);
    // Runs `step` once, inside the next rename below the root, before the rename is made:
    // another host's change that lands while this one's rename is on its way. The step
    // works on the backing folder (the mount waits on the rename meanwhile).
    void before_next_rename(std::function<void()> step);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tsy::testing
