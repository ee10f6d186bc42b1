// The real MTP responder of the peer harness (Debian's umtprd behind a
// libusb stand-in): where the harness lies, and starting and stopping the
// responder on a folder. Used by the parent test, which owns the responder,
// and by client cases that stop it mid-transfer, as a phone that goes away,
// and start it again.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "lib/process.hpp"

namespace korvel_testing::peer {

inline std::filesystem::path peer_dir() {
    return std::filesystem::path(KORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "mtp";
}

// Where the harness's two libraries are built.
inline std::filesystem::path peer_lib() {
    return std::filesystem::path(KORVEL_BINARY_DIR) / "mtp-peer";
}

inline korvel_core::ProcessOptions peer_options() {
    korvel_core::ProcessOptions o;
    o.env = {{"MTP_PEER_LIB", peer_lib().string()}};
    return o;
}

// Starts umtprd serving `folder`, with its socket, pid file and log in
// `state`.
inline testing::AssertionResult start_responder(const std::filesystem::path& folder,
                                                const std::filesystem::path& state) {
    auto run = korvel_core::ProcessRunner::system().run(
        (peer_dir() / "run.sh").string(), {folder.string(), state.string()}, peer_options());
    if (!run) return testing::AssertionFailure() << run.error().alt();
    if (!run->success()) return testing::AssertionFailure() << run->out << run->err;
    return testing::AssertionSuccess();
}

inline testing::AssertionResult stop_responder(const std::filesystem::path& state) {
    auto run = korvel_core::ProcessRunner::system().run((peer_dir() / "run.sh").string(),
                                                        {"stop", state.string()}, peer_options());
    if (!run || !run->success()) return testing::AssertionFailure() << "could not stop it";
    return testing::AssertionSuccess();
}

// Starts the responder again after it was stopped by its process id: the
// stop clears what the killed one left in `state`.
inline testing::AssertionResult restart_responder(const std::filesystem::path& folder,
                                                  const std::filesystem::path& state) {
    testing::AssertionResult stopped = stop_responder(state);
    if (!stopped) return stopped;
    return start_responder(folder, state);
}

// The process id of the responder running in `state`.
inline std::optional<pid_t> responder_pid(const std::filesystem::path& state) {
    std::ifstream in(state / "umtprd.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace korvel_testing::peer
