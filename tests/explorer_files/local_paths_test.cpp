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
        if (c.home) env.set("HOME", *c.home);
        EXPECT_EQ(dirs_downloads(env), c.downloads) << c.name;
        EXPECT_EQ(cache_dir(env, "/run/korvel-7"), c.cache) << c.name;
    }
}

TEST(CacheFile, LiesAtThePhonePathBelowTheCacheOrIsRefused) {
    struct Case {
        const char* name;
        std::string phone_path;
        std::optional<std::string> file;  // none: refused
    } cases[] = {
        {"a file in a folder", "/sdcard/a/b.txt", "/c/sdcard/a/b.txt"},
        {"every leading slash dropped", "///sdcard/x", "/c/sdcard/x"},
        {"a path without a slash", "a.txt", "/c/a.txt"},
        {"dots inside names are names", "/sdcard/..hidden/a..b", "/c/sdcard/..hidden/a..b"},
        {"dot-dot in the middle", "/sdcard/../../etc/passwd", std::nullopt},
        {"dot-dot at the end", "/sdcard/..", std::nullopt},
        {"dot-dot alone", "..", std::nullopt},
        {"dot-dot first without a slash", "../x", std::nullopt},
        {"the root names no file", "/", std::nullopt},
        {"nothing names no file", "", std::nullopt},
        {"a NUL byte", std::string("/sdcard/a\0b", 11), std::nullopt},
    };
    for (const auto& c : cases) {
        auto file = cache_file("/c", c.phone_path);
        if (c.file) {
            ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message();
            EXPECT_EQ(*file, *c.file) << c.name;
        } else {
            EXPECT_FALSE(file.ok()) << c.name;
        }
    }
}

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
        auto dest = download_destination("/home/u/Downloads", c.entry_name);
        EXPECT_EQ(dest.ok(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(*dest, "/home/u/Downloads/" + c.entry_name) << c.name;
        }
    }
}

TEST(CachedCopy, IsReusedOnlyAsARegularFileOfTheEntrysNonZeroSize) {
    TempFolder tmp;
    write_file(tmp / "five", "12345");
    write_file(tmp / "empty", "");
    fs::create_directory(tmp / "folder");
    ::symlink((tmp / "five").c_str(), (tmp / "link").c_str());
    // A folder has a size of its own (4096 on most file systems).
    struct stat st {};
    ::stat((tmp / "folder").c_str(), &st);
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
    for (const auto& c : cases) EXPECT_EQ(cached_copy_reusable(c.file, c.size), c.reused) << c.name;
}

}  // namespace
