/*
 * Logs each holder query and each post before answering from the script or from the file
 * notifications.
 */
#include "testing/phone/system_fakes.hpp"

namespace korvel_testing {

std::vector<std::string> ScriptedHolderProbe::holders(const std::string& serial, uint32_t own_pid) {
    (void)own_pid;
    log_->push_back("holders " + serial);
    if (answers_.empty()) return {};
    std::vector<std::string> next = answers_.front();
    // Keeping the last list in the deque makes it the answer to every later call.
    if (answers_.size() > 1) answers_.pop_front();
    return next;
}

korvel_core::Status RecordingNotify::post(const std::string& name) {
    log_->push_back("post " + name);
    return files_.post(name);
}

}  // namespace korvel_testing
