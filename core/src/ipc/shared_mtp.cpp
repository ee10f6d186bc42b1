#include "ipc/shared_mtp.hpp"

#include "ipc/executor.hpp"
#include "ipc/socket.hpp"
#include "ipc/staging.hpp"
#include "lib/atomic_file.hpp"
#include "lib/temp_dir.hpp"
#include "lib/text.hpp"
#include "mtp/backend.hpp"

namespace korvel_core::ipc {

std::string socket_path() {
    return socket_path_in(user_temp_dir());
}

std::string socket_path_in(const std::string& folder) {
    return join_path(folder, kSocketName);
}

namespace {

// Writes `request` on a connected stream and reads the reply. Refuses a peer
// that runs as another user before anything is written.
Result<Response> exchange(UnixStream& stream, const Request& request) {
    // The socket folder is private, but a socket left there by another user
    // (or reached through a folder we do not own) must not get our requests.
    uid_t peer = KTRY(stream.peer_uid());
    if (peer != ::geteuid()) return Error("the socket belongs to another user");

    std::string line = KTRY(write_request(request));
    KTRY(stream.write_all(line));
    std::string reply = KTRY(stream.read_line());
    if (reply.empty()) return Error("Korvel closed the connection");
    return read_response(reply);
}

// The staging file is ours, and gone by the time anyone reads the error: the
// error names the user's file in its place.
Status naming(Status outcome, const std::string& staging, const std::string& user_file) {
    if (outcome.ok()) return outcome;
    return Error(replace_all(std::move(outcome).error().alt(), staging, user_file));
}

}  // namespace

SharedMtp::SharedMtp(std::string socket_path, std::shared_ptr<DeviceBackend> local)
    : socket_path_(std::move(socket_path)), local_(std::move(local)) {}

std::shared_ptr<SharedMtp> SharedMtp::create(const mtp::Platform& platform) {
    return with_socket(socket_path(), platform);
}

std::shared_ptr<SharedMtp> SharedMtp::with_socket(std::string socket_path,
                                                  const mtp::Platform& platform) {
    return std::make_shared<SharedMtp>(std::move(socket_path),
                                       std::make_shared<mtp::MtpBackend>(platform));
}

Response SharedMtp::call(const Request& request) {
    auto stream = UnixStream::connect(socket_path_);
    // No agent (no socket file, nobody listening, a path too long for a
    // socket address): run here. The reason is of no interest to the caller.
    if (!stream.ok()) return run(*local_, request);
    auto reply = exchange(*stream, request);
    if (!reply.ok()) return {Response::Failed{kLostConnection + reply.error().alt()}};
    return std::move(reply).value();
}

Status SharedMtp::done(const Request& request) {
    Response reply = call(request);
    if (std::holds_alternative<Response::Done>(reply.reply)) return {};
    if (auto* failed = std::get_if<Response::Failed>(&reply.reply)) return Error(failed->error);
    return Error("unexpected reply");
}

Result<std::vector<Entry>> SharedMtp::entries(const Request& request) {
    Response reply = call(request);
    if (auto* list = std::get_if<Response::Entries>(&reply.reply)) return std::move(list->entries);
    if (auto* failed = std::get_if<Response::Failed>(&reply.reply)) return Error(failed->error);
    return Error("unexpected reply");
}

// The agent writes the download beside its destination, under the name the
// destination's AtomicFile hands to a writer: the download needs no room in
// the temporary folder, and takes the destination's place by a rename on
// one file system with the destination's mode, synced, never over a pipe or
// a device.
template <class Build>
Status SharedMtp::pull_via_staging(const std::string& local, Build build) {
    AtomicFile file = KTRY(AtomicFile::create(local));
    const std::string staging = file.hand_to_writer();
    Status outcome = done(build(staging));
    if (outcome.ok()) outcome = file.commit();
    return naming(std::move(outcome), staging, local);
}

Result<std::vector<DeviceInfo>> SharedMtp::list_devices() {
    return local_->list_devices();
}

Result<std::vector<Entry>> SharedMtp::list_dir(const std::string& serial, const std::string& path) {
    return entries({Request::ListDir{serial, path}});
}

Status SharedMtp::pull(const std::string& serial, const std::string& remote,
                       const std::string& local) {
    return pull_via_staging(local, [&](const std::string& staging) {
        return Request{Request::Pull{serial, remote, staging}};
    });
}

Status SharedMtp::pull_head(const std::string& serial, const std::string& remote,
                            const std::string& local, uint64_t max_bytes) {
    return pull_via_staging(local, [&](const std::string& staging) {
        return Request{Request::PullHead{serial, remote, staging, max_bytes}};
    });
}

Status SharedMtp::push(const std::string& serial, const std::string& local,
                       const std::string& remote) {
    StagingFile staging = KTRY_CTX(StagingFile::create(socket_path_), "upload " + local);
    Status outcome = copy_to_staging(local, staging);
    if (outcome.ok()) outcome = done({Request::Push{serial, staging.path(), remote}});
    return naming(std::move(outcome), staging.path(), local);
}

Status SharedMtp::delete_entry(const std::string& serial, const std::string& path, bool is_dir) {
    return done({Request::Delete{serial, path, is_dir}});
}

Status SharedMtp::mkdir(const std::string& serial, const std::string& path) {
    return done({Request::Mkdir{serial, path}});
}

Status SharedMtp::rename(const std::string& serial, const std::string& from,
                         const std::string& to) {
    return done({Request::Rename{serial, from, to}});
}

Result<std::vector<Entry>> SharedMtp::find(const std::string& serial, const std::string& root,
                                           const std::string& query) {
    return entries({Request::Find{serial, root, query}});
}

void SharedMtp::invalidate(const std::string& serial) {
    (void)done({Request::Invalidate{serial}});
}

std::optional<uint64_t> SharedMtp::change_count(const std::string& serial) {
    Response reply = call({Request::ChangeCount{serial}});
    if (auto* count = std::get_if<Response::Count>(&reply.reply)) return count->count;
    return std::nullopt;
}

}  // namespace korvel_core::ipc
