// The emulated Android phone beside the repository (../shared/peers/adb),
// reached by Debian's real `adb` client: a device on a loopback port that
// runs Android's own userland (mksh, toybox; busybox for `dd`) over a local
// folder it sees as /sdcard.
//
// Each `PeerPhone` starts its own phone on a free port and its own adb server
// on another (ANDROID_ADB_SERVER_PORT, with HOME and TMPDIR of its own for
// the server's key and log), so phones of tests running side by side never
// meet, and a developer's own adb server is never touched. It stops both by
// their ids when it goes. The phone needs root (a mount namespace).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adb/backend.hpp"
#include "lib/error.hpp"
#include "testing/adb/fake_phone.hpp"
#include "testing/lib/temp_folder.hpp"

namespace korvel_testing {

std::filesystem::path adb_peer_dir();
// Why the emulated phone cannot run on this machine (its folder is absent,
// or we are not root), or none when it can. The tools it needs (adb,
// toybox, mksh, busybox) are not asked about here: without them `start`
// fails and says which is missing.
std::optional<std::string> adb_peer_unavailable();

// The features of an Android 10 phone without shell protocol v2: a phone
// before Android 7, whose shell cannot end standard input and reports no
// exit status.
inline constexpr const char* kLegacyFeatures =
    "cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,abb,fixed_push_symlink_timestamp,abb_exec";

class PeerPhone {
  public:
    enum class Shell { V2, Legacy };
    explicit PeerPhone(Shell shell = Shell::V2);
    ~PeerPhone();
    PeerPhone(const PeerPhone&) = delete;
    PeerPhone& operator=(const PeerPhone&) = delete;

    // Starts the phone and its adb server and connects them.
    korvel_core::Status start();

    const std::string& serial() const { return serial_; }
    // Where a path below /sdcard lies on this machine.
    std::string host(const std::string& phone_path) const;
    // The folder the phone sees as /sdcard.
    std::string sdcard() const { return temp_ / "sdcard"; }
    // A folder on this machine for the local side of copies.
    std::string local(const std::string& rel) const;

    // Starts every adb with this phone's server port, home and temporary
    // folder.
    EnvRunner& runner() { return runner_; }
    // A backend on the real tool, found on the search path.
    korvel_core::adb::AdbBackend backend() { return korvel_core::adb::AdbBackend("adb", runner_); }
    // The phone gone, at once and for good: its daemon stopped (so nothing
    // more goes over), then killed by its process id. The phone's own
    // commands go on to their end, as on a phone whose cable was pulled;
    // this returns once they have all ended (at most 60 s), so what they
    // left is what the test sees.
    korvel_core::Status kill();
    // Stops the phone and the server (also done on destruction).
    void stop();

  private:
    korvel_core::Result<korvel_core::ProcessOutput> script(const std::string& name,
                                                           const std::vector<std::string>& args);

    Shell shell_;
    TempFolder temp_;
    EnvRunner runner_;
    int port_ = 0;
    std::string serial_;
    pid_t pid_ = -1;
    bool started_ = false;
};

}  // namespace korvel_testing
