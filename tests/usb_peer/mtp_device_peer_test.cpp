// MtpDevice against the real responder: opening the phone through the libusb
// host and listing served folders, which must come back exactly as they lie
// on disk (a client case: see testing/usb/mtp_peer_test.hpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/env.hpp"
#include "lib/model.hpp"
#include "mtp/codes.hpp"
#include "mtp/device.hpp"
#include "platform/libusb/libusb.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/usb/mtp_peer_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;
using namespace korvel_core::mtp;

constexpr const char* kResponderSerial = "01234567";
// A listing of this many objects goes through property lists.
constexpr int kManyFiles = 40;

void write_file(const fs::path& path, size_t size, time_t mtime) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The served folder as a listing of `phone_path` should show it, by name.
std::map<std::string, Entry> on_disk(const fs::path& folder, const std::string& phone_path) {
    std::map<std::string, Entry> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0) continue;
        std::string name = e.path().filename().string();
        bool dir = S_ISDIR(st.st_mode);
        out[name] = Entry{name, join_path(phone_path, name), dir ? EntryKind::Dir : EntryKind::File,
                          dir ? 0 : static_cast<uint64_t>(st.st_size), st.st_mtime};
    }
    return out;
}

}  // namespace

MTP_PEER_TEST(PeerClient, MtpDeviceListsServedFoldersExactly) {
    const fs::path root = korvel_testing::mtp_peer_folder();

    // Whole seconds in the past, distinct per file, so that a date off by
    // a second or a zone shows.
    const time_t base = 1686824400;  // 2023-06-15
    write_file(root / "Listing/Nested/Deeper/deep.txt", 3, base + 7);
    write_file(root / "Listing/Nested/inner.bin", 70000, base + 11);
    for (int i = 0; i < kManyFiles - 1; ++i)
        write_file(root / "Listing/Forty" / strf("f%02d.dat", i), static_cast<size_t>(i) * 37,
                   base + 100 + i);
    write_file(root / "Listing/Forty/h\xC3\xA9llo w\xC3\xB6rld.txt", 5, base + 200);

    korvel_testing::TempFolder folder;
    sys::FileNotify notify(folder.path() + "/notify");
    MapEnvironment env;
    env.set("KORVEL_MTP_DEBUG", "");
    Platform platform = Platform::local(korvel_core::usb::libusb_host());
    platform.notify = &notify;
    platform.env = &env;
    auto events = std::make_shared<DeviceEvents>();

    // Asserts inside leave only this block, so the capture always ends.
    auto open_and_list = [&] {
        auto dev = MtpDevice::connect(kResponderSerial, events, platform);
        ASSERT_TRUE(dev.ok()) << dev.error().alt();
        EXPECT_NE(dev->session().storage(), 0u);
        EXPECT_EQ(events->changes.load(), 1u);
        EXPECT_TRUE(events->live.load()) << "the responder has an interrupt endpoint";

        struct Case {
            std::string phone_path;
            fs::path disk;
        } cases[] = {
            {"/sdcard", root},
            {"/sdcard/Listing/Nested", root / "Listing/Nested"},
            {"/sdcard/Listing/Nested/Deeper", root / "Listing/Nested/Deeper"},
            {"/sdcard/Listing/Forty", root / "Listing/Forty"},
        };
        for (const Case& c : cases) {
            std::map<std::string, Entry> want = on_disk(c.disk, c.phone_path);
            auto listed = dev->objects().list_dir(c.phone_path);
            ASSERT_TRUE(listed.ok()) << c.phone_path << ": " << listed.error().alt();
            std::map<std::string, Entry> got;
            for (Entry e : *listed) {
                // A folder's size is whatever the phone says; only files are
                // held to the bytes on disk.
                if (e.is_dir()) e.size = 0;
                got[e.name] = e;
            }
            EXPECT_EQ(got, want) << c.phone_path;
        }
        EXPECT_EQ(on_disk(root / "Listing/Forty", "").size(), size_t{kManyFiles});

        // This responder answers a depth-1 property list with the folder's
        // own properties, so the 40-file listing above went through the four
        // property lists and then, finding no child in them, through
        // ObjectInfo. Its depth-0 lists are real: read through them, every
        // object must say what its ObjectInfo says.
        auto forty = dev->objects().resolve("/sdcard/Listing/Forty");
        ASSERT_TRUE(forty.ok()) << forty.error().alt();
        auto by_info = dev->objects().children(*forty);
        ASSERT_TRUE(by_info.ok()) << by_info.error().alt();
        ASSERT_EQ(by_info->size(), size_t{kManyFiles});
        for (const Child& c : *by_info) {
            auto names = dev->session().prop_list(c.handle, prop::ObjectFileName, 0);
            auto formats = dev->session().prop_list(c.handle, prop::ObjectFormat, 0);
            auto sizes = dev->session().prop_list(c.handle, prop::ObjectSize, 0);
            auto dates = dev->session().prop_list(c.handle, prop::DateModified, 0);
            ASSERT_TRUE(names && formats && sizes && dates) << c.name;
            EXPECT_EQ(Child::from_props(c.handle, *names, *formats, *sizes, *dates), c);
            EXPECT_EQ(dev->objects().object_size(c.handle), c.size) << c.name;
        }
    };
    testing::internal::CaptureStderr();
    open_and_list();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("GetObjectPropList("), std::string::npos)
        << "property lists were refused or unreadable:\n"
        << log;
}
