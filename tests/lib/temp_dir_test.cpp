/*
 * Checks how the per-user temp folder is chosen and how private files are made.
 * resolve_user_temp_dir gets a MapEnvironment with TMPDIR and a uid. The tests expect it to use
 * TMPDIR/korvel-<uid> only when that name is our own directory with mode 0700. Otherwise it should
 * make a fresh folder whose name starts with that name plus a dash, and fall back under /tmp when
 * TMPDIR is unusable. create_private_file should make only new 0600 files and refuse existing
 * names and symlinks.
 */
#include "lib/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using korvel_testing::TempFolder;

namespace {

// Uses lstat, so a symlink reports its own mode, not its target's. A failed call is recorded as a
// non-fatal failure, and the zeroed stat is returned, which S_ISDIR never accepts.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool is_private_dir_of_ours(const std::string& path) {
    struct stat st = lstat_of(path);
    // Masking with 0777 compares only the permission bits: 0700 passes, while the cases' 0750 and
    // 0703 fail. Because the stat comes from lstat, a symlink to a good folder is not a directory
    // here.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

TEST(UserTempDir, UsesAPrivateFolderOnlyWhenItIsSafe) {
    const unsigned uid = ::getuid();
    const std::string name = "korvel-" + std::to_string(uid);

    struct Case {
        const char* name;
        std::function<void(const std::string& at)> prepare;  // what lies at the name first
        bool used;
    };
    const Case cases[] = {
        {"nothing there: created", [](const std::string&) {}, true},
        {"our own private folder: reused", [](const std::string& at) { ::mkdir(at.c_str(), 0700); },
         true},
        {"a symlink to a private folder of ours",
         [](const std::string& at) {
             ::mkdir((at + "-target").c_str(), 0700);
             // An ASSERT inside the lambda only returns from the lambda, though its failure still
             // marks the test.
             ASSERT_EQ(::symlink((at + "-target").c_str(), at.c_str()), 0);
         },
         false},
        {"a folder with group bits",
         [](const std::string& at) {
             ::mkdir(at.c_str(), 0700);
             ::chmod(at.c_str(), 0750);
         },
         false},
        {"a folder others may write",
         [](const std::string& at) {
             ::mkdir(at.c_str(), 0700);
             ::chmod(at.c_str(), 0703);
         },
         false},
        {"a regular file", [](const std::string& at) { ASSERT_GE(create_private_file(at), 0); },
         false},
        {"a folder of another owner",
         [](const std::string& at) {
             ::mkdir(at.c_str(), 0700);
             // Setting another owner needs privilege. Without it the case is skipped, and because
             // GTEST_SKIP only leaves the lambda, the loop checks IsSkipped to drop the rest of
             // the case.
             if (::chown(at.c_str(), ::getuid() + 4242, ::getgid()) != 0)
                 GTEST_SKIP() << "changing owners needs root";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder base;
        const std::string at = base / name;
        c.prepare(at);
        if (testing::Test::IsSkipped()) continue;
        struct stat before {};
        // Taken before resolving, so a refused case can show that something was there and that it
        // stayed unaltered.
        bool existed = ::lstat(at.c_str(), &before) == 0;

        // Trailing slashes on TMPDIR do not change the name.
        MapEnvironment env({{"TMPDIR", base.path() + "//"}});
        std::string dir = resolve_user_temp_dir(env, uid);

        EXPECT_TRUE(is_private_dir_of_ours(dir)) << dir;
        if (c.used) {
            EXPECT_EQ(dir, at);
            continue;
        }
        EXPECT_NE(dir, at);
        // rfind at position 0 is a starts-with test. With at = base/korvel-1000, the result
        // base/korvel-1000-x passes but base/korvel-10000 does not.
        EXPECT_EQ(dir.rfind(at + "-", 0), 0u) << dir;  // a fresh folder beside it
        // What was at the name is left exactly as it was.
        struct stat after = lstat_of(at);
        ASSERT_TRUE(existed);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // A second look gives another fresh folder, never the unsafe one.
        std::string again = resolve_user_temp_dir(env, uid);
        EXPECT_NE(again, at);
        EXPECT_TRUE(is_private_dir_of_ours(again));
    }
}

TEST(UserTempDir, UnusableTmpdirFallsBackToTmp) {
    const unsigned uid = ::getuid();
    const std::string expected = "/tmp/korvel-" + std::to_string(uid);
    TempFolder base;
    const std::string missing = base / "gone";
    const std::string file = base / "file";
    ::close(create_private_file(file));
    // Four unusable values: a missing path, a regular file, a relative path and an empty string.
    // Only a prefix is checked, so /tmp/korvel-<uid> itself or a folder beside it both pass.
    for (const std::string& tmpdir : {missing, file, std::string("relative/dir"), std::string()}) {
        SCOPED_TRACE(tmpdir);
        MapEnvironment env({{"TMPDIR", tmpdir}});
        std::string dir = resolve_user_temp_dir(env, uid);
        EXPECT_EQ(dir.rfind(expected, 0), 0u) << dir;
        EXPECT_TRUE(is_private_dir_of_ours(dir));
    }
}

TEST(UserTempDir, ProcessFolderIsPrivate) {
    EXPECT_TRUE(is_private_dir_of_ours(user_temp_dir()));
    // Equal addresses show that each call returns a reference to the same object.
    EXPECT_EQ(&user_temp_dir(), &user_temp_dir());
}

TEST(UserTempDir, PrivateFilesAreNewAndNeverFollowLinks) {
    TempFolder dir;
    const std::string file = dir / "staging";
    int fd = create_private_file(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(lstat_of(file).st_mode & 0777, 0600);

    struct Case {
        const char* name;
        std::string path;
    };
    const std::string link = dir / "link";
    const std::string dangling = dir / "dangling";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    // The dangling link names a file that does not exist. The last check confirms the refused call
    // did not create that target through it.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), dangling.c_str()), 0);
    const Case refused[] = {
        {"the name exists", file},
        {"a symlink to a file", link},
        {"a dangling symlink, which would create its target", dangling},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Cleared first, so a nonzero errno afterwards shows the refused call set it.
        errno = 0;
        EXPECT_EQ(create_private_file(c.path), -1);
        EXPECT_NE(errno, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
