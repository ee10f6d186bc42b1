// The DeviceBackend through which the explorer reaches MTP phones.
//
// A phone's MTP interface can be claimed by one process at a time, so when the
// device host agent runs it holds the phones and every operation but device
// enumeration goes to it over its socket: one connection per operation, one
// request line out, one reply line back. When no connection can be made the
// same request runs in this process, on the local backend, through the
// executor. File contents never cross the socket; they go through staging
// files: an upload's beside the socket, a download's beside its destination
// (ipc/staging.hpp).
//
// Holds no lock: any number of threads may call at once, each with its own
// connection and staging name. No time-out is set: a call waits for the agent
// as long as the agent takes.
#pragma once

#include <memory>
#include <string>

#include "ipc/protocol.hpp"
#include "lib/device_backend.hpp"
#include "lib/model.hpp"
#include "mtp/platform.hpp"

namespace korvel_core::ipc {

inline constexpr const char* kSocketName = "korvel-mtp.sock";
inline constexpr const char* kLostConnection = "lost the connection to Korvel: ";

// The agent's socket in the per-user private folder (user_temp_dir()).
std::string socket_path();
// The socket inside `folder`.
std::string socket_path_in(const std::string& folder);

class SharedMtp final : public DeviceBackend {
  public:
    // Talks to the agent listening at `socket_path`. `local` enumerates
    // devices and runs every request that cannot reach the agent.
    SharedMtp(std::string socket_path, std::shared_ptr<DeviceBackend> local);

    // The production client: socket_path() with an embedded MtpBackend on
    // `platform` (the program's USB host) as the local backend.
    static std::shared_ptr<SharedMtp> create(const mtp::Platform& platform);
    static std::shared_ptr<SharedMtp> with_socket(std::string socket_path,
                                                  const mtp::Platform& platform);

    const std::string& socket() const { return socket_path_; }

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
    void invalidate(const std::string& serial) override;
    std::optional<uint64_t> change_count(const std::string& serial) override;
    Status pull_head(const std::string& serial, const std::string& remote, const std::string& local,
                     uint64_t max_bytes) override;

    // One operation: to the agent when it can be reached, else in-process.
    // Never fails; failures come back as Response::Failed.
    Response call(const Request& request);

  private:
    Status done(const Request& request);
    Result<std::vector<Entry>> entries(const Request& request);
    // Downloads through a staging file beside `local`: `build` makes the
    // request from the staging path; on success the file takes `local`'s
    // place.
    template <class Build>
    Status pull_via_staging(const std::string& local, Build build);

    const std::string socket_path_;
    const std::shared_ptr<DeviceBackend> local_;
};

}  // namespace korvel_core::ipc
