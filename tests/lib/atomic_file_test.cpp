#include "lib/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::AtomicFile;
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

bool any_exec_bit(const std::string& path) {
    return (fs::status(path).permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                              fs::perms::others_exec)) != fs::perms::none;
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

    // Filled by another writer through its path, as `adb pull` does, with
    // the phone's execute bits.
    AtomicFile file = AtomicFile::create(tmp / "b.jpg").value();
    file.close_for_writer();
    write_file(file.temp_path(), "new copy");
    ::chmod(file.temp_path().c_str(), 0775);
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(read_file(tmp / "b.jpg"), "new copy");
    EXPECT_FALSE(any_exec_bit(tmp / "b.jpg"));
    EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"a.jpg", "b.jpg"}));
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

TEST(AtomicFile, UnfinishedTemporariesGoBeforeTheProcessEnds) {
    TempFolder dir;
    write_file(dir / "done.txt", "old");
    auto finished = AtomicFile::create(dir / "done.txt");
    auto unfinished = AtomicFile::create(dir / "part.bin");
    ASSERT_TRUE(finished.ok() && unfinished.ok());
    ASSERT_TRUE(
        finished->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3)).ok());
    ASSERT_TRUE(finished->commit().ok());
    ASSERT_TRUE(
        unfinished->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("part"), 4))
            .ok());

    EXPECT_EQ(korvel_core::remove_unfinished_temporaries(), 1);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"done.txt"});
    EXPECT_EQ(read_file(dir / "done.txt"), "new");
    EXPECT_FALSE(unfinished->commit().ok()) << "its writer learns at the commit";
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"done.txt"});
    EXPECT_EQ(korvel_core::remove_unfinished_temporaries(), 0);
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
TEST(SweepOrphanedTemporaries, RemovesOnlyOurFilesOfProcessesThatAreGone) {
    TempFolder tmp;
    // A download in a process killed with SIGKILL while writing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        auto file = AtomicFile::create(tmp / "video.mp4");
        if (!file.ok() || !file->write({reinterpret_cast<const uint8_t*>("part"), 4}).ok())
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    ::waitpid(writer, nullptr, 0);
    std::vector<std::string> left = files_in(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(temporary_owner(left[0]), writer);

    std::string dead = std::to_string(dead_pid());
    std::string live = std::to_string(::getppid());
    const std::vector<std::string> kept = {
        ".a.jpg.korvel-tmp-" + live + "-abcdef",  // a download going on now
        ".a.jpg.korvel-tmp-" + dead + "-abcde",   // a user's look-alike
        "a.jpg.korvel-tmp-" + dead + "-abcdef",   // not hidden
        ".a.jpg.korvel-tmp-old",                  // a user's backup
        ".notes.korvel-" + dead,                  // a user's file
        "photo.jpg",
    };
    for (const auto& name : kept) write_file(tmp / name, "keep");
    fs::create_directory(tmp / (".dir.korvel-tmp-" + dead + "-abcdef"));
    fs::create_symlink(tmp / "photo.jpg", tmp / (".link.korvel-tmp-" + dead + "-abcdef"));
    write_file(tmp / (".b.jpg.korvel-tmp-" + dead + "-Q1w2E3"), "dead too");

    ASSERT_TRUE(korvel_core::write_file_atomically(tmp / "c.jpg", "new").ok());

    std::vector<std::string> expected = kept;
    expected.push_back(".dir.korvel-tmp-" + dead + "-abcdef");
    expected.push_back(".link.korvel-tmp-" + dead + "-abcdef");
    expected.push_back("c.jpg");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(tmp.path()), expected);
    for (const auto& name : kept) EXPECT_EQ(read_file(tmp / name), "keep") << name;
    EXPECT_EQ(sweep_orphaned_temporaries(tmp.path()), 0);
}

}  // namespace
