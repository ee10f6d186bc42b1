// The extension end to end on real threads and the real clock: the scripted
// host drives it, the fake host agent answers on its own thread from a real
// phone backend, and every change is checked in the folder that stands for
// the phone. The ADB backend runs the fake `adb` over a folder; the MTP
// backend talks to Debian's umtprd through the peer harness, which needs its
// libusb on LD_LIBRARY_PATH from the start, so that case runs in a child
// process of this executable (see testing/usb/mtp_peer_test.hpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "adb/backend.hpp"
#include "finder/extension/items.hpp"
#include "finder/platform/files.hpp"
#include "lib/env.hpp"
#include "mtp/backend.hpp"
#include "platform/libusb/libusb.hpp"
#include "testing/adb/fake_phone.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/provider/live_rig.hpp"
#include "testing/provider/provider_rig.hpp"
#include "testing/usb/mtp_peer.hpp"
#include "testing/usb/mtp_peer_test.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_testing::HostItem;
using korvel_testing::LiveRig;
using korvel_testing::ScriptedHost;

fp::ItemIdentifier id(const std::string& path) {
    return fp::ItemIdentifier(path);
}

std::set<std::string> idsOf(const std::vector<fp::ItemRef>& items) {
    std::set<std::string> out;
    for (const auto& i : items) out.insert(i->itemIdentifier().text);
    return out;
}

// Where a phone path lies on this machine.
using PhoneFolder = std::function<fs::path(const std::string& phonePath)>;

// Answers the extension's working-set signals until `seen` holds, for at
// most 30 s (the poll timer ticks every 3 s).
bool syncUntil(ScriptedHost& host, const std::function<bool(const ScriptedHost::Changes&)>& seen) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const ScriptedHost::Changes& c : host.answerSignals())
            if (seen(c)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The whole tour: browse, fetch, create, upload, rename, delete, then see
// changes made on the phone's side.
void tour(LiveRig& rig, const PhoneFolder& phone) {
    ASSERT_TRUE(korvel_testing::write_file(phone("/sdcard/top.txt"), "top"));
    fs::create_directories(phone("/sdcard/Docs"));
    ASSERT_TRUE(
        korvel_testing::write_file(phone("/sdcard/Docs/hello.txt"), "hello from the phone"));

    auto root = rig.host.list(fp::kRootContainer);
    ASSERT_FALSE(root.error) << root.error->code;
    EXPECT_TRUE(idsOf(root.items).count("/sdcard/Docs"));
    EXPECT_TRUE(idsOf(root.items).count("/sdcard/top.txt"));
    auto docs = rig.host.list(id("/sdcard/Docs"));
    ASSERT_FALSE(docs.error);
    EXPECT_EQ(idsOf(docs.items), std::set<std::string>{"/sdcard/Docs/hello.txt"});

    auto fetched = rig.host.fetchContents(id("/sdcard/Docs/hello.txt"));
    ASSERT_TRUE(fetched.url) << (fetched.error ? fetched.error->code : 0);
    EXPECT_EQ(fp::readFile(*fetched.url), "hello from the phone");

    auto folder = rig.host.create(HostItem::folder(fp::kRootContainer, "New"));
    rig.host.settle();
    ASSERT_TRUE(folder->item) << (folder->error ? folder->error->code : 0);
    EXPECT_TRUE(fs::is_directory(phone("/sdcard/New")));

    std::string local = rig.temp / "up.txt";
    ASSERT_TRUE(korvel_testing::write_file(local, "uploaded by the host"));
    auto file = rig.host.create(HostItem::file(id("/sdcard/New"), "up.txt"), local);
    rig.host.settle();
    ASSERT_TRUE(file->item) << (file->error ? file->error->code : 0);
    EXPECT_EQ(korvel_testing::read_file(phone("/sdcard/New/up.txt")), "uploaded by the host");

    auto renamed = HostItem::file(id("/sdcard/New"), "renamed.txt");
    renamed->id = id("/sdcard/New/up.txt");
    auto rename = rig.host.modify(renamed, fp::fieldFilename);
    rig.host.settle();
    ASSERT_TRUE(rename->item) << (rename->error ? rename->error->code : 0);
    EXPECT_FALSE(fs::exists(phone("/sdcard/New/up.txt")));
    EXPECT_EQ(korvel_testing::read_file(phone("/sdcard/New/renamed.txt")), "uploaded by the host");

    auto removed = rig.host.remove(id("/sdcard/New/renamed.txt"));
    rig.host.settle();
    EXPECT_FALSE(removed->error) << removed->error->code;
    EXPECT_FALSE(fs::exists(phone("/sdcard/New/renamed.txt")));

    // The phone changes on its own; the agent bumps its event token.
    ASSERT_TRUE(korvel_testing::write_file(phone("/sdcard/Docs/added.txt"), "new"));
    rig.agent.setPhoneEvents(rig.serial, "1");
    EXPECT_TRUE(syncUntil(rig.host, [](const ScriptedHost::Changes& c) {
        return idsOf(c.updated).count("/sdcard/Docs/added.txt") > 0;
    })) << "the added file never reached the host";

    fs::remove(phone("/sdcard/Docs/added.txt"));
    rig.agent.setPhoneEvents(rig.serial, "2");
    EXPECT_TRUE(syncUntil(rig.host, [](const ScriptedHost::Changes& c) {
        for (const fp::ItemIdentifier& gone : c.deleted)
            if (gone.text == "/sdcard/Docs/added.txt") return true;
        return false;
    })) << "the removed file never reached the host as a deletion";
    EXPECT_TRUE(rig.agent.violations().empty());
}

TEST(FinderLive, TheHostWorksAnAdbPhoneThroughTheAgent) {
    korvel_testing::FakePhone phone;
    auto backend = std::make_shared<korvel_core::adb::AdbBackend>(korvel_testing::fake_adb_path(),
                                                                  phone.runner());
    LiveRig rig(backend, korvel_testing::freshSerial());
    tour(rig, [&](const std::string& p) { return fs::path(phone.host(p)); });
}

}  // namespace

MTP_PEER_TEST(FinderLive, TheHostWorksAnMtpPhoneThroughTheAgent) {
    const fs::path served = korvel_testing::mtp_peer_folder();
    korvel_testing::TempFolder state;
    korvel_core::sys::FileNotify notify(state.path() + "/notify");
    korvel_core::MapEnvironment env;
    korvel_core::mtp::Platform platform =
        korvel_core::mtp::Platform::local(korvel_core::usb::libusb_host());
    platform.notify = &notify;
    platform.env = &env;
    auto backend = std::make_shared<korvel_core::mtp::MtpBackend>(platform);
    LiveRig rig(backend, korvel_testing::kMtpPeerSerial);
    // The responder serves the phone's first storage; "/sdcard" names it.
    tour(rig,
         [&](const std::string& p) { return served / fs::path(p).lexically_relative("/sdcard"); });
}
