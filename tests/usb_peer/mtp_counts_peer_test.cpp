// What each file costs on the real responder once its folder is listed, in
// MTP commands sent, whatever the folder holds: the responder reports every
// change Korvel makes back as change events, and those must not cost a new
// listing (a client case: see testing/usb/mtp_peer_test.hpp).
//
// An event never tells whose change it was, so the session asks the
// responder about each object its events name (one GetObjectInfo) and keeps
// its caches where the answer agrees with them: its own new files, and the
// objects the responder announces for a name already gone (it learns of its
// own renames and deletions again through the file system, a moment later).
// An object the session's own read-back answered for after its events had
// arrived is not asked about again; whether an echo comes before that
// question is the responder's timing, so those questions are counted from
// the debug log rather than expected. Should an event still
// drop the caches, that operation may cost more; every other one costs
// exactly its due.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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

constexpr int kFiles = 20;
constexpr size_t kManyPhotos = 3000;

// The commands the backend's session has sent so far.
uint64_t commands_sent(MtpBackend& backend, const std::string& serial) {
    auto sent = backend.with_device(
        serial, [](MtpDevice& d) -> Result<uint64_t> { return d.session().commands_sent(); });
    EXPECT_TRUE(sent.ok()) << sent.error().alt();
    return sent.ok() ? *sent : 0;
}

// What the backend's debug log told of change events while `run` ran:
// whether it dropped its caches, and how many objects it asked about.
struct Told {
    bool dropped = false;
    uint64_t asked = 0;
};
Told told_while(const std::function<void()>& run) {
    testing::internal::CaptureStderr();
    run();
    const std::string log = testing::internal::GetCapturedStderr();
    Told told{log.find("dropping the caches") != std::string::npos, 0};
    for (size_t at = log.find("asked about object"); at != std::string::npos;
         at = log.find("asked about object", at + 1))
        ++told.asked;
    return told;
}

}  // namespace

MTP_PEER_TEST(PeerClient, EachFileCostsFewCommandsOnceItsFolderIsListed) {
    struct Case {
        const char* behaviour;
        size_t photos;  // already in the folder; none: the session makes it
        uint64_t upload, replacement, download, deletion;
    } cases[] = {
        // A deletion, and a replacement before it sets the old copy aside,
        // first asks the phone whether the handle still holds the name.
        {"a new folder", 0, 5, 9, 2, 2},
        {"a folder of 3,000", kManyPhotos, 5, 9, 2, 2},
    };
    korvel_testing::TempFolder local;
    ASSERT_TRUE(write_file(local / "up.jpg", std::string(100'000, 'u')));
    ASSERT_TRUE(write_file(local / "edit.jpg", std::string(100'000, 'e')));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const std::string folder = std::string("Folder") + std::to_string(c.photos);
        const fs::path served = korvel_testing::mtp_peer_folder() / folder;
        if (c.photos > 0) {
            fs::create_directories(served);
            for (size_t i = 0; i < c.photos; ++i)
                std::ofstream(served / ("IMG_" + std::to_string(i) + ".jpg")) << "photo";
        }
        korvel_testing::peer::PeerBackend peer;
        MtpBackend& backend = *peer.backend;
        const std::string& serial = peer.serial;
        const std::string remote = "/sdcard/" + folder;
        if (c.photos == 0) {
            ASSERT_TRUE(backend.mkdir(serial, remote).ok());
        }
        auto listed = backend.list_dir(serial, remote);
        ASSERT_TRUE(listed.ok()) << listed.error().alt();
        ASSERT_EQ(listed->size(), c.photos);

        peer.env.set("KORVEL_MTP_DEBUG", "");

        // Each file of kFiles costs `due` commands and one for each object
        // announced by the responder that the session asked about, unless
        // an event dropped the caches.
        uint64_t before = 0;
        bool carried = told_while([&] { before = commands_sent(backend, serial); }).dropped;
        auto per_file = [&](const char* phase, uint64_t due,
                            const std::function<Status(int)>& step) {
            int disturbed = 0;
            for (int i = 0; i < kFiles; ++i) {
                Status done;
                Told told = told_while([&] { done = step(i); });
                EXPECT_TRUE(done.ok()) << phase << " " << i << ": " << done.error().alt();
                uint64_t after = 0;
                // Events taken on the way: their questions are in `after`,
                // the listing a drop brings comes with the next file.
                Told reading = told_while([&] { after = commands_sent(backend, serial); });
                const bool dropped = told.dropped || carried;
                const uint64_t asked = told.asked + reading.asked;
                carried = reading.dropped;
                std::printf("%s, %s %d: %llu commands%s, %llu asked about\n", c.behaviour, phase, i,
                            static_cast<unsigned long long>(after - before),
                            dropped ? " (caches dropped)" : "",
                            static_cast<unsigned long long>(asked));
                if (dropped)
                    ++disturbed;
                else
                    EXPECT_EQ(after - before, due + asked) << phase << " " << i;
                before = after;
            }
            // The echo of the session's own changes never drops anything:
            // were it taken for someone else's change, every file would.
            EXPECT_LE(disturbed, kFiles / 4) << phase;
        };
        auto name = [&](int i) { return remote + "/new_" + std::to_string(i) + ".jpg"; };
        per_file("upload", c.upload,
                 [&](int i) { return backend.push(serial, local / "up.jpg", name(i)); });
        per_file("replacement", c.replacement,
                 [&](int i) { return backend.push(serial, local / "edit.jpg", name(i)); });
        per_file("download", c.download,
                 [&](int i) { return backend.pull(serial, name(i), local / "down.jpg"); });
        EXPECT_EQ(read_file(local / "down.jpg"), std::string(100'000, 'e'));
        per_file("delete", c.deletion,
                 [&](int i) { return backend.delete_entry(serial, name(i), false); });
        size_t left = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(served)) ++left;
        EXPECT_EQ(left, c.photos);
    }
}
