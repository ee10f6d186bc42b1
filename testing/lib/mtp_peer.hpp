// The real MTP responder of ../shared/peers/mtp (Debian's umtprd serving a
// folder, reached through the harness's libusb replacement), for tests.
//
// The replacement must be the libusb a process loads, so it has to be on
// LD_LIBRARY_PATH before that process starts: a test starts the responder,
// then runs its own executable again with the variables set (`runSelf`), and
// the cases that talk to the responder run in that child. The responder is
// stopped when the object goes, whatever the child did.
//
//     if (!mtpPeerPresent()) GTEST_SKIP();
//     MtpPeer peer(temp / "state");
//     ASSERT_TRUE(peer.start(folder).ok());
//     ASSERT_TRUE(peer.runSelf("--gtest_filter=PeerClient.*", {{"MY_FOLDER", folder}}).ok());
//
// Header-only: it needs the test's KORVEL_SOURCE_DIR and KORVEL_BINARY_DIR.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/env.hpp"
#include "lib/error.hpp"
#include "lib/process.hpp"

#if defined(KORVEL_SOURCE_DIR) && defined(KORVEL_BINARY_DIR)

namespace korvel_testing {

// The responder's serial as the harness's run.sh configures it.
inline constexpr const char* kMtpPeerSerial = "01234567";

inline std::filesystem::path mtpPeerDir() {
    return std::filesystem::path(KORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "mtp";
}

inline bool mtpPeerPresent() {
    return std::filesystem::exists(mtpPeerDir() / "run.sh");
}

class MtpPeer {
  public:
    // `state` is a fresh folder for the responder's own files.
    explicit MtpPeer(std::filesystem::path state)
        : lib_(std::filesystem::path(KORVEL_BINARY_DIR) / "mtp-peer"), state_(std::move(state)) {}
    ~MtpPeer() {
        // Nothing more to do when stopping fails: the state folder goes with
        // the test, and a responder left behind serves nobody.
        if (started_) (void)run("run.sh", {"stop", state_.string()});
    }
    MtpPeer(const MtpPeer&) = delete;
    MtpPeer& operator=(const MtpPeer&) = delete;

    // Builds the harness into the build tree when its sources are newer than
    // what was built, then starts umtprd serving `folder`.
    korvel_core::Status start(const std::string& folder) {
        if (!harnessIsCurrent()) {
            if (auto built = run("build.sh", {}); !built.ok()) return built;
        }
        started_ = true;
        return run("run.sh", {folder, state_.string()});
    }

    std::filesystem::path socket() const { return state_ / "mtp.sock"; }
    const std::filesystem::path& lib() const { return lib_; }

    // Runs this executable again with `argument`, the harness's variables and
    // `env`, its output going to ours; fails unless the child succeeded.
    // `timeout` bounds a hung child, so the responder is still stopped.
    korvel_core::Status runSelf(const std::string& argument,
                                std::vector<std::pair<std::string, std::string>> env,
                                int seconds = 300) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return korvel_core::Error("cannot find this executable");
        self[n] = '\0';
        korvel_core::ProcessOptions child;
        child.inherit_output = true;
        std::string libraryPath = lib_.string();
        if (auto inherited = korvel_core::Environment::process().get("LD_LIBRARY_PATH"))
            libraryPath += ":" + *inherited;
        child.env = std::move(env);
        child.env.emplace_back("LD_LIBRARY_PATH", libraryPath);
        child.env.emplace_back("MTP_PEER_SOCK", socket().string());
        std::fflush(stdout);
        auto ran = korvel_core::ProcessRunner::system().run(
            "timeout", {"--kill-after=10", std::to_string(seconds), self, argument}, child);
        if (!ran.ok()) return ran.error();
        if (!ran->success())
            return korvel_core::Error("the child cases failed (status " +
                                      std::to_string(ran->status) + ", signal " +
                                      std::to_string(ran->signal) + "); see their output above");
        return {};
    }

  private:
    bool harnessIsCurrent() const {
        namespace fs = std::filesystem;
        const fs::path built[] = {lib_ / "libusb-1.0.so.0", lib_ / "ffs_preload.so"};
        std::error_code ec;
        for (const fs::path& b : built)
            if (!fs::exists(b, ec)) return false;
        for (const auto& entry : fs::directory_iterator(mtpPeerDir() / "src", ec))
            for (const fs::path& b : built)
                if (fs::last_write_time(entry.path(), ec) > fs::last_write_time(b, ec))
                    return false;
        return true;
    }

    korvel_core::Status run(const char* script, const std::vector<std::string>& args) {
        korvel_core::ProcessOptions options;
        options.env = {{"MTP_PEER_LIB", lib_.string()}};
        auto ran = korvel_core::ProcessRunner::system().run((mtpPeerDir() / script).string(), args,
                                                            options);
        if (!ran.ok()) return ran.error();
        if (!ran->success())
            return korvel_core::Error(std::string(script) + ": " + ran->out + ran->err);
        return {};
    }

    std::filesystem::path lib_;
    std::filesystem::path state_;
    bool started_ = false;
};

}  // namespace korvel_testing

#endif
