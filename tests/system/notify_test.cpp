/*
 * Tests a cross-process notification that works through files. Each name maps, via
 * notify_file_name, to a file inside a folder that must be private. post adds one to a counter in
 * that file. check tells a registered token whether the counter changed since that token last
 * looked. notify_folder chooses where that folder lives. counter_in reads the counter straight
 * from the file so the tests can count posts exactly.
 */
#include "platform/system/notify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/lib/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace korvel_core;
using korvel_core::sys::FileNotify;

namespace {

// Reads the first eight bytes as a little-endian number, with byte 0 least significant. A missing
// or short file leaves zero bytes, so it reads as 0.
uint64_t counter_in(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char b[8] = {};
    in.read(reinterpret_cast<char*>(b), 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace

// Letters, digits, dots, underscores and hyphens are kept. Every other byte becomes % plus two
// uppercase hex digits, NUL included. A leading dot is encoded, so no name can become "." or ".."
// and point at the folder itself or its parent.
TEST(NotifyFileName, EncodesEverythingOutsideThePlainSet) {
    struct Case {
        const char* behaviour;
        std::string name;
        std::string file;
    } cases[] = {
        {"plain names stay as they are", "dev.korvel.mtp.release.R58M_12-a",
         "dev.korvel.mtp.release.R58M_12-a"},
        {"slash and percent are encoded", "a/b%c", "a%2Fb%25c"},
        {"blank and non-ASCII bytes are encoded", "x y\xc3\xa9", "x%20y%C3%A9"},
        {"a NUL byte is encoded", std::string("a\0b", 3), "a%00b"},
        {"a leading dot is encoded, inner ones not", "..a.b", "%2E.a.b"},
        {"a lone dot-dot cannot name the parent", "..", "%2E."},
    };
    for (const Case& c : cases) EXPECT_EQ(sys::notify_file_name(c.name), c.file) << c.behaviour;
}

TEST(NotifyFileName, LongNamesAreCutAndHashed) {
    // Exactly 200 bytes is still short enough to be kept unchanged.
    std::string at_limit(200, 'a');
    EXPECT_EQ(sys::notify_file_name(at_limit), at_limit);

    std::string a = std::string(300, 'x') + "1";
    std::string b = std::string(300, 'x') + "2";
    std::string fa = sys::notify_file_name(a), fb = sys::notify_file_name(b);
    EXPECT_LE(fa.size(), 200u);
    EXPECT_NE(fa, fb);
    // A longer name keeps its first 160 bytes, followed by '~' and a hash. That is why two names
    // differing only in byte 301 get different files.
    EXPECT_EQ(fa.substr(0, 160), std::string(160, 'x'));
    EXPECT_NE(fa.find('~'), std::string::npos);

    // An escape straddling the cut is dropped whole, never split.
    std::string escapes(100, '/');
    std::string fe = sys::notify_file_name(escapes);
    // Each slash becomes the three characters %2F, so the kept part before '~' must be a multiple
    // of three long.
    EXPECT_EQ(fe.substr(0, fe.find('~')).size() % 3, 0u) << fe;
}

TEST(NotifyFolder, PrefersTheRuntimeFolder) {
    struct Case {
        const char* behaviour;
        std::optional<std::string> runtime;
        std::string folder;
    } cases[] = {
        {"runtime folder used", "/run/user/1000", "/run/user/1000/korvel/notify"},
        {"its trailing slash dropped", "/run/user/1000/", "/run/user/1000/korvel/notify"},
        {"unset falls back", std::nullopt, "/tmp/korvel-7/notify"},
        {"empty falls back", "", "/tmp/korvel-7/notify"},
        {"relative falls back", "run", "/tmp/korvel-7/notify"},
    };
    // XDG_RUNTIME_DIR is used only when it is set, non-empty and absolute, with a trailing slash
    // dropped, and korvel/notify is added to it. Otherwise the fallback argument gets notify. Each
    // case uses a fresh environment so settings do not carry over.
    for (const Case& c : cases) {
        MapEnvironment env;
        if (c.runtime) env.set("XDG_RUNTIME_DIR", *c.runtime);
        EXPECT_EQ(sys::notify_folder(env, "/tmp/korvel-7"), c.folder) << c.behaviour;
    }
}

TEST(FileNotify, ChecksSeePostsSinceTheLastCheck) {
    korvel_testing::TempFolder dir;
    FileNotify notify(dir.path() + "/korvel/notify");
    auto token = notify.register_check("phone.A");
    ASSERT_TRUE(token.ok()) << token.error().alt();
    auto other = notify.register_check("phone.B");
    ASSERT_TRUE(other.ok());

    auto check = [&](int32_t t) {
        auto r = notify.check(t);
        EXPECT_TRUE(r.ok());
        return r.ok() && *r;
    };
    // Registering counts as unseen, so each new token answers yes once.
    EXPECT_TRUE(check(*token)) << "the first check after registering answers yes";
    EXPECT_FALSE(check(*token));
    EXPECT_TRUE(check(*other));

    ASSERT_TRUE(notify.post("phone.A").ok());
    ASSERT_TRUE(notify.post("phone.A").ok());
    // Several posts between checks collapse into one yes. Another name's token is unaffected
    // because it watches its own file.
    EXPECT_TRUE(check(*token)) << "two posts, one answer";
    EXPECT_FALSE(check(*token));
    EXPECT_FALSE(check(*other)) << "another name's post is not seen";

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/korvel/notify").c_str(), &st), 0);
    // The folder is created owner-only (0700) and each name file is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.path() + "/korvel/notify/phone.A").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    notify.cancel(*token);
    // After cancel the token is unknown, so checking it is an error rather than a no.
    EXPECT_FALSE(notify.check(*token).ok());
}

TEST(FileNotify, PostsFromOtherProcessesAreSeenAndAllCount) {
    korvel_testing::TempFolder dir;
    std::string folder = dir.path() + "/notify";
    FileNotify notify(folder);
    auto token = notify.register_check("dev.korvel.mtp.release.SER");
    ASSERT_TRUE(token.ok());
    // This first check spends the yes every new token gives, so the later yes can only come from
    // the children's posts.
    ASSERT_TRUE(notify.check(*token).ok());

    constexpr int kChildren = 4, kPosts = 50;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        // Each child posts through its own FileNotify and leaves with _exit, which skips the test
        // framework's exit handlers. The exit code reports whether every post succeeded.
        pid_t pid = ::fork();
        if (pid == 0) {
            FileNotify mine(folder);
            for (int j = 0; j < kPosts; ++j)
                if (!mine.post("dev.korvel.mtp.release.SER").ok()) ::_exit(1);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto seen = notify.check(*token);
    ASSERT_TRUE(seen.ok());
    EXPECT_TRUE(*seen);
    // Four children each post 50 times at once. Only a counter incremented atomically across
    // processes ends at exactly 200.
    EXPECT_EQ(counter_in(folder + "/dev.korvel.mtp.release.SER"), uint64_t{kChildren * kPosts})
        << "concurrent posts must not lose increments";

    // And the other way round: a child that registered and checked sees a
    // post this process makes afterwards.
    int registered[2], posted[2];
    ASSERT_EQ(::pipe(registered), 0);
    ASSERT_EQ(::pipe(posted), 0);
    pid_t child = ::fork();
    // The child registers and checks first, spending its initial yes. The parent posts only after
    // the child signals, so a yes on the child's second check can only come from that post.
    if (child == 0) {
        FileNotify mine(folder);
        auto t = mine.register_check("phone.back");
        bool ok = t.ok() && mine.check(*t).ok();
        char c = ok ? 'y' : 'n';
        (void)!::write(registered[1], &c, 1);
        (void)!::read(posted[0], &c, 1);
        auto before = ok ? mine.check(*t) : Result<bool>(Error("unregistered"));
        ::_exit(before.ok() && *before ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(registered[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(notify.post("phone.back").ok());
    (void)!::write(posted[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {registered[0], registered[1], posted[0], posted[1]}) ::close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see the post";
}

TEST(FileNotify, RefusesAFolderThatIsNotPrivate) {
    korvel_testing::TempFolder dir;
    std::string open_folder = dir.path() + "/open";
    // chmod sets the mode explicitly whatever the umask left after mkdir.
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0755), 0);
    ::chmod(open_folder.c_str(), 0755);
    std::string link = dir.path() + "/link";
    std::string target = dir.path() + "/target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    struct Case {
        const char* behaviour;
        std::string folder;
    } cases[] = {
        {"group and others may read it", open_folder},
        {"it is a symbolic link", link},
    };
    // Both a group-readable folder and a symbolic link to a private folder are refused, for
    // posting and for registering alike. No file appears in the link's target.
    for (const Case& c : cases) {
        FileNotify notify(c.folder);
        EXPECT_FALSE(notify.post("x").ok()) << c.behaviour;
        EXPECT_FALSE(notify.register_check("x").ok()) << c.behaviour;
    }
    EXPECT_FALSE(fs::exists(target + "/x"));
    FileNotify fine(dir.path() + "/fine");
    // An empty name has no file to post to, so the post fails.
    EXPECT_FALSE(fine.post("").ok()) << "an empty name has no file";
}
