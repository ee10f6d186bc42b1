// Named notifications between processes of one user: a process posts a name,
// others that registered for it see on their next check that it was posted.
// Korvel uses one name per phone to ask whoever holds the phone to let go.
//
// Contract (the Darwin notify model): `post` never blocks for long and needs no
// registration; `check` answers whether the name was posted since the previous
// check of that token, and the first check after `register_check` answers yes;
// `cancel` forgets the token. Tokens are only meaningful to the object that
// made them. Posting and checking are safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/env.hpp"
#include "lib/error.hpp"

namespace korvel_core::sys {

class Notify {
  public:
    virtual ~Notify() = default;

    virtual Status post(const std::string& name) = 0;
    virtual Result<int32_t> register_check(const std::string& name) = 0;
    virtual Result<bool> check(int32_t token) = 0;
    virtual void cancel(int32_t token) = 0;

    // The user's notifications (FileNotify in notify_folder()); never destroyed.
    static Notify& system();
};

// Notifications as counter files: one file per name holding an 8-byte
// little-endian counter that `post` raises under an exclusive flock. A check
// compares the counter with the value its token saw last.
class FileNotify final : public Notify {
  public:
    // `folder` and its parent are created (0700) on first use; `folder` must
    // end up a real folder owned by us with no group or other access, or every
    // call fails.
    explicit FileNotify(std::string folder) : folder_(std::move(folder)) {}

    Status post(const std::string& name) override;
    Result<int32_t> register_check(const std::string& name) override;
    Result<bool> check(int32_t token) override;
    void cancel(int32_t token) override;

  private:
    struct Registration {
        std::string path;
        std::optional<uint64_t> seen;  // none until the first check
    };

    Result<std::string> counter_path(const std::string& name);

    const std::string folder_;
    std::mutex mutex_;
    int32_t next_token_ = 1;
    std::map<int32_t, Registration> registrations_;
};

// The counter file's name for a notification name: bytes outside
// [A-Za-z0-9._-] (and a leading dot) percent-encoded; an encoding longer than
// 200 bytes is cut and suffixed with "~" and a hash of the whole name.
std::string notify_file_name(const std::string& name);

// $XDG_RUNTIME_DIR/korvel/notify when XDG_RUNTIME_DIR names an absolute folder,
// else `temp_folder`/notify.
std::string notify_folder(const Environment& env, const std::string& temp_folder);

// Creates the folder `path` (its parent must exist) with mode 0700 unless it
// exists, then checks that it is a real folder, not a link, owned by `uid`
// with no group or other bits.
bool make_private_folder(const std::string& path, uid_t uid);

}  // namespace korvel_core::sys
