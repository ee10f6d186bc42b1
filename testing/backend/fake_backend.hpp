// A DeviceBackend over fake phones, for tests of everything that sits on top
// of a backend (the shared-device client, the agent double, the explorer).
//
//     auto backend = std::make_shared<FakeBackend>();
//     backend->add_phone("s1", "Pixel");
//     backend->add_file("s1", "/sdcard/DCIM/a.jpg", "jpeg bytes", 1700000000);
//     backend->fail_once(BackendOp::Mkdir, Error("MTP response 0x2008"));
//     backend->on_call(BackendOp::ListDir, [&] { gate.wait(); });
//
// Phones live in memory or in a real folder; parents of added files are made
// as needed. Every call is recorded. Failures are injected per operation,
// either until cleared or for the next call only. Safe to call from several
// threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/device_backend.hpp"
#include "lib/model.hpp"
#include "testing/backend/phone_store.hpp"

namespace korvel_testing {

// The DeviceBackend operations, in the interface's order.
enum class BackendOp {
    ListDevices,
    ListDir,
    Pull,
    Push,
    Delete,
    Mkdir,
    Rename,
    Find,
    Invalidate,
    ChangeCount,
    PullHead,
};
// "list_devices", "list_dir", "pull", ... "delete" for Delete.
const char* backend_op_name(BackendOp op);

struct BackendCall {
    BackendOp op;
    std::vector<std::string> args;  // as given; booleans "true"/"false", numbers in decimal
    bool operator==(const BackendCall&) const = default;
    // The op name and the arguments, separated by blanks: "mkdir s1 /sdcard/x".
    std::string text() const;
};

class FakeBackend final : public korvel_core::DeviceBackend {
  public:
    // A phone whose files are kept in memory; it starts with an empty root.
    FakeBackend& add_phone(const std::string& serial, const std::string& name);
    // A phone whose files are those below `root`, an existing folder.
    FakeBackend& add_folder_phone(const std::string& serial, const std::string& name,
                                  const std::string& root);
    // Files and folders on a phone; missing parent folders are created.
    FakeBackend& add_dir(const std::string& serial, const std::string& path);
    FakeBackend& add_file(const std::string& serial, const std::string& path, std::string contents,
                          std::optional<int64_t> modified = std::nullopt);

    // A file's contents; none when there is no such file.
    std::optional<std::string> file(const std::string& serial, const std::string& path) const;
    bool exists(const std::string& serial, const std::string& path) const;

    // `op` fails with `error` on every call until clear_failures().
    void fail(BackendOp op, korvel_core::Error error);
    // `op` fails with `error` on its next call only (several queue up).
    void fail_once(BackendOp op, korvel_core::Error error);
    void clear_failures();
    // Runs at the start of every call of `op`, outside the backend's lock, so
    // it may block (hold a worker) or call back into the backend.
    void on_call(BackendOp op, std::function<void()> hook);
    // The same, given the call's arguments as the call log records them (to
    // hold only the listing of one folder, say).
    void on_call_with(BackendOp op, std::function<void(const std::vector<std::string>&)> hook);

    // The phone's change count; none (the default) means no change source
    // runs. Once set, every change (push, delete, mkdir, rename) raises it by
    // one, whether it succeeded or not, as the MTP backend does.
    void set_change_count(const std::string& serial, std::optional<uint64_t> count);
    // The readings the next change_count calls give, one each, before the
    // phone's own count is given again.
    void script_change_counts(const std::string& serial,
                              std::vector<std::optional<uint64_t>> readings);

    std::vector<BackendCall> calls() const;
    std::vector<BackendCall> calls_of(BackendOp op) const;

    korvel_core::Result<std::vector<korvel_core::DeviceInfo>> list_devices() override;
    korvel_core::Result<std::vector<korvel_core::Entry>> list_dir(const std::string& serial,
                                                                  const std::string& path) override;
    korvel_core::Status pull(const std::string& serial, const std::string& remote,
                             const std::string& local) override;
    korvel_core::Status push(const std::string& serial, const std::string& local,
                             const std::string& remote) override;
    korvel_core::Status delete_entry(const std::string& serial, const std::string& path,
                                     bool is_dir) override;
    korvel_core::Status mkdir(const std::string& serial, const std::string& path) override;
    korvel_core::Status rename(const std::string& serial, const std::string& from,
                               const std::string& to) override;
    korvel_core::Result<std::vector<korvel_core::Entry>> find(const std::string& serial,
                                                              const std::string& root,
                                                              const std::string& query) override;
    void invalidate(const std::string& serial) override;
    std::optional<uint64_t> change_count(const std::string& serial) override;
    korvel_core::Status pull_head(const std::string& serial, const std::string& remote,
                                  const std::string& local, uint64_t max_bytes) override;

  private:
    struct Phone {
        std::string name;
        std::unique_ptr<BackendPhoneStore> store;
        std::optional<uint64_t> changes;
        std::vector<std::optional<uint64_t>> scripted;  // next readings, first at the back
    };

    // Records the call, runs its hook, and gives the injected failure if any.
    std::optional<korvel_core::Error> enter(BackendOp op, std::vector<std::string> args);
    // The phone, or "MTP device {serial} not found". Call with mutex_ held.
    korvel_core::Result<Phone*> phone(const std::string& serial);
    // Raises the change count of a change operation. Call with mutex_ held.
    void count_change(const std::string& serial);
    void make_parents(BackendPhoneStore& store, const std::string& path);
    FakeBackend& add_phone_with(const std::string& serial, const std::string& name,
                                std::unique_ptr<BackendPhoneStore> store);

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Phone>> phones_;  // in the order they were added
    std::vector<BackendCall> calls_;
    std::map<BackendOp, korvel_core::Error> failures_;
    std::map<BackendOp, std::vector<korvel_core::Error>> once_;
    std::map<BackendOp, std::function<void(const std::vector<std::string>&)>> hooks_;
};

}  // namespace korvel_testing
