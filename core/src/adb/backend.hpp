// The backend for phones reached through the Android Debug Bridge: every
// operation starts the `adb` tool once, waits for it and reads what it printed.
// It keeps no connection or cache (only whether each phone's shell speaks
// protocol v2), retries nothing and sets no time-out, so any number of threads
// may use one instance at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// The entry of `adb features` for a phone whose shell passes standard input
// through to its end and reports the command's exit status (Android 7 on).
inline constexpr std::string_view kShellV2 = "shell_v2";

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
    // Whether each phone's shell speaks protocol v2 (standard input that
    // ends, a real exit status), as `adb features` told it; asked once per
    // serial. Shared by copies of the backend.
    class ShellKinds {
      public:
        std::optional<bool> get(const std::string& serial);
        void set(const std::string& serial, bool v2);

      private:
        std::mutex mutex_;
        std::map<std::string, bool> v2_;
    };
    bool has_shell_v2(const std::string& serial);
    // A shell run of a command that changes the phone: done only when the
    // phone printed the done marker as its last line. Otherwise the error is
    // "<shown> failed: <why>", with the phone's words for why, `ours`
    // replaced by `theirs` wherever they name our hidden file.
    Status change(const std::vector<std::string>& args, const std::string& shown,
                  const std::vector<ShownAs>& names = {},
                  const std::optional<ProcessOptions>& options = std::nullopt);
    Status push_streamed(const std::string& serial, const std::string& local,
                         const std::string& temp, const std::string& remote, uint64_t size,
                         const std::string& shown, const std::vector<ShownAs>& names);
    Status push_then_finish(const std::string& serial, const std::string& local,
                            const std::string& temp, const std::string& remote,
                            const std::string& shown, const std::vector<ShownAs>& names);

    Result<ProcessOutput> start(const std::vector<std::string>& args,
                                const ProcessOptions& options = {});

    std::string tool_;
    ProcessRunner* runner_;
    std::shared_ptr<ShellKinds> shell_kinds_;
};

}  // namespace korvel_core::adb
