// A phone for tests, served by the fake `adb` (main.cpp beside this file): a
// private temporary folder that stands for the phone's root, a log of every
// argument vector the tool was started with, and an `AdbBackend` that starts
// the fake with its variables in the child's environment only, so tests never
// change their own environment.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adb/backend.hpp"
#include "lib/json.hpp"
#include "lib/process.hpp"
#include "testing/lib/temp_folder.hpp"

namespace korvel_testing {

#ifdef KORVEL_BINARY_DIR
inline std::string fake_adb_path() {
    return KORVEL_BINARY_DIR "/testing/fake_adb/adb";
}
#endif

// Starts every child with a few more variables than we have.
class EnvRunner final : public korvel_core::ProcessRunner {
  public:
    void set(const std::string& name, const std::string& value) {
        std::lock_guard lock(mutex_);
        vars_[name] = value;
    }
    void unset(const std::string& name) {
        std::lock_guard lock(mutex_);
        vars_.erase(name);
    }
    std::optional<std::string> get(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = vars_.find(name);
        if (it == vars_.end()) return std::nullopt;
        return it->second;
    }

    korvel_core::Result<korvel_core::ProcessOutput> run(
        const std::string& program, const std::vector<std::string>& args,
        const korvel_core::ProcessOptions& options) override {
        korvel_core::ProcessOptions with_vars = options;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [k, v] : vars_) with_vars.env.emplace_back(k, v);
        }
        return korvel_core::ProcessRunner::run(program, args, with_vars);
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> vars_;
};

class FakePhone {
  public:
    FakePhone() {
        std::filesystem::create_directories(root() + "/sdcard");
        runner_.set("KORVEL_FAKE_ADB_PHONE", root());
        runner_.set("KORVEL_FAKE_ADB_LOG", log_path());
    }

    // The folder that stands for the phone's "/".
    std::string root() const { return temp_ / "phone"; }
    // Where a phone path lies on this machine.
    std::string host(const std::string& phone_path) const { return root() + phone_path; }
    // A folder on this machine for the local side of pulls and pushes.
    std::string local(const std::string& rel) const {
        std::filesystem::create_directories(temp_ / "local");
        return temp_ / ("local/" + rel);
    }

    void write(const std::string& phone_path, const std::string& contents) const {
        std::filesystem::create_directories(std::filesystem::path(host(phone_path)).parent_path());
        std::ofstream(host(phone_path), std::ios::binary) << contents;
    }
    void make_dir(const std::string& phone_path) const {
        std::filesystem::create_directories(host(phone_path));
    }
    bool exists(const std::string& phone_path) const {
        struct stat st {};
        return ::lstat(host(phone_path).c_str(), &st) == 0;
    }
    // The names in a phone folder, sorted.
    std::vector<std::string> names(const std::string& phone_path) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(host(phone_path)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The text `adb devices -l` prints; serials given with -s must then be
    // listed in state "device".
    void set_devices(const std::string& text) {
        std::ofstream(temp_ / "devices.txt", std::ios::binary) << text;
        runner_.set("KORVEL_FAKE_ADB_DEVICES", temp_ / "devices.txt");
    }
    // KORVEL_FAKE_ADB_<what>: STDOUT, STDOUT_REPEAT, STDERR, EXIT or SIGNAL.
    void inject(const std::string& what, const std::string& value) {
        runner_.set("KORVEL_FAKE_ADB_" + what, value);
    }

    // A phone before Android 7: no shell protocol v2, so `shell` ends with
    // status 0 whatever the command did, with its errors in its output.
    void legacy_shell() { runner_.set("KORVEL_FAKE_ADB_LEGACY_SHELL", "1"); }
    // A phone without these utilities (names separated by spaces).
    void take_away(const std::string& utilities) {
        runner_.set("KORVEL_FAKE_ADB_MISSING", utilities);
    }

    // Copies to the phone wait after their first piece until `resume`.
    void pause_copies() { runner_.set("KORVEL_FAKE_ADB_PAUSE", pause_path()); }
    // Waits (at most 60 s) for a copy to pause. False when none did.
    bool paused() const {
        for (int i = 0; i < 6000; ++i) {
            if (std::filesystem::exists(pause_path())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void resume() const { std::filesystem::remove(pause_path()); }

    // The upload temporaries in a phone folder.
    std::vector<std::string> hidden_uploads(const std::string& phone_path) const {
        std::vector<std::string> out;
        for (const auto& name : names(phone_path))
            if (name.starts_with(".korvel-upload-")) out.push_back(name);
        return out;
    }

    // Pulls and pushes stop after their first piece until `unplug` kills the
    // phone's process that serves them, or until it ends on its own.
    void stall_copies() { runner_.set("KORVEL_FAKE_ADB_PHONE_PID", pid_path()); }
    // Waits (at most 60 s) for a copy to stall, then kills the phone's process
    // under it by its id: the phone unplugged mid-copy. False when no copy
    // stalled.
    bool unplug() const {
        for (int i = 0; i < 6000; ++i) {
            std::ifstream in(pid_path());
            pid_t pid = 0;
            if (in >> pid && pid > 0) {
                std::filesystem::remove(pid_path());
                return ::kill(pid, SIGKILL) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Every argument vector the tool was started with, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(log_path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            auto doc = korvel_core::parse_json(line);
            if (!doc.ok()) throw std::runtime_error("bad fake adb log line: " + line);
            out.push_back(doc->get<std::vector<std::string>>());
        }
        return out;
    }
    void clear_calls() const { std::filesystem::remove(log_path()); }

    EnvRunner& runner() { return runner_; }
#ifdef KORVEL_BINARY_DIR
    korvel_core::adb::AdbBackend backend() {
        return korvel_core::adb::AdbBackend(fake_adb_path(), runner_);
    }
#endif

  private:
    std::string pause_path() const {
        return temp_ / "paused";
    }
    std::string pid_path() const {
        return temp_ / "phone.pid";
    }
    std::string log_path() const {
        return temp_ / "calls.jsonl";
    }

    TempFolder temp_;
    EnvRunner runner_;
};

}  // namespace korvel_testing
