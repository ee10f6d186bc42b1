// Downloads, uploads and changes on the phone.
#include "mtp/transfers.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "lib/atomic_file.hpp"
#include "lib/fd_io.hpp"
#include "lib/temp_dir.hpp"
#include "mtp/codes.hpp"
#include "mtp/moves.hpp"
#include "mtp/paths.hpp"
#include "mtp/replace.hpp"
#include "mtp/variables.hpp"
#include "mtp/wire.hpp"

namespace korvel_core::mtp {
namespace {

// Path components without the empty ones, so "/a//b" and "/a/b" compare
// equal.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (slash > pos) out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

// True when `inner` is `outer` or lies below it.
bool is_within(const std::string& inner, const std::string& outer) {
    std::vector<std::string> in = components(normalize(inner));
    std::vector<std::string> out = components(normalize(outer));
    return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

// The name a person knows an upload by: the file's own, also while it goes
// under a hidden name.
std::string shown_name(const std::string& name, const std::string& known_as) {
    if (!known_as.empty()) return known_as;
    std::optional<HiddenCopy> hidden = hidden_copy(name);
    return hidden && !hidden->of.empty() ? hidden->of : name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sinks and local files.

Result<LocalFile> LocalFile::create_private(const std::string& path) {
    int fd = create_private_file(path);
    if (fd < 0) return errno_error("create " + path);
    return LocalFile(fd, path);
}

Status LocalFile::write(std::span<const uint8_t> bytes) {
    return write_fully(fd_.get(), bytes, "write " + path_);
}

Status LocalFile::finish() {
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return errno_error("write " + path_);
    return {};
}

Result<uint64_t> local_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno_error("read " + path);
    return static_cast<uint64_t>(st.st_size);
}

// ---------------------------------------------------------------------------
// Datasets.

Result<std::vector<uint8_t>> object_info_dataset(uint32_t storage, uint32_t parent,
                                                 const std::string& name, bool is_dir,
                                                 uint64_t size) {
    std::vector<uint8_t> filename = KTRY(encode_ptp_string(name));
    std::vector<uint8_t> out(52, 0);
    put_le32(&out[0], storage);
    put_le16(&out[4], is_dir ? format::Association : format::Undefined);
    put_le32(&out[8], size > SIZE_UNKNOWN_32 ? SIZE_UNKNOWN_32 : static_cast<uint32_t>(size));
    put_le32(&out[38], parent);
    // AssociationType GenericFolder
    put_le16(&out[42], is_dir ? 1 : 0);
    out.insert(out.end(), filename.begin(), filename.end());
    // CaptureDate, ModificationDate and Keywords stay empty: the phone dates
    // the object itself.
    out.insert(out.end(), {0, 0, 0});
    return out;
}

// ---------------------------------------------------------------------------
// Downloads.

Status check_download_size(uint64_t received, std::optional<uint64_t> size) {
    if (!size || received == *size) return {};
    if (received < *size)
        return errorf("download ended early (%llu of %llu bytes)", (unsigned long long)received,
                      (unsigned long long)*size);
    return errorf("the phone sent %llu bytes for a file of %llu bytes",
                  (unsigned long long)received, (unsigned long long)*size);
}

Result<uint64_t> Transfers::pull_handle_into(uint32_t handle, const ByteSink& sink) {
    DataIn got = KTRY(session_.data_in(op::GetObject, {handle}, sink));
    if (got.code != rc::OK) return errorf("GetObject → 0x%04x", got.code);
    return got.bytes;
}

Status Transfers::pull_handle(uint32_t handle, const std::string& local) {
    AtomicFile file = KTRY(AtomicFile::create(local));
    ByteSink sink = [&](std::span<const uint8_t> bytes) { return file.write(bytes); };
    uint64_t received = KTRY(pull_handle_into(handle, sink));
    KTRY(check_download_size(received, objects_.object_size(handle)));
    return file.commit();
}

Result<std::optional<uint64_t>> Transfers::read_partial(uint32_t handle, uint64_t offset,
                                                        uint32_t length, const ByteSink& sink,
                                                        WriteBehind* carry) {
    for (;;) {
        uint16_t op = 0;
        std::vector<uint32_t> params;
        switch (session_.partial()) {
            case PartialSupport::Unknown:
            case PartialSupport::Offset64:
                op = op::GetPartialObject64;
                params = {handle, static_cast<uint32_t>(offset),
                          static_cast<uint32_t>(offset >> 32), length};
                break;
            case PartialSupport::Offset32:
                if (offset > std::numeric_limits<uint32_t>::max()) return std::optional<uint64_t>();
                op = op::GetPartialObject;
                params = {handle, static_cast<uint32_t>(offset), length};
                break;
            case PartialSupport::Unsupported:
                return std::optional<uint64_t>();
        }

        DataIn got = KTRY(session_.data_in(op, params, sink, carry));
        if (got.code == rc::OK) {
            session_.partial_works();
            return std::optional<uint64_t>(got.bytes);
        }
        // Asking again with the other operation after bytes already reached
        // the sink would write them twice.
        bool refused =
            got.code == rc::OperationNotSupported || got.code == rc::ParameterNotSupported;
        if (!refused || got.bytes > 0) return errorf("GetPartialObject → 0x%04x", got.code);
        PartialSupport lower = session_.step_down_partial();
        debug_log(strf("GetPartialObject 0x%04x unsupported → %s", op, partial_support_name(lower)),
                  session_.env());
    }
}

// ---------------------------------------------------------------------------
// Uploads and new objects.

Result<uint32_t> Transfers::send_object_info(uint32_t parent, const std::string& name, bool is_dir,
                                             uint64_t size, const std::string& known_as) {
    uint32_t storage = session_.storage();
    std::vector<uint8_t> dataset = KTRY(object_info_dataset(storage, parent, name, is_dir, size));
    ResponseParams r = KTRY(
        session_.data_out(op::SendObjectInfo, {storage, parent}, Payload{Payload::Bytes{dataset}}));
    if (r.code != rc::OK)
        return errorf("couldn't create “%s” on the phone (MTP 0x%04x)",
                      shown_name(name, known_as).c_str(), r.code);
    // Response parameters: StorageID, ParentObject, ObjectHandle. A handle
    // that names no single object is no handle: deleting or renaming it
    // later would reach every object, or none.
    if (r.params.size() < 3 || !is_deletable_handle(r.params[2]))
        return Error("phone didn't return a handle for “" + shown_name(name, known_as) + "”");
    return r.params[2];
}

Result<uint32_t> Transfers::upload(uint32_t parent, const std::string& name,
                                   const std::string& local, uint64_t size,
                                   const std::string& known_as) {
    uint32_t handle = KTRY(send_object_info(parent, name, false, size, known_as));
    auto sent = session_.data_out(op::SendObject, {}, Payload{Payload::File{local, size}});
    // Whatever went wrong, the object SendObjectInfo made holds nothing
    // complete: a partial file must not stay under the real name.
    if (!sent.ok()) {
        (void)session_.delete_object(handle);
        return std::move(sent).error();
    }
    if (sent->code != rc::OK) {
        (void)session_.delete_object(handle);
        return errorf("upload of “%s” failed (MTP 0x%04x)", shown_name(name, known_as).c_str(),
                      sent->code);
    }
    return handle;
}

Status Transfers::set_name(uint32_t handle, const std::string& name) {
    NameAnswer answer = KTRY(objects_.send_name(handle, name));
    if (!answer.taken()) return Error("rename to “" + name + "” failed (" + answer.why() + ")");
    return {};
}

Status Transfers::check_object_size(uint32_t handle, uint64_t expected) {
    std::optional<uint64_t> size = objects_.object_size(handle);
    if (size) {
        if (*size != expected)
            return errorf("the phone holds %llu of %llu bytes", (unsigned long long)*size,
                          (unsigned long long)expected);
        return {};
    }
    // Without property lists a phone can only say "4 GiB or more".
    if (expected >= SIZE_UNKNOWN_32) return {};
    return Error("the phone didn't report the size");
}

Status Transfers::push(const std::string& local, const std::string& remote) {
    uint64_t size = KTRY(local_file_size(local));
    std::string name = KTRY(file_name(remote));
    std::string key = normalize(remote);
    if (key.empty()) return Error("refusing to replace the storage root");
    uint32_t parent = KTRY(objects_.resolve(parent_path(remote)));
    // The placement mends the folder's cached children at each step.
    uint32_t fresh = KTRY(place_upload(objects_, parent, name, local, size));
    objects_.forget(remote);
    if (is_cacheable_name(name)) objects_.remember(key, fresh);
    return {};
}

Status Transfers::mkdir(const std::string& path) {
    uint32_t parent = KTRY(objects_.resolve(parent_path(path)));
    std::string name = KTRY(file_name(path));
    std::string key = normalize(path);
    if (key.empty()) return Error("refusing to create the storage root");
    // Whether a folder of that name exists is the phone's to decide.
    uint32_t handle = KTRY(send_object_info(parent, name, true, 0));
    objects_.drop_index();
    if (is_cacheable_name(name)) objects_.remember(key, handle);
    objects_.note_added(parent, Child{handle, name, true, 0, std::nullopt});
    return {};
}

Status Transfers::delete_entry(const std::string& path) {
    uint32_t handle = KTRY(objects_.resolve(path));
    if (handle == ROOT_HANDLE) return Error("refusing to delete the storage root");
    // The handle may come from a cache: only the phone can say that it still
    // is the object of that name in that folder.
    uint32_t folder = KTRY(objects_.resolve(parent_path(path)));
    KTRY(objects_.confirm(handle, KTRY(file_name(path)), folder, path));
    // One DeleteObject takes a folder with its contents.
    KTRY_CTX(session_.delete_object(handle), "delete " + path);
    objects_.forget(path);
    objects_.note_removed(handle);
    return {};
}

Status Transfers::rename(const std::string& from, const std::string& to) {
    std::string from_parent = parent_path(from);
    std::string to_parent = parent_path(to);
    std::string from_name = KTRY(file_name(from));
    std::string to_name = KTRY(file_name(to));
    if (normalize(from).empty()) return Error("refusing to move the storage root");
    if (normalize(to).empty()) return Error("refusing to move onto the storage root");
    uint32_t handle = KTRY(objects_.resolve(from));
    // What a folder holds is what the phone lists now, never a kept list:
    // the object to change is the one under the name asked for (the cached
    // handle when it still is), and a name taken is taken whoever took it.
    auto named = [&](std::vector<Child>& kids) -> Result<std::vector<Child>::iterator> {
        auto it = std::find_if(kids.begin(), kids.end(), [&](const Child& c) {
            return c.handle == handle && c.name == from_name;
        });
        if (it == kids.end())
            it = std::find_if(kids.begin(), kids.end(),
                              [&](const Child& c) { return c.name == from_name; });
        if (it == kids.end()) return Error(from + " is no longer on the phone");
        return it;
    };
    auto name_taken = [&](const std::vector<Child>& kids, uint32_t moving) -> Status {
        for (const Child& c : kids)
            if (c.name == to_name && c.handle != moving)
                return Error("“" + to_name + "” already exists in the destination folder");
        return {};
    };

    if (normalize(from_parent) != normalize(to_parent)) {
        if (is_within(to_parent, from)) return Error("can't move “" + from_name + "” into itself");
        uint32_t source = KTRY(objects_.resolve(from_parent));
        uint32_t destination = KTRY(objects_.resolve(to_parent));
        if (destination == handle) return Error("can't move “" + from_name + "” into itself");

        std::vector<Child> kids = KTRY(objects_.fetch_children(source));
        Child child = std::move(*KTRY(named(kids)));
        handle = child.handle;
        objects_.forget(from);
        // The rename after the move must not meet a name the destination
        // already holds; checked before anything moves.
        if (from_name != to_name) KTRY(name_taken(KTRY(objects_.fetch_children(destination)), 0));

        DeviceMoveOps ops(objects_);
        handle = KTRY_CTX(move_checked(ops, child, source, destination, session_.env()),
                          "move " + from + " → " + to_parent);
        // Whatever the phone did (moved, copied, renumbered), both folders
        // are listed anew when next needed.
        objects_.drop_folders();
    } else if (from_name != to_name) {
        uint32_t folder = KTRY(objects_.resolve(from_parent));
        std::vector<Child> kids = KTRY(objects_.fetch_children(folder));
        handle = KTRY(named(kids))->handle;
        KTRY(name_taken(kids, handle));
        objects_.keep_children(folder, std::move(kids));
    }

    if (from_name != to_name) {
        KTRY(set_name(handle, to_name));
        objects_.note_renamed(handle, to_name);
    }
    objects_.forget(from);
    objects_.forget(to);
    if (is_cacheable_name(to_name)) objects_.remember(normalize(to), handle);
    return {};
}

}  // namespace korvel_core::mtp
