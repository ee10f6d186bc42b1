// Checked moves and the copy fallback.
#include "mtp/moves.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "lib/temp_dir.hpp"
#include "mtp/codes.hpp"
#include "mtp/paths.hpp"
#include "mtp/replace.hpp"
#include "mtp/transfers.hpp"
#include "mtp/variables.hpp"

namespace korvel_core::mtp {
namespace {

// One copy of a tree. `entered` holds the source folders being copied and
// the folders the copy created, so a listing that leads back into either
// (a folder moved into itself, a phone whose listings loop) stops the copy
// instead of running on. `copied` holds every source object copied whole.
struct CopyRun {
    MoveOps& ops;
    std::set<uint32_t> entered;
    std::set<uint32_t> copied;
};

Status copy_children_in(CopyRun& run, uint32_t source, uint32_t destination, int depth);

Result<uint32_t> copy_tree_in(CopyRun& run, const Child& child, uint32_t destination, int depth) {
    if (!child.is_dir) {
        uint32_t fresh = KTRY(run.ops.copy_file_into(child.handle, destination, child.name));
        run.copied.insert(child.handle);
        return fresh;
    }
    if (depth >= MAX_COPY_DEPTH)
        return Error(quoted(child.name) + " lies too deep in its folder to be copied");
    if (!run.entered.insert(child.handle).second)
        return Error(quoted(child.name) + " would be copied into itself");
    uint32_t fresh = KTRY(run.ops.create_folder(destination, child.name));
    run.entered.insert(fresh);
    Status filled = copy_children_in(run, child.handle, fresh, depth + 1);
    if (!filled.ok()) {
        (void)run.ops.delete_handle(fresh);
        return std::move(filled).error();
    }
    run.copied.insert(child.handle);
    return fresh;
}

Status copy_children_in(CopyRun& run, uint32_t source, uint32_t destination, int depth) {
    std::vector<Child> kids = KTRY(run.ops.list_children(source));
    for (const Child& c : kids) KTRY(copy_tree_in(run, c, destination, depth));
    return {};
}

// A folder is deleted with everything in it at the time of the delete, so
// anything that appeared in the source while it was being copied (a photo
// taken meanwhile) would be lost. Such a folder is kept.
Status check_all_copied(CopyRun& run, uint32_t folder, int depth) {
    std::vector<Child> kids = KTRY(run.ops.list_children(folder));
    for (const Child& c : kids) {
        if (!run.copied.count(c.handle)) return Error(quoted(c.name) + " appeared in it meanwhile");
        if (c.is_dir && depth < MAX_COPY_DEPTH) KTRY(check_all_copied(run, c.handle, depth + 1));
    }
    return {};
}

Result<uint32_t> move_by_copying(MoveOps& ops, const Child& child, uint32_t destination) {
    CopyRun run{ops, {}, {}};
    uint32_t fresh = KTRY_CTX(copy_tree_in(run, child, destination, 0),
                              "move " + quoted(child.name) + " by copying");
    std::string kept =
        quoted(child.name) + " was copied to the destination but the original couldn't be removed";
    if (child.is_dir) KTRY_CTX(check_all_copied(run, child.handle, 0), kept);
    KTRY_CTX(ops.delete_handle(child.handle), kept);
    return fresh;
}

}  // namespace

uint32_t move_parent_param(uint32_t parent) {
    return parent == ROOT_HANDLE ? 0 : parent;
}

Result<uint32_t> move_checked(MoveOps& ops, const Child& child, uint32_t source,
                              uint32_t destination, const Environment& env) {
    if (child.is_dir && destination == child.handle)
        return Error("can't move " + quoted(child.name) + " into itself");
    auto named = [&](const std::vector<Child>& kids) {
        return std::find_if(kids.begin(), kids.end(),
                            [&](const Child& c) { return c.name == child.name; });
    };
    std::vector<Child> there = KTRY(ops.list_children(destination));
    if (named(there) != there.end())
        return Error(quoted(child.name) + " already exists in the destination folder");

    uint16_t code = KTRY(ops.move_raw(child.handle, destination));
    if (code != rc::OK) {
        debug_log(
            strf("MoveObject(%s) → 0x%04x; copying instead", quoted(child.name).c_str(), code),
            env);
        return move_by_copying(ops, child, destination);
    }

    there = KTRY(ops.list_children(destination));
    std::vector<Child> here = KTRY(ops.list_children(source));
    auto found = named(there);
    bool in_destination = found != there.end();
    bool still_in_source = std::any_of(here.begin(), here.end(),
                                       [&](const Child& c) { return c.handle == child.handle; });
    if (in_destination && !still_in_source) return found->handle;
    if (in_destination)
        return Error("the phone reported moving " + quoted(child.name) +
                     " but it is now in both folders");
    if (!still_in_source)
        return Error(quoted(child.name) + " disappeared from the phone during the move");
    debug_log(strf("MoveObject(%s) answered OK but nothing moved; copying instead",
                   quoted(child.name).c_str()),
              env);
    return move_by_copying(ops, child, destination);
}

Result<uint32_t> copy_tree(MoveOps& ops, const Child& child, uint32_t destination) {
    CopyRun run{ops, {}, {}};
    return copy_tree_in(run, child, destination, 0);
}

// ---------------------------------------------------------------------------
// On an open phone.

Result<uint32_t> DeviceMoveOps::create_folder(uint32_t parent, const std::string& name) {
    return Transfers(objects_).send_object_info(parent, name, true, 0);
}

Status DeviceMoveOps::delete_handle(uint32_t handle) {
    return objects_.session().delete_object(handle);
}

Result<std::vector<Child>> DeviceMoveOps::list_children(uint32_t folder) {
    // A move is checked against the phone's own word.
    return objects_.fetch_children(folder);
}

Result<uint16_t> DeviceMoveOps::move_raw(uint32_t handle, uint32_t destination) {
    MtpSession& session = objects_.session();
    Transaction t = KTRY(session.transact(
        op::MoveObject, {handle, session.storage(), move_parent_param(destination)}, false));
    return t.code;
}

Result<uint32_t> DeviceMoveOps::copy_file_into(uint32_t source, uint32_t destination,
                                               const std::string& name) {
    std::string temp = user_temp_dir() + "/" +
                       strf("korvel-move-%u-%08x", objects_.session().platform().own_pid, source);
    // A file of that name can only be left over from an earlier copy of this
    // process id; the private file below is never opened over it.
    ::unlink(temp.c_str());
    auto copied = [&]() -> Result<uint32_t> {
        LocalFile file = KTRY(LocalFile::create_private(temp));
        Transfers transfers(objects_);
        KTRY(transfers.pull_handle_into(source, file.sink()));
        KTRY(file.finish());
        uint64_t size = KTRY(local_file_size(temp));
        std::string incomplete = "the copy of " + quoted(name) + " is incomplete";
        KTRY_CTX(transfers.check_object_size(source, size), incomplete);
        Placement copy{destination, name, temp, size, std::nullopt, {}, incomplete};
        return place_file(objects_, copy);
    }();
    ::unlink(temp.c_str());
    return copied;
}

}  // namespace korvel_core::mtp
