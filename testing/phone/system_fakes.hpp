// Scripted stand-ins for the parts of the machine that claiming a phone
// touches and that a test machine lacks: a camera daemon to stop and other
// processes holding the phone. Each records what it was asked into a shared
// log, so a test can check the order of the whole escalation.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/camera_daemon.hpp"
#include "platform/system/holders.hpp"
#include "platform/system/notify.hpp"

namespace korvel_testing {

using EventLog = std::vector<std::string>;

class RecordingCameraDaemon final : public korvel_core::sys::CameraDaemon {
  public:
    explicit RecordingCameraDaemon(EventLog* log) : log_(log) {}
    void stop() override { log_->push_back("stop"); }

  private:
    EventLog* log_;
};

// Answers each call with the next scripted list; the last one repeats.
class ScriptedHolderProbe final : public korvel_core::sys::HolderProbe {
  public:
    ScriptedHolderProbe(EventLog* log, std::deque<std::vector<std::string>> answers)
        : log_(log), answers_(std::move(answers)) {}
    std::vector<std::string> holders(const std::string& serial, uint32_t own_pid) override;
    void script(std::deque<std::vector<std::string>> answers) { answers_ = std::move(answers); }

  private:
    EventLog* log_;
    std::deque<std::vector<std::string>> answers_;
};

// The real file notifications in a folder of the test's, with every post
// logged as "post <name>".
class RecordingNotify final : public korvel_core::sys::Notify {
  public:
    RecordingNotify(EventLog* log, std::string folder) : log_(log), files_(std::move(folder)) {}
    korvel_core::Status post(const std::string& name) override;
    korvel_core::Result<int32_t> register_check(const std::string& name) override {
        return files_.register_check(name);
    }
    korvel_core::Result<bool> check(int32_t token) override { return files_.check(token); }
    void cancel(int32_t token) override { files_.cancel(token); }

  private:
    EventLog* log_;
    korvel_core::sys::FileNotify files_;
};

}  // namespace korvel_testing
