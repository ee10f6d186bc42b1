// What a person reads after a failed download or upload: the explorer's own
// jobs, run against the fake `adb` (its phone's process killed mid-copy) and
// against the simulated MTP phone reached as the explorer reaches it (through
// the shared-device client, here with no agent). The status line says what
// failed, on which file and why, in plain words; the whole chain for the error
// stream names the person's paths and the cause; neither names a temporary
// of ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "adb/backend.hpp"
#include "ipc/shared_mtp.hpp"
#include "mtp/backend.hpp"
#include "mtp/codes.hpp"
#include "src/files/operations.hpp"
#include "testing/adb/fake_phone.hpp"
#include "testing/explorer/recording_launcher.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/phone/phone_changes.hpp"
#include "testing/phone/sim_rig.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_core::BackendMsg;
using korvel_core::DeviceBackend;
using korvel_core::Entry;
using korvel_core::EntryKind;
using korvel_testing::FakePhone;
using korvel_testing::RecordingLauncher;
using korvel_testing::TempFolder;

constexpr const char* kAdbSerial = "SER1";
// One mebibyte, 1,048,576 bytes; the MTP file is ten of these, 10,485,760 bytes, and the upload
// fault below carries half of one, 524,288.
constexpr size_t kBig = 1 << 20;

// The name is whatever follows the last '/', so "/sdcard/Docs/ten.bin" gives "ten.bin"; with no
// '/' at all, rfind returns npos and npos + 1 wraps to 0, so the whole path becomes the name.
Entry phone_file(const std::string& path, uint64_t size) {
    return {path.substr(path.rfind('/') + 1), path, EntryKind::File, size, std::nullopt};
}

// One failure as the explorer meets it.
struct FailureCase {
    // Shown through SCOPED_TRACE so that a failed check says which case it came from.
    const char* name;
    // Runs the job against the phone; `local` is the user's folder.
    std::function<BackendMsg::Finished(const std::string& local)> job;
    std::vector<std::string> named;  // in the chain: the user's paths, what was going on
    std::string why;                 // in the chain: the reason
    std::string line;                // the status line
};

// Each case must fail. Its status line must match exactly, its detail must contain every named
// path and the reason, and neither text may leak a temporary's name or a progress meter.
void expect_told(const FailureCase& c, const std::string& local) {
    SCOPED_TRACE(c.name);
    BackendMsg::Finished done = c.job(local);
    // ASSERT_TRUE returns from this function on a success, so none of the text checks run against
    // a job that did not fail.
    ASSERT_TRUE(done.failed) << done.text;
    // The detail is streamed as the failure message so that a wrong status line also shows the
    // whole chain behind it.
    EXPECT_EQ(done.text, c.line) << done.detail;
    for (const auto& path : c.named)
        EXPECT_NE(done.detail.find(path), std::string::npos)
            << "no “" << path << "” in " << done.detail;
    EXPECT_NE(done.detail.find(c.why), std::string::npos) << done.detail;
    // The status line and the error chain go through the same three checks.
    for (const std::string& text : {done.text, done.detail}) {
        EXPECT_EQ(text.find(".korvel-"), std::string::npos) << "a temporary named: " << text;
        EXPECT_EQ(text.find("korvel-transfer-"), std::string::npos) << text;
        EXPECT_EQ(text.find("%]"), std::string::npos) << "a progress meter: " << text;
    }
    // Nothing of ours stays behind in the user's folder.
    for (const auto& name : korvel_testing::files_in(local))
        EXPECT_EQ(name.find("korvel"), std::string::npos) << name;
}

// Each test gets its own temporary folder, fake phone and recording launcher, built fresh by the
// constructor.
class FailureTexts : public ::testing::Test {
  protected:
    FailureTexts() {
        // The device list the fake `adb` prints, with SER1 attached as a ready device.
        adb_phone.set_devices("List of devices attached\nSER1 device product:p model:Pixel\n\n");
        // The phone file the unplug and open cases copy: kBig bytes of 'b'.
        adb_phone.write("/sdcard/big.bin", std::string(kBig, 'b'));
        korvel_testing::write_file(local / "up.bin", std::string(kBig, 'u'));
        // A plain file where the download cases expect a folder, so writing into it fails with
        // "Not a directory".
        korvel_testing::write_file(local / "a file", "in the way of a folder");
        // Likewise a plain file where open expects its cache folder.
        korvel_testing::write_file(local / "blocked", "where the cache folder should be");
    }

    // The phone's process under the current copy killed, as a cable pulled.
    BackendMsg::Finished unplugged(const std::function<BackendMsg::Finished()>& copy) {
        // Copies are held before the unplug, so the kill lands while the copy is under way and not
        // after it has finished.
        adb_phone.stall_copies();
        BackendMsg::Finished done;
        // `done` is written only on the copying thread and read only after join, so the join
        // orders that write before the return.
        std::thread copying([&] { done = copy(); });
        // The check requires unplug to report true.
        EXPECT_TRUE(adb_phone.unplug());
        copying.join();
        return done;
    }

    TempFolder local;
    FakePhone adb_phone;
    // Members are initialised in declaration order, and adb_phone is declared before this field,
    // so adb_phone.backend() is called on a constructed phone.
    std::shared_ptr<DeviceBackend> adb =
        std::make_shared<korvel_core::adb::AdbBackend>(adb_phone.backend());
    // Handed to the download and open jobs in place of a real launcher.
    RecordingLauncher launcher;
};

TEST_F(FailureTexts, AdbFailuresNameTheUsersFileAndTheReason) {
    const std::string dest = local / "big.bin";
    const FailureCase cases[] = {
        {"download, phone unplugged",
         [&](const std::string& folder) {
             return unplugged([&] {
                 return korvel::download_job(*adb, kAdbSerial, phone_file("/sdcard/big.bin", kBig),
                                             folder, launcher);
             });
         },
         {"/sdcard/big.bin", dest},
         korvel_core::adb::kToolGone,
         "Couldn't download big.bin: the phone was disconnected"},
        {"upload, phone unplugged",
         [&](const std::string& folder) {
             return unplugged([&] {
                 // The arguments are the local source, the name it gets and the phone folder it
                 // goes to.
                 return korvel::upload_job(*adb, kAdbSerial, folder + "/up.bin", "up.bin",
                                           "/sdcard");
             });
         },
         {local / "up.bin", "/sdcard/up.bin"},
         korvel_core::adb::kToolGone,
         "Couldn't upload up.bin: the phone was disconnected"},
        {"download of a file gone from the phone",
         [&](const std::string& folder) {
             // Nothing exists at this path on the fake phone, so the pull fails with the tool's
             // own "No such file or directory".
             return korvel::download_job(*adb, kAdbSerial, phone_file("/sdcard/none.bin", 1),
                                         folder, launcher);
         },
         {"/sdcard/none.bin", local / "none.bin"},
         "No such file or directory",
         "Couldn't download none.bin: no such file or directory"},
        {"download into a folder that is a file",
         [&](const std::string& folder) {
             // The destination "folder" is the plain file written in the constructor.
             return korvel::download_job(*adb, kAdbSerial, phone_file("/sdcard/big.bin", kBig),
                                         folder + "/a file", launcher);
         },
         {local / "a file"},
         "Not a directory",
         "Couldn't download big.bin: not a directory"},
        {"upload of a file that is not there",
         [&](const std::string& folder) {
             return korvel::upload_job(*adb, kAdbSerial, folder + "/gone.bin", "gone.bin",
                                       "/sdcard");
         },
         {local / "gone.bin"},
         "No such file or directory",
         "Couldn't upload gone.bin: no such file or directory"},
        {"open with the cache folder blocked",
         [&](const std::string& folder) {
             // Open copies into a cache folder first; pointing that folder at a plain file makes
             // the copy fail before anything is launched.
             return korvel::open_file_job(*adb, kAdbSerial, phone_file("/sdcard/big.bin", kBig),
                                          folder + "/blocked", launcher);
         },
         {local / "blocked"},
         "Not a directory",
         "Couldn't open big.bin: not a directory"},
    };
    // All cases share one local folder, and expect_told checks it for leftovers after each case.
    for (const FailureCase& c : cases) expect_told(c, local.path());
    EXPECT_FALSE(fs::exists(dest));
    // The unplugged upload must leave no partial up.bin on the phone.
    EXPECT_FALSE(adb_phone.exists("/sdcard/up.bin"));
}

// A fault on the next command `op`.
korvel_testing::Fault fault(korvel_testing::FaultKind kind, uint16_t op, uint64_t value = 0) {
    // With `value` left at 0 unless given; the upload case uses it to pass a byte count.
    korvel_testing::Fault f;
    f.kind = kind;
    f.op = op;
    f.value = value;
    return f;
}

TEST_F(FailureTexts, MtpFailuresNameTheUsersFileAndTheReason) {
    using korvel_testing::FaultKind;
    namespace op = korvel_core::mtp::op;
    korvel_testing::PhoneConfig config;
    // Change counters are kept by serial, process-wide: one of its own.
    config.serial = "SIMFAILURETEXTS";
    // Set to false for this rig.
    config.interrupt = false;
    korvel_testing::SimRig rig(config);
    korvel_testing::PhoneChanges changes(rig.phone);
    const std::string serial = config.serial;
    // The folder's handle is returned and used as the parent of the file below.
    uint32_t docs = rig.phone.store().add_folder(korvel_testing::ROOT_PARENT, "Docs");
    // The ten-mebibyte source file for both the MTP download cases and the download-after-unplug
    // case.
    rig.phone.store().add_pattern_file(docs, "ten.bin", 10 * kBig);
    // A folder of its own to hold the socket path of the shared-device client.
    TempFolder sockets;
    // The explorer's way in: the shared-device client on that socket, given a direct MTP backend
    // over the simulated platform.
    std::shared_ptr<DeviceBackend> mtp = std::make_shared<korvel_core::ipc::SharedMtp>(
        korvel_core::ipc::socket_path_in(sockets.path()),
        std::make_shared<korvel_core::mtp::MtpBackend>(rig.platform()));
    const FailureCase cases[] = {
        {"download, phone unplugged",
         [&](const std::string& folder) {
             // Unplug on the next GetPartialObject64, so the chain must name that operation
             // besides the phone path.
             rig.phone.inject(fault(FaultKind::Unplug, op::GetPartialObject64));
             return korvel::download_job(
                 *mtp, serial, phone_file("/sdcard/Docs/ten.bin", 10 * kBig), folder, launcher);
         },
         {"/sdcard/Docs/ten.bin", "GetPartialObject64"},
         "disconnected",
         "Couldn't download ten.bin: the phone was disconnected"},
        {"upload, phone unplugged",
         [&](const std::string& folder) {
             // Unplug during the data phase of SendObject, with kBig / 2 = 524,288 as the fault's
             // value.
             rig.phone.inject(fault(FaultKind::UnplugMidData, op::SendObject, kBig / 2));
             return korvel::upload_job(*mtp, serial, folder + "/up.bin", "up.bin", "/sdcard/Docs");
         },
         {"/sdcard/Docs/up.bin", "SendObject"},
         "disconnected",
         "Couldn't upload up.bin: the phone was disconnected"},
        {"upload of a file that is not there",
         [&](const std::string& folder) {
             // The local source does not exist, so the phone is never reached and the reason is
             // the local file system's.
             return korvel::upload_job(*mtp, serial, folder + "/gone.bin", "gone.bin",
                                       "/sdcard/Docs");
         },
         {local / "gone.bin"},
         "No such file or directory",
         "Couldn't upload gone.bin: no such file or directory"},
        {"download into a folder that is a file",
         [&](const std::string& folder) {
             return korvel::download_job(*mtp, serial,
                                         phone_file("/sdcard/Docs/ten.bin", 10 * kBig),
                                         folder + "/a file", launcher);
         },
         {local / "a file"},
         "Not a directory",
         "Couldn't download ten.bin: not a directory"},
        {"download of a file gone from the phone",
         [&](const std::string& folder) {
             // Unlike ADB, a missing MTP file gives "not found on the phone" on the status line,
             // while the chain says "no such".
             return korvel::download_job(*mtp, serial, phone_file("/sdcard/Docs/none.bin", 1),
                                         folder, launcher);
         },
         {"/sdcard/Docs/none.bin"},
         "no such",
         "Couldn't download none.bin: not found on the phone"},
        {"download from a missing folder named like a cause",
         [&](const std::string& folder) {
             // A missing folder named "disconnected" must still read as not found, so the status
             // line is not chosen from words that appear in the path.
             return korvel::download_job(
                 *mtp, serial, phone_file("/sdcard/Docs/disconnected/a.bin", 1), folder, launcher);
         },
         {"/sdcard/Docs/disconnected/a.bin"},
         "no such folder: disconnected",
         "Couldn't download a.bin: not found on the phone"},
        {"download once the phone has gone",
         [&](const std::string& folder) {
             // The phone is gone before the job starts, so the reason names the serial that could
             // not be found.
             rig.phone.unplug();
             return korvel::download_job(
                 *mtp, serial, phone_file("/sdcard/Docs/ten.bin", 10 * kBig), folder, launcher);
         },
         {"/sdcard/Docs/ten.bin"},
         "MTP device SIMFAILURETEXTS not found",
         "Couldn't download ten.bin: the phone was disconnected"},
    };
    // Cases share the rig; replug after each one puts the phone back for the next case, including
    // after the case that unplugs it outright.
    for (const FailureCase& c : cases) {
        expect_told(c, local.path());
        rig.phone.replug();
    }
    // None of the failed MTP downloads may leave ten.bin, whole or partial, in the user's folder.
    EXPECT_FALSE(fs::exists(local / "ten.bin"));
}

}  // namespace
