#include "lib/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::AtomicFile;
using korvel_core::FileCalls;
using korvel_core::Status;
using korvel_core::sweep_orphaned_temporaries;
using korvel_core::temporary_owner;
using korvel_testing::files_in;
using korvel_testing::read_file;
using korvel_testing::TempFolder;
using korvel_testing::write_file;

// A process id that named a process a moment ago and names none now.
pid_t dead_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs `body` in a child process that then waits to be killed: a writer that
// lives on beside the test. The child reports when `body` has run.
class Helper {
  public:
    explicit Helper(const std::function<void()>& body) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            body();
            (void)!::write(ready[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ran_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~Helper() { kill(); }
    bool ran() const { return ran_; }
    pid_t pid() const { return pid_; }
    // As SIGKILL ends it: nothing of its own is cleaned up.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ran_ = false;
};

// The system calls of a commit, as the recording calls below saw them; the
// one named `failing` fails with EIO.
std::vector<std::string> seen_calls;
std::string failing;

bool seen(const std::string& call) {
    seen_calls.push_back(call);
    if (call != failing) return false;
    errno = EIO;
    return true;
}

const FileCalls recording_calls = {
    [](int fd, const void* data, size_t length) -> ssize_t {
        return seen("write") ? -1 : ::write(fd, data, length);
    },
    [](int fd, mode_t mode) { return seen("fchmod") ? -1 : ::fchmod(fd, mode); },
    [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return seen(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file") ? -1 : ::fsync(fd);
    },
    [](int fd) {
        // Closed either way, as close(2) does.
        bool fails = seen("close");
        ::close(fd);
        if (!fails) return 0;
        errno = EIO;
        return -1;
    },
    [](const char* from, const char* to) { return seen("rename") ? -1 : ::rename(from, to); },
};

// A power cut keeps only what reached the disk, in the order it got there:
// the data must be on the disk before the name points at it, and the name
// before the user is told the file is saved.
TEST(AtomicFile, SyncsTheDataBeforeTheRenameAndTheFolderAfterIt) {
    struct Case {
        const char* name;
        AtomicFile::Durability durability;
        std::vector<std::string> calls;
    } cases[] = {
        {"a user's file",
         AtomicFile::Durability::Synced,
         {"write", "fchmod", "fsync file", "close", "rename", "fsync folder"}},
        {"a request file or scratch",
         AtomicFile::Durability::Unsynced,
         {"write", "fchmod", "close", "rename"}},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        seen_calls.clear();
        failing.clear();
        AtomicFile file = AtomicFile::create(tmp / "a.jpg", AtomicFile::Access::LikeNewFile,
                                             c.durability, recording_calls)
                              .value();
        ASSERT_TRUE(file.write(bytes_of("photo")).ok()) << c.name;
        ASSERT_TRUE(file.commit().ok()) << c.name;
        EXPECT_EQ(seen_calls, c.calls) << c.name;
        EXPECT_EQ(read_file(tmp / "a.jpg"), "photo") << c.name;
    }
}

// Each step's error is the download's failure: a close error is where some
// file systems first say that the data never reached the disk.
TEST(AtomicFile, AFailedStepIsAFailureAndLeavesNoTemporaryFile) {
    struct Case {
        const char* step;
        // What the destination holds afterwards: only a failed sync of the
        // folder comes after the rename.
        const char* left;
    } cases[] = {
        {"write", "old copy"}, {"fchmod", "old copy"}, {"fsync file", "old copy"},
        {"close", "old copy"}, {"rename", "old copy"}, {"fsync folder", "new copy"},
    };
    for (const auto& c : cases) {
        TempFolder tmp;
        write_file(tmp / "a.jpg", "old copy");
        seen_calls.clear();
        failing = c.step;
        AtomicFile file = AtomicFile::create(tmp / "a.jpg", AtomicFile::Access::LikeNewFile,
                                             AtomicFile::Durability::Synced, recording_calls)
                              .value();
        Status done = file.write(bytes_of("new copy"));
        if (done.ok()) done = file.commit();
        failing.clear();
        ASSERT_FALSE(done.ok()) << c.step;
        EXPECT_NE(done.error().alt().find("Input/output error"), std::string::npos)
            << c.step << ": " << done.error().alt();
        EXPECT_EQ(read_file(tmp / "a.jpg"), c.left) << c.step;
        // A failed commit removes its temporary file itself, not only when
        // dropped: a caller may hold it on.
        if (std::string(c.step) != "write") {
            EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"a.jpg"}) << c.step;
        }
    }
}

// The finished file's mode, whether we wrote it or another writer (the `adb`
// tool, which keeps the phone's mode bits) filled it by its path.
TEST(AtomicFile, KeepsAReplacedFilesModeAndGivesANewOneTheUmasksDefault) {
    struct Case {
        const char* name;
        std::optional<mode_t> replaced;  // the file there before, if any
        mode_t umask;
        mode_t expected;
    } cases[] = {
        {"a new file under umask 022", std::nullopt, 022, 0644},
        {"a new file under umask 077", std::nullopt, 077, 0600},
        {"a new file under umask 002", std::nullopt, 002, 0664},
        {"a replaced file shared with its group", 0664, 022, 0664},
        {"a replaced private file", 0640, 002, 0640},
        {"a replaced executable", 0755, 077, 0755},
        {"a replaced setuid program loses the bit", 04755, 022, 0755},
        {"a replaced setgid program loses the bit", 02775, 022, 0775},
        {"a replaced file with the sticky bit loses it", 01644, 022, 0644},
    };
    for (bool by_path : {false, true}) {
        for (const auto& c : cases) {
            std::string name = std::string(c.name) + (by_path ? ", filled by path" : "");
            TempFolder tmp;
            const std::string dest = tmp / "a.bin";
            if (c.replaced) {
                write_file(dest, "old copy");
                ASSERT_EQ(::chmod(dest.c_str(), *c.replaced), 0) << name;
            }
            mode_t saved = ::umask(c.umask);
            Status done = [&]() -> Status {
                AtomicFile file = KTRY(AtomicFile::create(dest));
                if (!by_path) {
                    KTRY(file.write(bytes_of("new copy")));
                } else {
                    const std::string filled = file.hand_to_writer();
                    write_file(filled, "new copy");
                    ::chmod(filled.c_str(), 06777);
                }
                return file.commit();
            }();
            ::umask(saved);
            ASSERT_TRUE(done.ok()) << name << ": " << done.error().alt();
            EXPECT_EQ(mode_of(dest), c.expected) << name << std::oct << ": " << mode_of(dest);
            EXPECT_EQ(read_file(dest), "new copy") << name;
            EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"a.bin"}) << name;
        }
    }
}

// A download over a pipe or a device would replace it with a plain file
// (as root, a download "to /dev/null" would remove the device).
TEST(AtomicFile, NeverTakesThePlaceOfAPipeOrDevice) {
    TempFolder tmp;
    const std::string fifo = tmp / "null";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto file = AtomicFile::create(fifo);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "“" + fifo + "” is not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"null"});
}

TEST(AtomicFile, ShowsOnlyACompleteFileUnderTheRealName) {
    TempFolder tmp;
    std::string dest = tmp / "a.jpg";
    write_file(dest, "old copy");
    {
        AtomicFile file = AtomicFile::create(dest).value();
        std::string temp = fs::path(file.temp_path()).filename();
        EXPECT_EQ(temporary_owner(temp), ::getpid()) << temp;
        EXPECT_EQ(temp.rfind(".a.jpg.korvel-tmp-", 0), 0u) << temp;
        ASSERT_TRUE(file.write({reinterpret_cast<const uint8_t*>("half"), 4}).ok());
        EXPECT_EQ(read_file(dest), "old copy");
        // Dropped without commit, as a failed download is.
    }
    EXPECT_EQ(read_file(dest), "old copy");
    EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"a.jpg"});

    // Filled by another writer through its path, which removes the file it
    // is given and creates its own, as `adb pull` does.
    AtomicFile file = AtomicFile::create(tmp / "b.jpg").value();
    const std::string filled = file.hand_to_writer();
    EXPECT_EQ(filled, file.temp_path() + ".part");
    ::unlink(filled.c_str());
    write_file(filled, "new copy");
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(read_file(tmp / "b.jpg"), "new copy");
    EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));

    // A failed one, or one that put something else in its place, is not taken.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> fill;
        const char* error;
    } failures[] = {
        {"nothing written", [](const std::string&) {}, "No such file or directory"},
        {"a link", [&](const std::string& p) { fs::create_symlink(tmp / "a.jpg", p); },
         "Too many levels of symbolic links"},
        {"a pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
         "what was written for it is not a file of this user's"},
    };
    for (const auto& c : failures) {
        AtomicFile taken = AtomicFile::create(tmp / "a.jpg").value();
        c.fill(taken.hand_to_writer());
        Status done = taken.commit();
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_NE(done.error().alt().find(c.error), std::string::npos)
            << c.name << ": " << done.error().alt();
        EXPECT_EQ(read_file(tmp / "a.jpg"), "old copy") << c.name;
        EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"a.jpg", "b.jpg"})) << c.name;
    }
}

TEST(AtomicFile, RefusesWhatNamesNoFileAndAMissingFolder) {
    TempFolder tmp;
    struct Case {
        const char* name;
        std::string destination;
        std::string message;
    } cases[] = {
        {"a missing folder", tmp / "no/such/a.jpg", "No such file or directory"},
        {"a trailing slash", tmp.path() + "/", "names no file"},
        {"nothing", "", "names no file"},
    };
    for (const auto& c : cases) {
        auto file = AtomicFile::create(c.destination);
        ASSERT_FALSE(file.ok()) << c.name;
        EXPECT_NE(file.error().alt().find(c.message), std::string::npos)
            << c.name << ": " << file.error().alt();
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(AtomicFile, PrivateAccessKeepsTheFileToItsOwner) {
    TempFolder tmp;
    ASSERT_TRUE(
        korvel_core::write_file_atomically(tmp / "request.json", "{}", AtomicFile::Access::Private)
            .ok());
    EXPECT_EQ(fs::status(tmp / "request.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(tmp / "request.json"), "{}");
}

TEST(TemporaryOwner, ReadsOnlyOurOwnNames) {
    struct Case {
        const char* name;
        std::optional<pid_t> owner;
    } cases[] = {
        {".a.jpg.korvel-tmp-4321-aZ09xY", 4321},
        {".x.korvel-tmp-1-abcdef", 1},
        {".a.korvel-tmp-b.korvel-tmp-77-abcdef", 77},
        {"a.jpg.korvel-tmp-4321-aZ09xY", std::nullopt},    // not hidden
        {".korvel-tmp-4321-aZ09xY", std::nullopt},         // no name before the mark
        {".a.jpg.korvel-tmp-old", std::nullopt},           // a user's backup
        {".a.jpg.korvel-tmp-4321-abcde", std::nullopt},    // five unique characters
        {".a.jpg.korvel-tmp-4321-abcdefg", std::nullopt},  // seven
        {".a.jpg.korvel-tmp-43x1-abcdef", std::nullopt},
        {".a.jpg.korvel-tmp--abcdef", std::nullopt},
        {".a.jpg.korvel-tmp-0-abcdef", std::nullopt},
        {".a.jpg.korvel-tmp-99999999999-abcdef", std::nullopt},
        {".a.jpg.korvel-tmp-12-abc.ef", std::nullopt},
        {".a.jpg.korvel-XXXXXX", std::nullopt},  // an earlier naming
    };
    for (const auto& c : cases) EXPECT_EQ(temporary_owner(c.name), c.owner) << c.name;
}

// A process killed mid-download cannot remove its temporary file; the next
// write into that folder does, and takes nothing else.
TEST(SweepOrphanedTemporaries, RemovesOnlyOurFilesThatNobodyWritesAnyMore) {
    TempFolder tmp;
    // Downloads in processes killed with SIGKILL while writing: one through
    // its descriptor, one filled by another writer through its path.
    Helper killed([&] {
        auto file = AtomicFile::create(tmp / "video.mp4");
        if (!file.ok() || !file->write(bytes_of("part")).ok()) ::_exit(1);
        static std::optional<AtomicFile> kept;
        kept.emplace(std::move(file).value());
    });
    Helper killed_by_path([&] {
        auto file = AtomicFile::create(tmp / "song.mp3");
        if (!file.ok() || !write_file(file->hand_to_writer(), "part")) ::_exit(1);
        static std::optional<AtomicFile> kept;
        kept.emplace(std::move(file).value());
    });
    ASSERT_TRUE(killed.ran() && killed_by_path.ran());
    const pid_t killed_pid = killed.pid();
    killed.kill();
    killed_by_path.kill();
    std::vector<std::string> left = files_in(tmp.path());
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(temporary_owner(left.back()), killed_pid) << left.back();

    // A live writer whose temporary file's name carries a process id that
    // names no process here: one in another PID namespace, or on another
    // machine that shares the folder.
    const std::string dead = std::to_string(dead_pid());
    const std::string elsewhere = ".big.bin.korvel-tmp-" + dead + "-aBcDeF";
    write_file(tmp / elsewhere, "going on");
    write_file(tmp / (elsewhere + ".part"), "going on");
    Helper live_elsewhere([&] {
        int fd = ::open((tmp / elsewhere).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    });
    ASSERT_TRUE(live_elsewhere.ran());

    const std::string ours = ".x.korvel-tmp-" + std::to_string(::getpid()) + "-abcdef";
    const std::vector<std::string> kept = {
        elsewhere,
        elsewhere + ".part",
        ours,                                     // this process's own
        ".a.jpg.korvel-tmp-" + dead + "-abcde",   // a user's look-alike
        "a.jpg.korvel-tmp-" + dead + "-abcdef",   // not hidden
        ".a.jpg.korvel-tmp-old",                  // a user's backup
        ".notes.korvel-" + dead,                  // a user's file
        ".c.korvel-tmp-" + dead + "-abcdef.old",  // not the writer's name
        "photo.jpg",
    };
    for (const auto& name : kept)
        if (!fs::exists(tmp / name)) write_file(tmp / name, "keep");
    fs::create_directory(tmp / (".dir.korvel-tmp-" + dead + "-abcdef"));
    fs::create_symlink(tmp / "photo.jpg", tmp / (".link.korvel-tmp-" + dead + "-abcdef"));
    ASSERT_EQ(::mkfifo((tmp / (".fifo.korvel-tmp-" + dead + "-abcdef")).c_str(), 0600), 0);
    write_file(tmp / (".b.jpg.korvel-tmp-" + dead + "-Q1w2E3"), "dead too");

    ASSERT_TRUE(korvel_core::write_file_atomically(tmp / "c.jpg", "new").ok());

    std::vector<std::string> expected = kept;
    expected.push_back(".dir.korvel-tmp-" + dead + "-abcdef");
    expected.push_back(".fifo.korvel-tmp-" + dead + "-abcdef");
    expected.push_back(".link.korvel-tmp-" + dead + "-abcdef");
    expected.push_back("c.jpg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(tmp.path()), expected);
    for (const auto& name : kept) {
        if (name.rfind(elsewhere, 0) != 0) {
            EXPECT_EQ(read_file(tmp / name), "keep") << name;
        }
    }

    // Once that writer is gone, its files go too.
    live_elsewhere.kill();
    EXPECT_EQ(sweep_orphaned_temporaries(tmp.path()), 1);
    EXPECT_FALSE(fs::exists(tmp / elsewhere));
    EXPECT_FALSE(fs::exists(tmp / (elsewhere + ".part")));
}

// A download in a sandbox or a container: its process id is 1 there and
// names another process here, or none. It is kept while it runs, whatever
// runs here under that number, and removed once it is gone.
TEST(SweepOrphanedTemporaries, HoldsAcrossPidNamespaces) {
    TempFolder tmp;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t outer = ::fork();
    if (outer == 0) {
        // Reports the writer's process id as this namespace sees it, or 0.
        pid_t writer = ::unshare(CLONE_NEWPID) == 0 ? ::fork() : -1;
        if (writer == 0) {
            static std::optional<AtomicFile> file;
            file.emplace(AtomicFile::create(tmp / "big.bin").value());
            if (!file->write(bytes_of("a gigabyte")).ok()) ::_exit(1);
            (void)!::write(report[1], "x", 1);
            for (;;) ::pause();
        }
        pid_t seen = writer > 0 ? writer : 0;
        (void)!::write(report[1], &seen, sizeof seen);
        if (writer > 0) ::waitpid(writer, nullptr, 0);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t writer = 0;
    ASSERT_EQ(::read(report[0], &writer, sizeof writer), static_cast<ssize_t>(sizeof writer));
    if (writer == 0) {
        ::close(report[0]);
        ::waitpid(outer, nullptr, 0);
        GTEST_SKIP() << "cannot make a PID namespace here (unshare needs root)";
    }
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    ::close(report[0]);
    std::vector<std::string> left = files_in(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(temporary_owner(left[0]), 1) << left[0];

    ASSERT_TRUE(korvel_core::write_file_atomically(tmp / "small.bin", "here").ok());
    EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{left[0], "small.bin"}));

    ::kill(writer, SIGKILL);
    ::waitpid(outer, nullptr, 0);
    EXPECT_EQ(sweep_orphaned_temporaries(tmp.path()), 1);
    EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"small.bin"});
}

// Two downloads into one folder: the second one's sweep must leave the first
// one's file alone, also while another writer fills it by its path and so
// holds nothing of ours.
TEST(SweepOrphanedTemporaries, NeverTakesADownloadGoingOnNow) {
    TempFolder tmp;
    AtomicFile first = AtomicFile::create(tmp / "IMG_0001.jpg").value();
    ASSERT_TRUE(first.write(bytes_of("first")).ok());
    AtomicFile by_path = AtomicFile::create(tmp / "IMG_0002.jpg").value();
    write_file(by_path.hand_to_writer(), "by path");

    // The second download in this process, and one in another process.
    AtomicFile second = AtomicFile::create(tmp / "IMG_0003.jpg").value();
    Helper other([&] {
        if (!korvel_core::write_file_atomically(tmp / "IMG_0004.jpg", "other").ok()) ::_exit(1);
    });
    ASSERT_TRUE(other.ran());
    ASSERT_TRUE(second.write(bytes_of("second")).ok());

    EXPECT_TRUE(first.commit().ok());
    EXPECT_TRUE(by_path.commit().ok());
    EXPECT_TRUE(second.commit().ok());
    EXPECT_EQ(read_file(tmp / "IMG_0001.jpg"), "first");
    EXPECT_EQ(read_file(tmp / "IMG_0002.jpg"), "by path");
    EXPECT_EQ(read_file(tmp / "IMG_0003.jpg"), "second");
    EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.jpg",
                                                              "IMG_0003.jpg", "IMG_0004.jpg"}));
}

}  // namespace
