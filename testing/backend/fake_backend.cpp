/*
 * Fakes a DeviceBackend for tests: a list of phones, each with a name, a file store, an optional
 * change counter and queued change-count readings. Every backend operation first calls `enter`. It
 * records the call, runs any hook for that operation, and then returns a queued one-shot failure
 * or else a standing failure. Only when `enter` reports no failure does the operation run on the
 * phone's store under `mutex_`. Push, delete, mkdir and rename increase the phone's change count
 * even when they fail. Setup methods add phones, folders and files, and query methods let tests
 * read back files and the call log.
 */
#include "testing/backend/fake_backend.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/atomic_file.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_testing {

using korvel_core::DeviceInfo;
using korvel_core::Entry;
using korvel_core::Error;
using korvel_core::errorf;
using korvel_core::Result;
using korvel_core::Status;

namespace {

// Indexed by BackendOp.
constexpr std::array<const char*, 11> kOpNames{
    "list_devices", "list_dir", "pull",       "push",         "delete",    "mkdir",
    "rename",       "find",     "invalidate", "change_count", "pull_head",
};

// Errors name the local path that could not be read.
Result<std::string> read_local(const std::string& path) {
    return korvel_core::read_whole_file(path).context("read " + path);
}

// Like every backend's, a pull shows only a complete file under its name.
Status write_local(const std::string& path, std::string_view data) {
    // Writing atomically means a reader never sees a partly written file under the target name.
    return korvel_core::write_file_atomically(path, data);
}

std::string lower(std::string s) {
    // Each char is cast to unsigned char first, because std::tolower on a negative char value is
    // undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Walks depth-first, adding every entry whose lowered name contains `query`. The caller must pass
// the query already lowered. A folder that cannot be listed is skipped without error, and a match
// comes before the matches inside it.
void find_below(const BackendPhoneStore& store, const std::string& folder, const std::string& query,
                std::vector<Entry>& out) {
    auto children = store.list(folder);
    if (!children.ok()) return;
    for (Entry& e : *children) {
        if (lower(e.name).find(query) != std::string::npos) out.push_back(e);
        if (e.is_dir()) find_below(store, e.path, query, out);
    }
}

}  // namespace

const char* backend_op_name(BackendOp op) {
    // Indexes `kOpNames` by the enum's value, so that array must list the names in the same order
    // as BackendOp.
    return kOpNames[static_cast<size_t>(op)];
}

// For example, Rename with args {"s1", "/a", "/b"} gives "rename s1 /a /b".
std::string BackendCall::text() const {
    std::string out = backend_op_name(op);
    for (const auto& a : args) out += " " + a;
    return out;
}

FakeBackend& FakeBackend::add_phone_with(const std::string& serial, const std::string& name,
                                         std::unique_ptr<BackendPhoneStore> store) {
    std::lock_guard lock(mutex_);
    // Phones are kept in a vector of pairs, so a repeated serial adds a second phone. `phone()`
    // and `exists` use the first match, while `file` tries each match in turn.
    phones_.emplace_back(serial, Phone{name, std::move(store), std::nullopt, {}});
    return *this;
}

FakeBackend& FakeBackend::add_phone(const std::string& serial, const std::string& name) {
    return add_phone_with(serial, name, memory_store());
}

FakeBackend& FakeBackend::add_folder_phone(const std::string& serial, const std::string& name,
                                           const std::string& root) {
    return add_phone_with(serial, name, folder_store(root));
}

// Creates each missing ancestor, but not the last component. For "/sdcard/a/b.txt" it checks
// "/sdcard" and "/sdcard/a". The search starts at index 1 to skip the leading slash, and errors
// from `make_dir` are ignored.
void FakeBackend::make_parents(BackendPhoneStore& store, const std::string& path) {
    std::string p = normal_phone_path(path).value();
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1))
        if (!store.stat(p.substr(0, slash)).ok()) (void)store.make_dir(p.substr(0, slash));
}

FakeBackend& FakeBackend::add_dir(const std::string& serial, const std::string& path) {
    std::lock_guard lock(mutex_);
    Phone* p = phone(serial).value();
    make_parents(*p->store, path);
    // The folder is made only if it is missing, so adding the same folder twice is harmless.
    if (!p->store->stat(path).ok()) (void)p->store->make_dir(path);
    return *this;
}

FakeBackend& FakeBackend::add_file(const std::string& serial, const std::string& path,
                                   std::string contents, std::optional<int64_t> modified) {
    std::lock_guard lock(mutex_);
    Phone* p = phone(serial).value();
    make_parents(*p->store, path);
    (void)p->store->write(path, std::move(contents), modified);
    return *this;
}

std::optional<std::string> FakeBackend::file(const std::string& serial,
                                             const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [s, p] : phones_) {
        if (s != serial) continue;
        auto data = p.store->read(path);
        if (data.ok()) return std::move(data).value();
    }
    return std::nullopt;
}

bool FakeBackend::exists(const std::string& serial, const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& [s, p] : phones_)
        if (s == serial) return p.store->stat(path).ok();
    return false;
}

void FakeBackend::fail(BackendOp op, Error error) {
    std::lock_guard lock(mutex_);
    // A standing failure replaces any earlier one for this op and lasts until `clear_failures`.
    failures_.insert_or_assign(op, std::move(error));
}

void FakeBackend::fail_once(BackendOp op, Error error) {
    std::lock_guard lock(mutex_);
    // One-shot failures form a FIFO queue per op: each call takes the oldest, and they are used
    // before any standing failure.
    once_[op].push_back(std::move(error));
}

void FakeBackend::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
    once_.clear();
}

void FakeBackend::on_call(BackendOp op, std::function<void()> hook) {
    // Wraps the argument-less hook. Each op holds one hook, so a later call replaces the earlier
    // one.
    on_call_with(op, [hook = std::move(hook)](const std::vector<std::string>&) { hook(); });
}

void FakeBackend::on_call_with(BackendOp op,
                               std::function<void(const std::vector<std::string>&)> hook) {
    std::lock_guard lock(mutex_);
    hooks_[op] = std::move(hook);
}

void FakeBackend::script_change_counts(const std::string& serial,
                                       std::vector<std::optional<uint64_t>> readings) {
    std::lock_guard lock(mutex_);
    Phone* p = phone(serial).value();
    // The readings are stored reversed so that `change_count` can pop from the back in the given
    // order. For example, {1, nullopt, 3} gives 1, then nullopt, then 3, and after that the live
    // `changes` value.
    p->scripted.assign(readings.rbegin(), readings.rend());
}

void FakeBackend::set_change_count(const std::string& serial, std::optional<uint64_t> count) {
    std::lock_guard lock(mutex_);
    phone(serial).value()->changes = count;
}

std::vector<BackendCall> FakeBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<BackendCall> FakeBackend::calls_of(BackendOp op) const {
    std::lock_guard lock(mutex_);
    std::vector<BackendCall> out;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
                 [&](const BackendCall& c) { return c.op == op; });
    return out;
}

// The call is logged before any failure is chosen, so failed calls show in `calls()`. The hook is
// copied under the lock and run without it, so it can call back into FakeBackend without
// deadlocking on the non-recursive mutex.
std::optional<Error> FakeBackend::enter(BackendOp op, std::vector<std::string> args) {
    std::function<void(const std::vector<std::string>&)> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({op, args});
        if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
    }
    if (hook) hook(args);
    std::lock_guard lock(mutex_);
    if (auto it = once_.find(op); it != once_.end() && !it->second.empty()) {
        Error e = std::move(it->second.front());
        it->second.erase(it->second.begin());
        return e;
    }
    if (auto it = failures_.find(op); it != failures_.end()) return it->second;
    return std::nullopt;
}

// Callers must hold `mutex_`. The returned pointer points into `phones_`, so adding a phone while
// it is held may leave it dangling.
Result<FakeBackend::Phone*> FakeBackend::phone(const std::string& serial) {
    for (auto& [s, p] : phones_)
        if (s == serial) return &p;
    return errorf("MTP device %s not found", serial.c_str());
}

// A phone whose count is unset (nullopt) keeps it unset. An unknown serial changes nothing.
void FakeBackend::count_change(const std::string& serial) {
    for (auto& [s, p] : phones_)
        if (s == serial && p.changes) ++*p.changes;
}

Result<std::vector<DeviceInfo>> FakeBackend::list_devices() {
    if (auto e = enter(BackendOp::ListDevices, {})) return *e;
    std::lock_guard lock(mutex_);
    std::vector<DeviceInfo> out;
    for (const auto& [s, p] : phones_) out.push_back({s, p.name});
    return out;
}

Result<std::vector<Entry>> FakeBackend::list_dir(const std::string& serial,
                                                 const std::string& path) {
    if (auto e = enter(BackendOp::ListDir, {serial, path})) return *e;
    std::lock_guard lock(mutex_);
    Phone* p = KTRY(phone(serial));
    return p->store->list(path);
}

Status FakeBackend::pull(const std::string& serial, const std::string& remote,
                         const std::string& local) {
    if (auto e = enter(BackendOp::Pull, {serial, remote, local})) return *e;
    std::lock_guard lock(mutex_);
    Phone* p = KTRY(phone(serial));
    std::string data = KTRY(p->store->read(remote));
    return write_local(local, data);
}

Status FakeBackend::pull_head(const std::string& serial, const std::string& remote,
                              const std::string& local, uint64_t max_bytes) {
    if (auto e = enter(BackendOp::PullHead, {serial, remote, local, std::to_string(max_bytes)}))
        return *e;
    std::lock_guard lock(mutex_);
    Phone* p = KTRY(phone(serial));
    std::string data = KTRY(p->store->read(remote));
    // substr clamps to the data's length. A 10-byte file with `max_bytes` 4 writes its first 4
    // bytes, and with `max_bytes` 100 it writes all 10.
    return write_local(local, std::string_view(data).substr(0, max_bytes));
}

Status FakeBackend::push(const std::string& serial, const std::string& local,
                         const std::string& remote) {
    auto failure = enter(BackendOp::Push, {serial, local, remote});
    std::lock_guard lock(mutex_);
    // The count is raised before the injected failure is returned, so a change that fails still
    // shows as a change. The same order is used in delete, mkdir and rename.
    count_change(serial);
    if (failure) return *failure;
    Phone* p = KTRY(phone(serial));
    std::string data = KTRY(read_local(local));
    return p->store->write(remote, std::move(data), std::nullopt);
}

Status FakeBackend::delete_entry(const std::string& serial, const std::string& path, bool is_dir) {
    auto failure = enter(BackendOp::Delete, {serial, path, is_dir ? "true" : "false"});
    std::lock_guard lock(mutex_);
    count_change(serial);
    if (failure) return *failure;
    Phone* p = KTRY(phone(serial));
    return p->store->remove(path);
}

Status FakeBackend::mkdir(const std::string& serial, const std::string& path) {
    auto failure = enter(BackendOp::Mkdir, {serial, path});
    std::lock_guard lock(mutex_);
    count_change(serial);
    if (failure) return *failure;
    Phone* p = KTRY(phone(serial));
    return p->store->make_dir(path);
}

Status FakeBackend::rename(const std::string& serial, const std::string& from,
                           const std::string& to) {
    auto failure = enter(BackendOp::Rename, {serial, from, to});
    std::lock_guard lock(mutex_);
    count_change(serial);
    if (failure) return *failure;
    Phone* p = KTRY(phone(serial));
    return p->store->move(from, to);
}

Result<std::vector<Entry>> FakeBackend::find(const std::string& serial, const std::string& root,
                                             const std::string& query) {
    if (auto e = enter(BackendOp::Find, {serial, root, query})) return *e;
    std::lock_guard lock(mutex_);
    Phone* p = KTRY(phone(serial));
    // Listing the root first makes a missing or unlistable root an error instead of an empty
    // result. The root's own name is never matched against the query.
    KTRY(p->store->list(root));
    std::vector<Entry> out;
    find_below(*p->store, root, lower(query), out);
    return out;
}

void FakeBackend::invalidate(const std::string& serial) {
    (void)enter(BackendOp::Invalidate, {serial});
}

std::optional<uint64_t> FakeBackend::change_count(const std::string& serial) {
    // An injected failure of any kind reads as an unknown count. Queued readings come before the
    // live counter.
    if (enter(BackendOp::ChangeCount, {serial})) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto p = phone(serial);
    if (!p.ok()) return std::nullopt;
    if (!(*p)->scripted.empty()) {
        std::optional<uint64_t> reading = (*p)->scripted.back();
        (*p)->scripted.pop_back();
        return reading;
    }
    return (*p)->changes;
}

}  // namespace korvel_testing
