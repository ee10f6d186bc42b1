// A Launcher that records what it was asked to open and reveal, for headless
// tests. Called from worker threads, so every member is locked.
//
//     auto launcher = std::make_shared<RecordingLauncher>();
//     launcher->fail_open(Error("xdg-open: No such file or directory"));
//     ... launcher->opened()[0].contents  // the file's bytes when it was opened
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "src/platform/launcher.hpp"

namespace korvel_testing {

struct LaunchedFile {
    std::string path;
    std::optional<std::string> contents;  // read at the call; none when unreadable
};

class RecordingLauncher final : public korvel::Launcher {
  public:
    // Every later open fails with `error`, as when the opener cannot start.
    void fail_open(korvel_core::Error error);

    std::vector<LaunchedFile> opened() const;
    std::vector<std::string> revealed() const;

    korvel_core::Status open(const std::string& path) override;
    void reveal(const std::string& path) override;

  private:
    mutable std::mutex mutex_;
    std::optional<korvel_core::Error> open_error_;
    std::vector<LaunchedFile> opened_;
    std::vector<std::string> revealed_;
};

}  // namespace korvel_testing
