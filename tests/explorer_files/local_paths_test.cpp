/*
 * Table-driven checks of the pure path helpers: where downloads and the cache go for a given HOME,
 * how a phone path maps to a file below the cache or is refused, which entry names make a download
 * destination, and when a cached copy may be reused. Each test walks its case table and tags every
 * failure with the case name. Only the last test touches the disk, through a temporary folder
 * holding a 5-byte file, an empty file, a folder and a symlink to the 5-byte file.
 */
#include "src/files/local_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel;
using korvel_core::MapEnvironment;
using korvel_testing::TempFolder;
using korvel_testing::write_file;
namespace fs = std::filesystem;

namespace {

// HOME with and without a trailing slash gives the same paths, so "/Users/x/" yields
// "/Users/x/Downloads" with no doubled slash. An unset HOME and an empty HOME differ for downloads
// ("." against "Downloads"), while both put the cache below the fallback base.
TEST(LocalPlaces, FollowHomeAndFallBackWithoutIt) {
    struct Case {
        const char* name;
        std::optional<std::string> home;
        std::string downloads;
        std::string cache;
    } cases[] = {
        {"home set", "/Users/x", "/Users/x/Downloads", "/Users/x/Library/Caches/Pelliot"},
        {"home with a trailing slash", "/Users/x/", "/Users/x/Downloads",
         "/Users/x/Library/Caches/Pelliot"},
        {"home unset", std::nullopt, ".", "/run/korvel-7/Pelliot"},
        {"home empty", "", "Downloads", "/run/korvel-7/Pelliot"},
    };
    for (const auto& c : cases) {
        MapEnvironment env;
        // A nullopt home leaves HOME out of the environment entirely, which is the case kept apart
        // from the empty-string one.
        if (c.home) env.set("HOME", *c.home);
        EXPECT_EQ(dirs_downloads(env), c.downloads) << c.name;
        // The second argument is the fallback base, used only when HOME is unset or empty; with a
        // home, the cache lies under its Library/Caches/Pelliot.
        EXPECT_EQ(cache_dir(env, "/run/korvel-7"), c.cache) << c.name;
    }
}

// Leading slashes are dropped and the rest is joined below "/c". Per the table, any ".."
// component, a NUL byte or a path ending on a folder (a trailing slash or ".") is refused as
// leaving the folder, while an empty or all-slash path names no file. Dots inside names and a "."
// in the middle are kept.
TEST(CacheFile, LiesAtThePhonePathBelowTheCacheOrIsRefused) {
    // Refusals are matched by substring, so the error may carry more text around these phrases.
    constexpr const char* kLeaves = "its path leaves the folder it belongs in";
    constexpr const char* kNoFile = "it names no file";
    struct Case {
        const char* name;
        std::string phone_path;
        std::string file;               // when accepted
        // nullptr marks a case that must be accepted with `file` as its result.
        const char* refusal = nullptr;  // when refused: what the error says
    } cases[] = {
        {"a file in a folder", "/sdcard/a/b.txt", "/c/sdcard/a/b.txt"},
        {"every leading slash dropped", "///sdcard/x", "/c/sdcard/x"},
        {"a path without a slash", "a.txt", "/c/a.txt"},
        {"dots inside names are names", "/sdcard/..hidden/a..b", "/c/sdcard/..hidden/a..b"},
        {"a name of three dots", "/sdcard/...", "/c/sdcard/..."},
        {"a dot folder in the middle stays below", "/sdcard/./a", "/c/sdcard/./a"},
        {"dot-dot in the middle", "/sdcard/../../etc/passwd", "", kLeaves},
        {"dot-dot at the end", "/sdcard/..", "", kLeaves},
        {"dot-dot alone", "..", "", kLeaves},
        {"dot-dot first without a slash", "../x", "", kLeaves},
        {"a NUL byte", std::string("/sdcard/a\0b", 11), "", kLeaves},
        {"ending in slash-dot names the folder", "/sdcard/.", "", kLeaves},
        {"ending in a slash names the folder", "/sdcard/", "", kLeaves},
        {"ending in several slashes", "/sdcard/DCIM//", "", kLeaves},
        {"dot alone names the cache itself", ".", "", kLeaves},
        {"slash-dot names the cache itself", "/.", "", kLeaves},
        {"dot-slash", "./", "", kLeaves},
        {"the root names no file", "/", "", kNoFile},
        {"several slashes name no file", "///", "", kNoFile},
        {"nothing names no file", "", "", kNoFile},
    };
    for (const auto& c : cases) {
        // Example: "///sdcard/x" loses all three leading slashes and becomes "/c/sdcard/x".
        auto file = cache_file("/c", c.phone_path);
        if (!c.refusal) {
            // The streamed error is evaluated only when the assertion fails, so error() is read
            // only on a refused result; ASSERT ends the test at the first wrong case.
            ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message();
            EXPECT_EQ(*file, c.file) << c.name;
        } else {
            // Likewise, *file is printed only when a refused case was wrongly accepted.
            ASSERT_FALSE(file.ok()) << c.name << ": " << *file;
            EXPECT_NE(file.error().message().find(c.refusal), std::string::npos)
                << c.name << ": " << file.error().message();
        }
    }
}

// Accepted names are joined to the folder with one slash, unchanged. Leading dots, blanks and a
// leading dash stay, while empty, ".", "..", any slash or a NUL byte are refused.
TEST(DownloadDestination, TakesOnlyAPlainNameInsideTheFolder) {
    struct Case {
        const char* name;
        std::string entry_name;
        bool accepted;
    } cases[] = {
        {"a file name", "a.jpg", true},
        {"a name starting with dots", "..a", true},
        {"a name with blanks", " x ", true},
        {"a name that looks like an option", "--help", true},
        {"empty", "", false},
        {"dot", ".", false},
        {"dot-dot", "..", false},
        {"a slash inside", "a/b", false},
        {"a slash alone", "/", false},
        {"a NUL byte", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        // The folder has no trailing slash; "a.jpg" must come back as "/home/u/Downloads/a.jpg".
        auto dest = download_destination("/home/u/Downloads", c.entry_name);
        EXPECT_EQ(dest.ok(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(*dest, "/home/u/Downloads/" + c.entry_name) << c.name;
        }
    }
}

// Reuse needs a regular file, not followed through a symlink, whose size equals the entry's
// nonzero size. An empty entry is never reused, whatever is cached.
TEST(CachedCopy, IsReusedOnlyAsARegularFileOfTheEntrysNonZeroSize) {
    TempFolder tmp;
    write_file(tmp / "five", "12345");
    write_file(tmp / "empty", "");
    fs::create_directory(tmp / "folder");
    ::symlink((tmp / "five").c_str(), (tmp / "link").c_str());
    // A folder has a size of its own (4096 on most file systems).
    struct stat st {};
    ::stat((tmp / "folder").c_str(), &st);
    // The folder's real size is measured so that its case differs from a matching file only in
    // kind.
    uint64_t folder_size = static_cast<uint64_t>(st.st_size);

    struct Case {
        const char* name;
        std::string file;
        uint64_t size;
        bool reused;
    } cases[] = {
        {"equal size", tmp / "five", 5, true},
        {"the phone's copy changed size", tmp / "five", 6, false},
        {"an empty entry is always fetched again", tmp / "empty", 0, false},
        {"no cached copy", tmp / "missing", 5, false},
        {"a folder of equal size", tmp / "folder", folder_size, false},
        {"a link to a file of equal size", tmp / "link", 5, false},
    };
    // "link" points at the 5-byte "five" yet is not reused, so the check looks at the link itself
    // rather than its target.
    for (const auto& c : cases) EXPECT_EQ(cached_copy_reusable(c.file, c.size), c.reused) << c.name;
}

}  // namespace
