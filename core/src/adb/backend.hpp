// The backend for phones reached through the Android Debug Bridge: every
// operation starts the `adb` tool once, waits for it and reads what it printed.
// It keeps no connection, cache or per-phone state, retries nothing and sets
// no time-out, so any number of threads may use one instance at once.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/device_backend.hpp"
#include "lib/env.hpp"
#include "lib/model.hpp"
#include "lib/process.hpp"

namespace korvel_core::adb {

class AdbBackend final : public DeviceBackend {
  public:
    // `tool` is a path to the `adb` executable or the bare name "adb" (looked
    // up on the search path when it is started). Children are started through
    // `runner`, which must outlive the backend.
    explicit AdbBackend(std::string tool, ProcessRunner& runner = ProcessRunner::system());

    // Finds the tool once (see `discover_tool`); never fails.
    static AdbBackend discover(const Environment& env = Environment::process(),
                               ProcessRunner& runner = ProcessRunner::system());

    // The first candidate that names an existing regular file (symbolic
    // links followed; the execute permission is not tested): $ADB,
    // $ANDROID_HOME/platform-tools/adb, $ANDROID_SDK_ROOT/platform-tools/adb,
    // $HOME/Library/Android/sdk/platform-tools/adb and Android Studio's Linux
    // default $HOME/Android/Sdk/platform-tools/adb; otherwise "adb".
    static std::string discover_tool(const Environment& env);

    const std::string& tool() const { return tool_; }

    Result<std::vector<DeviceInfo>> list_devices() override;
    Result<std::vector<Entry>> list_dir(const std::string& serial,
                                        const std::string& path) override;
    Status pull(const std::string& serial, const std::string& remote,
                const std::string& local) override;
    Status push(const std::string& serial, const std::string& local,
                const std::string& remote) override;
    Status delete_entry(const std::string& serial, const std::string& path, bool is_dir) override;
    Status mkdir(const std::string& serial, const std::string& path) override;
    Status rename(const std::string& serial, const std::string& from,
                  const std::string& to) override;
    Result<std::vector<Entry>> find(const std::string& serial, const std::string& root,
                                    const std::string& query) override;
    Status pull_head(const std::string& serial, const std::string& remote, const std::string& local,
                     uint64_t max_bytes) override;

    // Starts the tool with `args` (each one argument, no shell on our side)
    // and gives its standard output, decoded as UTF-8 with U+FFFD for invalid
    // sequences. A non-zero exit or a signal is the error
    // "adb <args> failed: <standard error, trimmed>".
    Result<std::string> run(const std::vector<std::string>& args);
    // `adb -s <serial> shell <command>`: the command text is parsed by the
    // phone's shell.
    Result<std::string> shell(const std::string& serial, const std::string& command);

  private:
    // The upload temporaries of pushes going on now, which a listing of their
    // folder must not take for leftovers. Shared by copies of the backend.
    class InFlight {
      public:
        class Mark {
          public:
            Mark(InFlight& set, const std::string& serial, const std::string& temp);
            ~Mark();
            Mark(const Mark&) = delete;
            Mark& operator=(const Mark&) = delete;

          private:
            InFlight& set_;
            std::string key_;
        };
        bool contains(const std::string& serial, const std::string& temp);

      private:
        std::mutex mutex_;
        std::multiset<std::string> paths_;  // serial, NUL, phone path
    };

    Result<ProcessOutput> start(const std::vector<std::string>& args);

    std::string tool_;
    ProcessRunner* runner_;
    std::shared_ptr<InFlight> in_flight_;
};

}  // namespace korvel_core::adb
