/*
 * Records launcher calls under one mutex, and the getters return copies, so a test gets a snapshot
 * while workers keep calling. open reads the file's bytes at the moment of the call. Once
 * fail_open is set, every later open returns that error and records nothing.
 */
#include "testing/explorer/recording_launcher.hpp"

#include "testing/lib/local_files.hpp"

namespace korvel_testing {

void RecordingLauncher::fail_open(korvel_core::Error error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
}

std::vector<LaunchedFile> RecordingLauncher::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::string> RecordingLauncher::revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

korvel_core::Status RecordingLauncher::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (open_error_) return *open_error_;
    opened_.push_back({path, read_file(path)});
    return {};
}

void RecordingLauncher::reveal(const std::string& path) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
}

}  // namespace korvel_testing
