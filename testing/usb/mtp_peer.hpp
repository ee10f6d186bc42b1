// The MTP peer harness beside the repository (../shared/peers/mtp): Debian's
// umtprd serving a local folder, reached by any libusb program that loads the
// harness's libusb replacement. Programs pick the replacement up through
// LD_LIBRARY_PATH, which must be set before they start, so tests run the
// client in a child process with `client_env()` (testing/usb/peer_test.hpp
// makes a test of each such case).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.hpp"

namespace korvel_testing {

// The responder's serial, as the harness's run.sh configures it.
inline constexpr const char* kMtpPeerSerial = "01234567";

// The harness's folder, found from the source tree; it may be absent.
std::filesystem::path mtp_peer_dir();
bool mtp_peer_present();

// Builds the harness's two libraries into `lib` unless they are newer than
// its sources already. Tests running side by side may all ask at once: one
// builds, the others wait for it.
korvel_core::Status build_mtp_peer(const std::filesystem::path& lib);

// One umtprd, stopped by its process id when the object goes.
class MtpResponder {
  public:
    MtpResponder(std::filesystem::path lib, std::filesystem::path state)
        : lib_(std::move(lib)), state_(std::move(state)) {}
    ~MtpResponder();
    MtpResponder(const MtpResponder&) = delete;
    MtpResponder& operator=(const MtpResponder&) = delete;

    // Serves `folder` (its contents are the storage's root).
    korvel_core::Status start(const std::filesystem::path& folder);
    korvel_core::Status stop();

    std::filesystem::path socket() const { return state_ / "mtp.sock"; }
    // The USB product string the responder announces (the phone's name).
    std::string product() const;
    // LD_LIBRARY_PATH and MTP_PEER_SOCK for a client process.
    std::vector<std::pair<std::string, std::string>> client_env() const;

  private:
    std::filesystem::path lib_;
    std::filesystem::path state_;
    bool started_ = false;
};

// What became of a test run in a child process.
struct ChildRun {
    enum class Outcome { Passed, Failed, Skipped, NotRun };
    Outcome outcome = Outcome::NotRun;
    // The test's failures, or what else went wrong with the process.
    std::string detail;
};

// Runs this test executable again for the one test `test` ("Suite.Name"),
// with the responder's client variables and `env`, its output going to ours,
// and reads what became of the test from the child's own report: the
// harness's libusb must be loaded from the start, so the cases that talk to
// the responder run in that child. A child that passed its test and then
// exited badly (a leak found at exit, a crash) failed. A child still running
// after `seconds` is killed, so the responder is still stopped. Fails only
// when the child cannot be started.
korvel_core::Result<ChildRun> run_self_as_client(
    const MtpResponder& responder, const std::string& test,
    std::vector<std::pair<std::string, std::string>> env, int seconds = 300);

// The variables a client case finds its responder by: the folder it serves
// and its state folder (for cases that stop and restart it).
inline constexpr const char* kMtpPeerFolderVar = "KORVEL_MTP_PEER_FOLDER";
inline constexpr const char* kMtpPeerStateVar = "KORVEL_MTP_PEER_STATE";
// Whether this process is the child a client case runs in; there, the two
// folders (elsewhere: empty paths).
bool in_mtp_peer_child();
std::filesystem::path mtp_peer_folder();
std::filesystem::path mtp_peer_state();

// A client case as its test process runs it: the harness built into `lib`,
// a responder of its own serving a fresh empty folder, and `test` run in a
// child against it, with a temporary folder (TMPDIR) of its own. The
// responder is stopped and the folders removed whatever the child did.
korvel_core::Result<ChildRun> run_mtp_peer_case(const std::filesystem::path& lib,
                                                const std::string& test);

// For cases that play a phone going away: the process id of the responder
// running in `state`, and starting it again (on `folder`) after it was killed.
std::optional<pid_t> mtp_responder_pid(const std::filesystem::path& state);
korvel_core::Status restart_mtp_responder(const std::filesystem::path& lib,
                                          const std::filesystem::path& folder,
                                          const std::filesystem::path& state);

}  // namespace korvel_testing
