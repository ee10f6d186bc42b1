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

// How the tool begins the line that tells why a copy failed.
inline constexpr const char* kToolError = "adb: error:";
// The reason given when the tool failed without a word of its own: the phone
// went away mid-copy (the real tool then prints only its progress), or the
// tool itself was stopped.
inline constexpr const char* kToolGone = "the phone was disconnected or adb stopped";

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
    // "adb <args> failed: <why>": the tool's "adb: error:" line on either
    // stream; else its standard error without progress meters and copy
    // summaries; else the last such line of standard output; else
    // `kToolGone`.
    Result<std::string> run(const std::vector<std::string>& args);
    // `adb -s <serial> shell <command>`: the command text is parsed by the
    // phone's shell.
    Result<std::string> shell(const std::string& serial, const std::string& command);

  private:
    // A path of ours in the tool's arguments (a temporary file) and the
    // user's path that a failure names in its place.
    struct ShownAs {
        std::string ours;
        std::string theirs;
    };
    Result<std::string> run_as(const std::vector<std::string>& args,
                               const std::vector<ShownAs>& names);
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
