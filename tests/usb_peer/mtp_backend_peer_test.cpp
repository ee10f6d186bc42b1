// The MTP backend against the real responder, through the libusb host: every
// kind of change, each checked against the folder the responder serves (a
// client case: see testing/usb/mtp_peer_test.hpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "mtp/backend.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/usb/mtp_peer_test.hpp"
#include "tests/usb_peer/peer_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::mtp;
using korvel_testing::read_file;
using korvel_testing::write_file;

// Both transfers move this many bytes, so the expected entries for big.bin and up.bin read
// "=200000000" and the printed rates are per 200 MB.
constexpr size_t kBig = 200'000'000;

// Fills the bytes from a 64-bit linear congruential generator, seeded by `seed`. Each step yields
// eight bytes, lowest first. The same seed always gives the same bytes, so pulled and pushed
// copies can be compared, and the first n bytes equal pattern(n, seed).
std::string pattern(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < size; i += 8) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The `i + j < size` bound cuts the last group short when size is not a multiple of 8. For
        // example, size 5 takes only the five low bytes of the first value.
        for (size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = static_cast<char>(x >> (8 * j));
    }
    return out;
}

// The tree below `folder` as "path/" for folders and "path=size" for files.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    // The result is a set, so it can be compared whatever order the directory walk returns.
    // Folders carry no size, so only file lengths are checked.
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        std::string rel = fs::relative(e.path(), folder).string();
        out.insert(e.is_directory() ? rel + "/" : rel + "=" + std::to_string(e.file_size()));
    }
    return out;
}

// Converts to decimal megabytes per second. For example, 200,000,000 bytes in 2 s gives 200 / 2 =
// 100.
double megabytes_per_second(size_t bytes, std::chrono::steady_clock::duration took) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

}  // namespace

MTP_PEER_TEST(PeerClient, MtpBackendChangesTheServedFolderExactly) {
    // Everything is written under this served subfolder and removed at the end, so the tree checks
    // see only what the test made.
    fs::path root = korvel_testing::mtp_peer_folder() / "Backend";
    fs::create_directories(root / "Dest");
    ASSERT_TRUE(write_file((root / "big.bin").string(), pattern(kBig, 1)));
    ASSERT_TRUE(write_file((root / "a.txt").string(), "old"));

    korvel_testing::TempFolder local;
    ASSERT_TRUE(write_file(local / "up.bin", pattern(kBig, 2)));
    ASSERT_TRUE(write_file(local / "new-a.txt", "the new a"));

    korvel_testing::peer::PeerBackend peer;
    MtpBackend& backend = *peer.backend;
    const std::string& serial = peer.serial;

    // The peer's own serial must appear among the listed devices.
    auto devices = backend.list_devices();
    ASSERT_TRUE(devices.ok()) << devices.error().alt();
    bool listed = false;
    for (const DeviceInfo& d : *devices) listed = listed || d.serial == serial;
    EXPECT_TRUE(listed);

    // Reports the throughput through `rate` and passes on the call's status unchanged.
    auto timed = [](const std::function<Status()>& f, double& rate, size_t bytes) {
        auto start = std::chrono::steady_clock::now();
        Status s = f();
        rate = megabytes_per_second(bytes, std::chrono::steady_clock::now() - start);
        return s;
    };
    double pull_rate = 0, push_rate = 0;
    // Mirrors the served tree as it was written above. Each step edits it, so it always holds what
    // the folder should contain next.
    std::set<std::string> expected{"Dest/", "a.txt=3", "big.bin=200000000"};

    Status pulled =
        timed([&] { return backend.pull(serial, "/sdcard/Backend/big.bin", local / "big.bin"); },
              pull_rate, kBig);
    ASSERT_TRUE(pulled.ok()) << pulled.error().alt();
    EXPECT_TRUE(korvel_testing::same_file(local / "big.bin", root / "big.bin"))
        << "pulled bytes differ";

    // The steps run in order, and each depends on the one before. The rename needs a.txt at its
    // replaced size of 9 bytes ("the new a"), the move needs b.txt, and the last deletion needs
    // up.bin from the first step.
    struct Step {
        const char* behaviour;
        std::function<Status()> change;
        std::function<void(std::set<std::string>&)> expect;
    } steps[] = {
        {"a 200 MB upload",
         [&] {
             Status s = timed(
                 [&] { return backend.push(serial, local / "up.bin", "/sdcard/Backend/up.bin"); },
                 push_rate, kBig);
             EXPECT_TRUE(korvel_testing::same_file(local / "up.bin", root / "up.bin"))
                 << "pushed bytes differ";
             return s;
         },
         [](auto& e) { e.insert("up.bin=200000000"); }},
        {"a replacement",
         [&] { return backend.push(serial, local / "new-a.txt", "/sdcard/Backend/a.txt"); },
         [](auto& e) {
             e.erase("a.txt=3");
             e.insert("a.txt=9");
         }},
        {"a new folder", [&] { return backend.mkdir(serial, "/sdcard/Backend/New"); },
         [](auto& e) { e.insert("New/"); }},
        {"a rename within the folder",
         [&] { return backend.rename(serial, "/sdcard/Backend/a.txt", "/sdcard/Backend/b.txt"); },
         [](auto& e) {
             e.erase("a.txt=9");
             e.insert("b.txt=9");
         }},
        {"a move to another folder",
         [&] {
             return backend.rename(serial, "/sdcard/Backend/b.txt", "/sdcard/Backend/Dest/b.txt");
         },
         [](auto& e) {
             e.erase("b.txt=9");
             e.insert("Dest/b.txt=9");
         }},
        {"a folder deleted",
         [&] { return backend.delete_entry(serial, "/sdcard/Backend/New", true); },
         [](auto& e) { e.erase("New/"); }},
        {"a file deleted",
         [&] { return backend.delete_entry(serial, "/sdcard/Backend/up.bin", false); },
         [](auto& e) { e.erase("up.bin=200000000"); }},
    };
    // The whole tree is compared after every change, so a step that also touched some other entry
    // fails here.
    for (const Step& s : steps) {
        Status done = s.change();
        EXPECT_TRUE(done.ok()) << s.behaviour << ": " << done.error().alt();
        s.expect(expected);
        EXPECT_EQ(tree(root), expected) << s.behaviour;
    }
    EXPECT_TRUE(read_file((root / "Dest/b.txt").string()) == "the new a");

    // The expected paths have no "/sdcard" prefix, and "BIG" and "dest" must match big.bin and
    // Dest. The test therefore holds find to case-insensitive name matching over the whole subtree
    // of `root`.
    struct Search {
        std::string root, query;
        std::set<std::string> paths;
    } searches[] = {
        {"/sdcard/Backend", "BIG", {"/Backend/big.bin"}},
        {"/sdcard", "dest", {"/Backend/Dest"}},
        {"/", "b.txt", {"/Backend/Dest/b.txt"}},
    };
    for (const Search& s : searches) {
        auto found = backend.find(serial, s.root, s.query);
        ASSERT_TRUE(found.ok()) << found.error().alt();
        std::set<std::string> paths;
        for (const Entry& e : *found) paths.insert(e.path);
        EXPECT_EQ(paths, s.paths) << s.root << " " << s.query;
    }

    // The first 1000 bytes of big.bin come from seed 1. Because pattern generates its bytes in
    // sequence, they equal pattern(1000, 1).
    Status head = backend.pull_head(serial, "/sdcard/Backend/big.bin", local / "head.bin", 1000);
    ASSERT_TRUE(head.ok()) << head.error().alt();
    EXPECT_TRUE(read_file(local / "head.bin") == pattern(1000, 1));

    // The rates are only printed; no speed is asserted.
    std::printf("[ peer     ] MtpBackend pull %.0f MB/s, push %.0f MB/s (200 MB each)\n", pull_rate,
                push_rate);
    fs::remove_all(root);
}
