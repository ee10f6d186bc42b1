// The file-provider platform layer: the rules the extension's logic relies on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "finder/platform/container.hpp"
#include "finder/platform/content_type.hpp"
#include "finder/platform/dispatch.hpp"
#include "finder/platform/files.hpp"
#include "finder/platform/log.hpp"
#include "finder/platform/paths.hpp"
#include "finder/platform/progress.hpp"
#include "finder/platform/uuid.hpp"
#include "testing/lib/temp_folder.hpp"

namespace {

using korvel_core::MapEnvironment;
using korvel_testing::TempFolder;

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename());
    return names;
}

// Each row gives a path with its expected last component, parent and extension, covering the root,
// the empty path, doubled and trailing slashes, a leading dot and a trailing dot. Tracing
// "/a//b///": the trailing slashes are dropped, the last component is "b" and the parent is "/a".
// A leading dot (".bashrc") starts no extension, and only the text after the last dot counts
// ("archive.tar.gz" gives "gz").
TEST(Paths, FollowThePlatformRules) {
    struct Case {
        const char* path;
        const char* last;
        const char* parent;
        const char* extension;
    } cases[] = {
        {"/sdcard/DCIM/a.jpg", "a.jpg", "/sdcard/DCIM", "jpg"},
        {"/x", "x", "/", ""},
        {"/", "/", "/", ""},
        {"", "", "", ""},
        {"a.jpg", "a.jpg", "", "jpg"},
        {"/a//b///", "b", "/a", ""},
        {"//a", "a", "/", ""},
        {"/home/.bashrc", ".bashrc", "/home", ""},
        {"archive.tar.gz", "archive.tar.gz", "", "gz"},
        {"/a.b/c", "c", "/a.b", ""},
        {"/a/trailing.", "trailing.", "/a", ""},
        {"/a/b/", "b", "/a", ""},
    };
    // The path is streamed into each failure message so that a failing row names itself.
    for (const Case& c : cases) {
        EXPECT_EQ(fp::lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(fp::deletingLastPathComponent(c.path), c.parent) << c.path;
        EXPECT_EQ(fp::pathExtension(c.path), c.extension) << c.path;
    }
}

// isUuidText must accept every id that uuidText makes, and 100 calls must give 100 different ids.
TEST(Uuid, UpperCaseStandardTextAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = fp::uuidText();
        EXPECT_TRUE(fp::isUuidText(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_FALSE(fp::isUuidText("0123abcd-0000-0000-0000-000000000000"));  // lower case
    // The last group here has eleven digits rather than twelve, so the text is refused for its
    // length.
    EXPECT_FALSE(fp::isUuidText("0123ABCD-0000-0000-0000-00000000000"));
}

// Lookup ignores letter case ("JPG" finds public.jpeg), and an unknown or empty extension gives no
// type at all.
TEST(ContentTypes, ByExtensionWithDataAsFallback) {
    struct Case {
        const char* extension;
        std::optional<std::string> identifier;
    } cases[] = {
        {"jpg", "public.jpeg"},   {"JPG", "public.jpeg"},      {"gz", "org.gnu.gnu-zip-archive"},
        {"mp4", "public.mpeg-4"}, {"nosuchext", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // The second argument is a type the result must conform to: with folder() in its place,
        // even "jpg" finds nothing, as checked at the end.
        auto type = fp::contentTypeForExtension(c.extension, fp::ContentType::data());
        // Identifiers are compared rather than types, so a missing type and a missing expectation
        // meet as two nullopts.
        EXPECT_EQ(type ? std::optional(type->identifier()) : std::nullopt, c.identifier)
            << c.extension;
        if (type) {
            EXPECT_TRUE(type->conformsTo(fp::ContentType::data()));
        }
    }
    EXPECT_TRUE(fp::ContentType::folder().conformsTo(fp::ContentType::folder()));
    // Conformance holds for a type with itself but data does not conform to folder.
    EXPECT_FALSE(fp::ContentType::data().conformsTo(fp::ContentType::folder()));
    EXPECT_FALSE(fp::contentTypeForExtension("jpg", fp::ContentType::folder()));
}

// Each call to container rebuilds env from the given variables and asks EnvironmentAppGroup for
// the container of the current effective user. The temp folder lasts the whole test, so folders
// made by one call are still there for the next.
class Container : public ::testing::Test {
  protected:
    std::optional<std::string> container(std::map<std::string, std::string> vars) {
        env = MapEnvironment(std::move(vars));
        return fp::EnvironmentAppGroup(env, ::geteuid()).container();
    }
    TempFolder temp;
    MapEnvironment env;
};

// KORVEL_GROUP_CONTAINER wins over XDG_DATA_HOME, which wins over HOME. XDG_DATA_HOME gets
// "/dev.korvel" appended, HOME gets ".local/share/dev.korvel", and the override is used as given
// with its trailing slash dropped.
TEST_F(Container, FoundCreatedPrivateAndChecked) {
    std::string data = temp / "data";
    EXPECT_EQ(container({{"XDG_DATA_HOME", data}, {"HOME", temp / "home"}}), data + "/dev.korvel");
    EXPECT_EQ(container({{"HOME", temp / "home"}}), temp / "home/.local/share/dev.korvel");
    EXPECT_EQ(container({{"KORVEL_GROUP_CONTAINER", temp / "over/"}, {"XDG_DATA_HOME", data}}),
              temp / "over");
    // The override folder exists after the call and only its owner may read, write or enter it.
    struct stat st {};
    ASSERT_EQ(::lstat((temp / "over").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Places that are not ours alone, or no place at all.
    ::mkdir((temp / "open").c_str(), 0755);
    ::chmod((temp / "open").c_str(), 0755);
    ::symlink((temp / "over").c_str(), (temp / "link").c_str());
    // A plain file standing where a folder is expected.
    fp::writeAtomically(temp / "file", "x");
    // Every row must give no container. The symlink row points at the good 0700 folder and is
    // still refused. The relative override row also gives HOME, so a bad override is refused
    // rather than falling back to HOME.
    struct Case {
        const char* behaviour;
        std::map<std::string, std::string> vars;
    } refused[] = {
        {"a folder others may read", {{"KORVEL_GROUP_CONTAINER", temp / "open"}}},
        {"a symlink to a good folder", {{"KORVEL_GROUP_CONTAINER", temp / "link"}}},
        {"a file", {{"KORVEL_GROUP_CONTAINER", temp / "file"}}},
        {"a relative override", {{"KORVEL_GROUP_CONTAINER", "rel"}, {"HOME", temp / "home"}}},
        {"no variables at all", {}},
    };
    for (const Case& c : refused) EXPECT_EQ(container(c.vars), std::nullopt) << c.behaviour;
}

// A second write replaces the first whole. Writing into a missing folder, or to a path ending in a
// slash, returns false. Afterwards the folder holds only the target, so neither the good writes
// nor the failed ones leave a temporary file.
TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
    TempFolder temp;
    std::string target = temp / "ABCDEF01-0000-0000-0000-000000000000.json";
    ASSERT_TRUE(fp::writeAtomically(target, "old"));
    ASSERT_TRUE(fp::writeAtomically(target, "new"));
    EXPECT_EQ(fp::readFile(target), "new");
    EXPECT_FALSE(fp::writeAtomically(temp / "missing/x.json", "x"));
    EXPECT_FALSE(fp::writeAtomically(temp.path() + "/", "x"));
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{fp::lastPathComponent(target)})
        << "a temporary file was left behind";
}

// Eight threads each write a 4096-byte run of their own letter 50 times. The final file must be
// one writer's whole block: a shared temporary file could mix letters or change the length.
TEST(AtomicWrite, ConcurrentWritersNeverShareATemporaryFile) {
    TempFolder temp;
    std::string target = temp / "AAAAAAAA-0000-0000-0000-000000000000.json";
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            std::string mine(4096, static_cast<char>('a' + w));
            // An ASSERT inside the lambda returns from that lambda only, ending that writer's loop
            // while the failure is still recorded.
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(fp::writeAtomically(target, mine));
        });
    }
    for (auto& t : writers) t.join();
    std::string content = *fp::readFile(target);
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content, std::string(4096, content[0])) << "two writers mixed in one file";
}

// copyFile does not overwrite an existing target. A missing source or a folder as the source
// fails, and neither failure creates its target.
TEST(Files, CopyRefusesAnExistingTargetAndLeavesNothingOnFailure) {
    TempFolder temp;
    fp::writeAtomically(temp / "src", "bytes");
    EXPECT_TRUE(fp::copyFile(temp / "src", temp / "dst"));
    EXPECT_EQ(fp::readFile(temp / "dst"), "bytes");
    EXPECT_FALSE(fp::copyFile(temp / "src", temp / "dst"));
    EXPECT_FALSE(fp::copyFile(temp / "nothing", temp / "dst2"));
    EXPECT_FALSE(fp::copyFile(temp.path(), temp / "dst3"));  // a folder is no file to upload
    EXPECT_FALSE(fp::readFile(temp / "dst2"));
    EXPECT_FALSE(fp::readFile(temp / "dst3"));
}

TEST(Log, LinesArePlainText) {
    fp::LogCapture capture;
    // The text goes through as it is: the percent signs, %s and %n are not read as format
    // directives.
    capture.write("Korvel[ext]: 100% %s %n done");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Korvel[ext]: 100% %s %n done"});
}

TEST(Progress, CountsAndCancellationFromAnyThread) {
    // Three threads each add one unit, and the total must be exactly 3, so no addition is lost.
    // The cancel flag stays false until cancel is called.
    fp::Progress progress(3);
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { progress.addCompletedUnits(1); });
    for (auto& t : workers) t.join();
    EXPECT_EQ(progress.completedUnitCount(), 3);
    EXPECT_FALSE(progress.isCancelled());
    progress.cancel();
    EXPECT_TRUE(progress.isCancelled());
}

// Tasks that block each other until all have started: a fixed pool smaller
// than the batch would never finish.
TEST(TaskPool, NoTaskWaitsForAnotherToFinish) {
    // Each of the 12 tasks waits until all 12 have counted themselves, so the batch can end only
    // if all of them run at once and the pool grows to as many threads as there are waiting tasks.
    fp::TaskPool pool("test-pool");
    constexpr int kTasks = 12;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    for (int i = 0; i < kTasks; ++i) {
        pool.async([&] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            // wait releases m while it blocks, so the other tasks can take it and count
            // themselves.
            cv.wait(lock, [&] { return started == kTasks; });
        });
    }
    // waitIdle returns only after every task has finished, so started can be read without the
    // lock.
    pool.waitIdle();
    EXPECT_EQ(started, kTasks);
    // Idle threads are used again.
    size_t threads = pool.threadCount();
    pool.async([] {});
    pool.waitIdle();
    // One more task must not add a thread: a thread that has gone idle runs it.
    EXPECT_EQ(pool.threadCount(), threads);
}

TEST(Timer, FiresRepeatedlyNeverOverlapsAndCancelsFromItsHandler) {
    using namespace std::chrono_literals;
    fp::ThreadTimerFactory timers;
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::atomic<int> inside{0};
    bool overlapped = false;
    std::unique_ptr<fp::Timer> timer;
    {
        std::lock_guard lock(m);  // the handler waits until `timer` is set
        timer = timers.schedule(1ms, 1ms, 0ms, [&] {
            // fetch_add returns the count before the add, so a non-zero value means another run of
            // the handler is still inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(2ms);  // longer than the interval
            std::lock_guard counting(m);
            // Cancelling from inside the handler must stop further runs without hanging, so calls
            // ends at exactly 3.
            if (++calls == 3) timer->cancel();
            inside.fetch_sub(1);
            cv.notify_all();
        });
    }
    {
        std::unique_lock lock(m);
        // The predicate copes with spurious wake-ups and with calls having reached 3 before the
        // wait began.
        cv.wait(lock, [&] { return calls >= 3; });
    }
    // Destroying the timer ends it before calls and overlapped are read.
    timer.reset();
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(overlapped);
}

// After the first call the timer is cancelled and the count is noted. Five interval lengths later
// the count must be unchanged, so no run happens once cancel has returned.
TEST(Timer, NothingRunsAfterCancelReturns) {
    using namespace std::chrono_literals;
    fp::ThreadTimerFactory timers;
    std::atomic<int> calls{0};
    auto timer = timers.schedule(0ms, 1ms, 0ms, [&] { calls++; });
    while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    timer->cancel();
    int after = calls.load();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls.load(), after);

    // Its first run lies an hour away, so this test finishes only if destroying the timer does not
    // wait for that run.
    auto late = timers.schedule(3600s, 3600s, 1s, [&] { calls++; });
    late.reset();  // a timer that never fired ends at once
}

}  // namespace
