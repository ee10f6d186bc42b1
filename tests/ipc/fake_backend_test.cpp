/*
 * Runs one ordered script of file operations twice against a FakeBackend: once with an in-memory
 * phone and once with a phone mapped onto a temporary folder. Both runs must give the same text at
 * each step. The script's steps share one backend per run, so each step sees what the earlier ones
 * did. A second test drives the injection side of the fake: one-shot and lasting failures,
 * per-operation hooks, change counts and the recorded call texts.
 */
#include "testing/backend/fake_backend.hpp"

#include <gtest/gtest.h>

#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using namespace korvel_testing;

namespace {

// Gives "error" for a failed result. Otherwise each entry becomes "d:" or "f:", then its path and
// a space, so an empty listing gives an empty string.
std::string names(const Result<std::vector<Entry>>& r) {
    if (!r.ok()) return "error";
    std::string out;
    for (const auto& e : *r) out += std::string(e.is_dir() ? "d:" : "f:") + e.path + " ";
    return out;
}

// The explorer's tests run on either kind of phone, so both must agree.
TEST(FakeBackend, MemoryAndFolderPhonesBehaveAlike) {
    TempFolder root, work;
    // A five-byte local file that both push steps upload.
    write_file(work / "up", "12345");
    struct Step {
        const char* name;
        std::function<std::string(FakeBackend&)> run;
        const char* want;
    };
    // Order matters. Push puts u into DCIM, the rename then carries a.jpg and u into N/Pics, and
    // the delete of N removes both. The listing of /sdcard shows DCIM, which exists only because a
    // file was added under it.
    const Step steps[] = {
        {"added files and their parents",
         [](FakeBackend& b) { return names(b.list_dir("S1", "/sdcard")); },
         "d:/sdcard/DCIM f:/sdcard/b.txt "},
        {"push",
         [&](FakeBackend& b) {
             return std::to_string(b.push("S1", work / "up", "/sdcard/DCIM/u").ok());
         },
         "1"},
        {"push into a missing folder",
         [&](FakeBackend& b) { return std::to_string(b.push("S1", work / "up", "/nope/u").ok()); },
         "0"},
        {"mkdir twice",
         [](FakeBackend& b) {
             std::string first = std::to_string(b.mkdir("S1", "/sdcard/N").ok());
             // "10" means the first mkdir succeeds and the second one on the same path fails.
             return first + std::to_string(b.mkdir("S1", "/sdcard/N").ok());
         },
         "10"},
        {"rename a folder with its contents",
         [](FakeBackend& b) {
             std::string moved =
                 std::to_string(b.rename("S1", "/sdcard/DCIM", "/sdcard/N/Pics").ok());
             return moved + names(b.list_dir("S1", "/sdcard/N/Pics"));
         },
         "1f:/sdcard/N/Pics/a.jpg f:/sdcard/N/Pics/u "},
        {"rename onto an existing name",
         [](FakeBackend& b) {
             // /sdcard/N exists since the mkdir step, so renaming a file onto it fails.
             return std::to_string(b.rename("S1", "/sdcard/b.txt", "/sdcard/N").ok());
         },
         "0"},
        {"find is case-blind and walks down",
         [](FakeBackend& b) { return names(b.find("S1", "/", "A.JP")); },
         "f:/sdcard/N/Pics/a.jpg "},
        {"delete a folder and all below",
         [](FakeBackend& b) {
             std::string deleted = std::to_string(b.delete_entry("S1", "/sdcard/N", true).ok());
             return deleted + names(b.list_dir("S1", "/sdcard"));
         },
         "1f:/sdcard/b.txt "},
        {"a path may not climb out",
         [](FakeBackend& b) { return names(b.list_dir("S1", "/sdcard/../..")); }, "error"},
        {"pull_head",
         [&](FakeBackend& b) {
             (void)b.pull_head("S1", "/sdcard/b.txt", work / "h", 2);
             // The result of pull_head is discarded; only the written file is checked. Two bytes
             // of "bbbb" give "bb".
             return read_file(work / "h").value_or("<missing>");
         },
         "bb"},
    };
    // Each pass starts a fresh backend. Only the folder pass uses root, so its files exist for
    // that pass alone.
    for (bool folder : {false, true}) {
        FakeBackend b;
        if (folder)
            b.add_folder_phone("S1", "Pixel", root.path());
        else
            b.add_phone("S1", "Pixel");
        b.add_file("S1", "/sdcard/DCIM/a.jpg", "jpeg").add_file("S1", "/sdcard/b.txt", "bbbb");
        for (const auto& s : steps)
            EXPECT_EQ(s.run(b), s.want) << (folder ? "folder: " : "memory: ") << s.name;
    }
}

TEST(FakeBackend, InjectedFailuresHooksAndCounts) {
    FakeBackend b;
    b.add_phone("S1", "Pixel");
    // Starting the count at 0 makes the final count equal the number of changes made below.
    b.set_change_count("S1", 0);
    int hooked = 0;
    b.on_call(BackendOp::Mkdir, [&] { ++hooked; });
    // One-shot failures queue up and are used in order, so the third mkdir succeeds.
    b.fail_once(BackendOp::Mkdir, Error("first"));
    b.fail_once(BackendOp::Mkdir, Error("second"));
    EXPECT_EQ(b.mkdir("S1", "/a").error().alt(), "first");
    EXPECT_EQ(b.mkdir("S1", "/a").error().alt(), "second");
    EXPECT_TRUE(b.mkdir("S1", "/a").ok());
    // A lasting failure stays until clear_failures, so both listings fail and the next one
    // succeeds.
    b.fail(BackendOp::ListDir, Error("always"));
    EXPECT_FALSE(b.list_dir("S1", "/").ok());
    EXPECT_FALSE(b.list_dir("S1", "/").ok());
    b.clear_failures();
    EXPECT_TRUE(b.list_dir("S1", "/").ok());
    // The hook runs on every mkdir, including the two that failed, and never on a listing.
    EXPECT_EQ(hooked, 3);
    // Three mkdir calls give 3. The list_dir calls do not change the count.
    EXPECT_EQ(b.change_count("S1"), 3u) << "failed changes count too";
    EXPECT_EQ(b.change_count("S2"), std::nullopt);
    // Each call is recorded as a text of the operation, serial and arguments, in call order.
    EXPECT_EQ(b.calls_of(BackendOp::Mkdir).at(0).text(), "mkdir S1 /a");
}

}  // namespace
