/*
 * Serves the simulated phone's operations for partial downloads, uploads, deletion, renames and
 * moves from one State object, which every installed handler and the command hook share through a
 * shared_ptr. Each handler checks the request against the PhoneStore, uses ChangeBehaviour to
 * choose among the answers real phones give, logs what it saw in ChangeRecord and reports protocol
 * breaches through the phone's violation call. An upload takes two commands in order:
 * SendObjectInfo makes the object and remembers it in awaiting, and the next SendObject fills it.
 * Delayed moves wait in a queue that the command hook counts down.
 */
#include "testing/phone/phone_changes.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "lib/error.hpp"
#include "testing/phone/ptp_wire.hpp"

namespace korvel_testing {

using korvel_core::strf;
using namespace ptp;

namespace {

constexpr uint16_t RC_INCOMPLETE_TRANSFER = 0x2007;
constexpr uint16_t RC_INVALID_OBJECT_PROP_VALUE = 0xA803;
// Deeper than any real phone nests folders; stops walks of looping parents.
constexpr int MAX_WALK = 1000;

// PTP strings read one after the other, noting a missing terminator, which
// the wire codec would not see.
struct StringReader {
    // bytes is the whole buffer, at is the offset of the next string's count byte, and
    // unterminated stays set once any string read so far lacked its NUL.
    std::span<const uint8_t> bytes;
    size_t at = 0;
    bool unterminated = false;

    // Each PTP string is a count byte followed by that many UTF-16 units, the terminator included.
    // For example, at 52 with count 5 needs bytes 52 to 62 and moves at to 63. A count of 0 is the
    // empty string with no units. Gives none, leaving at unchanged, when the count byte or its
    // units run past the end.
    std::optional<std::string> next() {
        if (at >= bytes.size()) return std::nullopt;
        size_t count = bytes[at];
        if (at + 1 + 2 * count > bytes.size()) return std::nullopt;
        std::string value;
        if (count > 0) {
            // The codec reads from the count byte itself; the terminator check below looks at the
            // raw last unit instead.
            Unpacker whole(bytes.subspan(at));
            value = *whole.str();
            size_t last = at + 1 + 2 * (count - 1);
            if (bytes[last] != 0 || bytes[last + 1] != 0) unterminated = true;
        }
        at += 1 + 2 * count;
        return value;
    }
};

// Walks up parent links from candidate and is true when it meets ancestor, including when
// candidate equals ancestor. Reaching the top (parent 0), a handle not in the store or MAX_WALK
// steps ends the walk with false.
bool is_below(const PhoneStore& store, uint32_t candidate, uint32_t ancestor) {
    uint32_t h = candidate;
    for (int i = 0; i < MAX_WALK && h != 0; ++i) {
        if (h == ancestor) return true;
        const PhoneObject* o = store.find(h);
        if (!o) return false;
        h = o->parent;
    }
    return false;
}

// Adds a copy of handle under parent and, for a folder, copies each child beneath the new handle
// depth first; gives the copy's handle. handle must be in the store. Skipping fresh keeps a copy
// placed directly inside its own source from being copied again, and depth stops the recursion at
// MAX_WALK.
uint32_t copy_tree_in_store(PhoneStore& store, uint32_t handle, uint32_t parent, int depth) {
    PhoneObject copy = *store.find(handle);
    copy.parent = parent;
    uint32_t fresh = store.add(copy);
    if (copy.is_dir() && depth < MAX_WALK) {
        for (uint32_t child : store.children(0xFFFFFFFF, handle))
            if (child != fresh) copy_tree_in_store(store, child, fresh, depth + 1);
    }
    return fresh;
}

// Folder parameter as phones take it: 0 and 0xFFFFFFFF both mean the top
// level, stored as parent 0.
uint32_t stored_parent(uint32_t param) {
    return param == ROOT_PARENT ? 0 : param;
}

// True when another object directly in the folder has this name. except is the handle to leave
// out, so renaming an object to its own name passes; uploads pass 0. parent 0 is the top level,
// whose listing is limited to storage, while a folder's contents are listed across every storage.
bool name_taken(const PhoneStore& store, uint32_t storage, uint32_t parent, const std::string& name,
                uint32_t except) {
    uint32_t folder = parent == 0 ? ROOT_PARENT : parent;
    for (uint32_t h : store.children(parent == 0 ? storage : 0xFFFFFFFF, folder)) {
        const PhoneObject* o = store.find(h);
        if (h != except && o->name == name) return true;
    }
    return false;
}

}  // namespace

// Reads the 52-byte fixed part field by field. A read that runs out leaves its field at zero; the
// length check afterwards catches that, since exactly 52 bytes are consumed only when every fixed
// read succeeded. The four strings follow, and any bytes after the keywords are counted in
// trailing rather than refused.
std::optional<ObjectInfoDataset> decode_object_info(std::span<const uint8_t> bytes) {
    Unpacker in(bytes);
    ObjectInfoDataset d;
    auto u16 = [&](uint16_t& out) {
        if (auto v = in.u16()) out = *v;
    };
    auto u32 = [&](uint32_t& out) {
        if (auto v = in.u32()) out = *v;
    };
    u32(d.storage);
    u16(d.format);
    u16(d.protection);
    u32(d.compressed_size);
    u16(d.thumb_format);
    u32(d.thumb_size);
    u32(d.thumb_width);
    u32(d.thumb_height);
    u32(d.image_width);
    u32(d.image_height);
    u32(d.image_depth);
    u32(d.parent);
    u16(d.association_type);
    u32(d.association_desc);
    u32(d.sequence);
    if (bytes.size() < 52 || in.left() != bytes.size() - 52) return std::nullopt;

    StringReader strings{bytes, 52};
    std::string* fields[] = {&d.filename, &d.capture_date, &d.modification_date, &d.keywords};
    for (std::string* f : fields) {
        auto s = strings.next();
        if (!s) return std::nullopt;
        *f = std::move(*s);
    }
    d.unterminated = strings.unterminated;
    d.trailing = bytes.size() - strings.at;
    return d;
}

// Works breadth first from handle. seen keeps a repeated child or a loop of parents from being
// visited twice, and an unknown handle is skipped, so a missing start gives an empty list. Nothing
// is removed until the walk ends, so children() still finds each folder's contents; handles come
// back in walk order, handle first.
std::vector<uint32_t> remove_tree(PhoneStore& store, uint32_t handle) {
    std::vector<uint32_t> removed;
    std::set<uint32_t> seen;
    std::deque<uint32_t> queue{handle};
    while (!queue.empty()) {
        uint32_t h = queue.front();
        queue.pop_front();
        if (!seen.insert(h).second) continue;
        const PhoneObject* o = store.find(h);
        if (!o) continue;
        if (o->is_dir())
            for (uint32_t c : store.children(0xFFFFFFFF, h)) queue.push_back(c);
        removed.push_back(h);
    }
    for (uint32_t h : removed) store.remove(h);
    return removed;
}

// ROOT_PARENT lists only the top level of storage; any other folder is listed across every
// storage.
std::vector<std::string> names_in(const PhoneStore& store, uint32_t folder, uint32_t storage) {
    std::vector<std::string> out;
    for (uint32_t h : store.children(folder == ROOT_PARENT ? storage : 0xFFFFFFFF, folder))
        out.push_back(store.find(h)->name);
    return out;
}

// Searches the folder in the same way as names_in and gives the first match in store order.
std::optional<uint32_t> find_named(const PhoneStore& store, uint32_t folder,
                                   const std::string& name, uint32_t storage) {
    for (uint32_t h : store.children(folder == ROOT_PARENT ? storage : 0xFFFFFFFF, folder))
        if (store.find(h)->name == name) return h;
    return std::nullopt;
}

// behaviour and record are what PhoneChanges hands out; awaiting and delayed carry state from one
// command to a later one.
struct PhoneChanges::State {
    explicit State(SimPhone& p) : phone(p) {}
    SimPhone& phone;
    ChangeBehaviour behaviour;
    ChangeRecord record;

    // The file made by SendObjectInfo and the size its dataset declared, waiting for the
    // SendObject that fills it.
    struct Awaiting {
        uint32_t handle = 0;
        uint32_t declared = 0;
    };
    std::optional<Awaiting> awaiting;
    // A move answered OK but not yet done; left counts the command-hook calls remaining before it
    // is applied.
    struct DelayedMove {
        uint32_t handle = 0;
        uint32_t parent = 0;
        int left = 0;
    };
    std::vector<DelayedMove> delayed;

    PhoneStore& store() { return phone.store(); }

    // Serves both partial-read operations, telling them apart by r.code; a disabled one answers
    // partial_refusal. GetPartialObject64 splits its offset over params 1 (low) and 2 (high) and
    // takes the length from param 3, so params 0x10 and 1 give offset 0x100000010.
    PhoneReply partial_read(const PhoneRequest& r) {
        bool wide = r.code == phone_ops::GET_PARTIAL_OBJECT_64;
        if (!(wide ? behaviour.partial64 : behaviour.partial32))
            return PhoneReply::rc(behaviour.partial_refusal);
        PartialRead read{r.code, r.param(0), 0, 0, 0};
        if (wide) {
            read.offset = r.param(1) | static_cast<uint64_t>(r.param(2)) << 32;
            read.length = r.param(3);
        } else {
            read.offset = r.param(1);
            read.length = r.param(2);
        }
        const PhoneObject* o = store().find(read.handle);
        if (!o || o->is_dir()) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);

        // Clamped to what remains: size 100, offset 90 and length 50 give n 10, and an offset at
        // or past the end sends 0 bytes.
        uint64_t left = read.offset >= o->size ? 0 : o->size - read.offset;
        uint64_t n = std::min<uint64_t>(read.length, left);
        // With partial_short_times at -1 every read is shortened; a positive count shortens that
        // many reads and then reaches 0, after which reads are whole again.
        if (behaviour.partial_at_most && behaviour.partial_short_times != 0) {
            n = std::min(n, *behaviour.partial_at_most);
            if (behaviour.partial_short_times > 0) --behaviour.partial_short_times;
        }
        read.sent = n;
        record.partial_reads.push_back(read);
        PhoneReply reply;
        reply.params = {static_cast<uint32_t>(n)};
        // Stored content is served as a view; an object without content, such as an upload too
        // large to keep, yields the generated pattern at the same offset.
        reply.data =
            std::vector<Piece>{o->content ? Piece::view(o->content, read.offset, n)
                                          : Piece::generated(pattern_fill, read.offset, n)};
        return reply;
    }

    // Any earlier awaiting upload is dropped first, so SendObject only fills the object of the
    // latest SendObjectInfo, and one that fails leaves none. Mismatches between dataset and
    // command, an unexpected format or association type and badly ended strings become violations
    // without stopping the upload. Only an unreadable dataset, an empty name, an unknown storage,
    // a parent that is not a folder or a refused duplicate are turned away.
    PhoneReply send_object_info(const PhoneRequest& r) {
        awaiting.reset();
        std::optional<ObjectInfoDataset> d = decode_object_info(r.data);
        if (!d) {
            phone.violation(strf("unreadable ObjectInfo dataset of %zu bytes", r.data.size()));
            return PhoneReply::rc(RC_INVALID_PARAMETER);
        }
        record.object_infos.push_back(*d);
        uint32_t storage = r.param(0);
        uint32_t parent = r.param(1);
        // The parents are compared raw, so a dataset parent of 0 against a command parent of
        // 0xFFFFFFFF is a violation, though both mean the top level.
        if (d->storage != storage)
            phone.violation(
                strf("ObjectInfo storage 0x%08x, command storage 0x%08x", d->storage, storage));
        if (d->parent != parent)
            phone.violation(
                strf("ObjectInfo parent 0x%08x, command parent 0x%08x", d->parent, parent));
        bool folder = d->format == FORMAT_ASSOCIATION;
        if (!folder && d->format != FORMAT_UNDEFINED)
            phone.violation(strf("ObjectInfo format 0x%04x", d->format));
        if (d->association_type != (folder ? 1 : 0))
            phone.violation(
                strf("association type %u for format 0x%04x", d->association_type, d->format));
        if (d->unterminated || d->trailing != 0)
            phone.violation(strf("ObjectInfo strings: unterminated %d, %zu bytes after them",
                                 d->unterminated, d->trailing));
        if (d->filename.empty()) return PhoneReply::rc(RC_INVALID_PARAMETER);

        auto ids = store().storages();
        if (std::find(ids.begin(), ids.end(), storage) == ids.end())
            return PhoneReply::rc(RC_INVALID_STORAGE_ID);
        uint32_t stored = stored_parent(parent);
        if (stored != 0) {
            const PhoneObject* p = store().find(stored);
            if (!p || !p->is_dir()) return PhoneReply::rc(RC_INVALID_PARENT_OBJECT);
        }
        if (behaviour.upload_duplicates == DuplicateNames::Refuse &&
            name_taken(store(), storage, stored, d->filename, 0))
            return PhoneReply::rc(RC_GENERAL_ERROR);
        // Overwrite applies only to files. Only the first file of that name is removed, and its
        // handle is recorded as deleted; a folder of that name stays beside the new object.
        if (behaviour.upload_duplicates == DuplicateNames::Overwrite && !folder) {
            uint32_t folder_of = stored == 0 ? ROOT_PARENT : stored;
            for (uint32_t h : store().children(stored == 0 ? storage : 0xFFFFFFFF, folder_of)) {
                const PhoneObject* there = store().find(h);
                if (there && !there->is_dir() && there->name == d->filename) {
                    for (uint32_t gone : remove_tree(store(), h)) record.deleted.push_back(gone);
                    break;
                }
            }
        }

        PhoneObject o;
        o.storage = storage;
        o.parent = stored;
        o.name = d->filename;
        o.format = folder ? FORMAT_ASSOCIATION : FORMAT_UNDEFINED;
        o.size = folder ? 0 : d->compressed_size;
        o.content = std::make_shared<const std::vector<uint8_t>>();
        o.modified = "20240601T100000";
        uint32_t handle = store().add(std::move(o));
        // A folder is complete at once; only a file waits for SendObject.
        if (!folder) awaiting = Awaiting{handle, d->compressed_size};
        PhoneReply reply;
        // By default the parent goes back as the command sent it, not as it is stored.
        reply.params =
            behaviour.object_info_reply.value_or(std::vector<uint32_t>{storage, parent, handle});
        return reply;
    }

    // Takes the awaiting object and clears it before any check, so a failed SendObject needs a
    // fresh SendObjectInfo. A declared 0xFFFFFFFF accepts any payload of at least that many bytes;
    // every other size must match exactly, so a declared 1000 with 999 bytes sent is a violation
    // and INCOMPLETE_TRANSFER.
    PhoneReply send_object(const PhoneRequest& r) {
        if (!awaiting) return PhoneReply::rc(RC_NO_VALID_OBJECT_INFO);
        Awaiting a = *awaiting;
        awaiting.reset();
        PhoneObject* o = store().find(a.handle);
        if (!o) return PhoneReply::rc(RC_NO_VALID_OBJECT_INFO);
        bool big = a.declared == 0xFFFFFFFF;
        if (big ? r.data_size < 0xFFFFFFFFull : r.data_size != a.declared) {
            phone.violation(strf("SendObject carried %llu bytes after ObjectInfo declared %u",
                                 static_cast<unsigned long long>(r.data_size), a.declared));
            return PhoneReply::rc(RC_INCOMPLETE_TRANSFER);
        }
        // keep_at_most truncates what is stored while the answer stays OK; the hash below still
        // covers everything that was sent.
        uint64_t kept = std::min(r.data_size, behaviour.keep_at_most.value_or(r.data_size));
        o->size = kept;
        if (r.data_kept) {
            o->content = std::make_shared<const std::vector<uint8_t>>(
                r.data.begin(), r.data.begin() + static_cast<ptrdiff_t>(kept));
        } else {
            // Too large to keep: reads give the pattern, the hash tells what
            // came.
            o->content = nullptr;
        }
        record.upload_hashes[a.handle] = r.data_hash;
        return PhoneReply::rc(RC_OK);
    }

    // Every request is logged, refused ones too, before 0 and 0xFFFFFFFF are turned away; a known
    // handle has its whole subtree removed.
    PhoneReply delete_object(const PhoneRequest& r) {
        uint32_t h = r.param(0);
        record.delete_requests.push_back(h);
        if (h == 0 || h == 0xFFFFFFFF) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
        if (!store().find(h)) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
        for (uint32_t gone : remove_tree(store(), h)) record.deleted.push_back(gone);
        return PhoneReply::rc(RC_OK);
    }

    // Reparents handle. With new_handle it then re-adds the object under a fresh handle, points
    // every direct child at the fresh handle and removes the old one, so the old handle no longer
    // resolves. An object already gone, such as one deleted before a delayed move fell due, is
    // ignored.
    void apply_move(uint32_t handle, uint32_t parent, bool new_handle) {
        PhoneObject* o = store().find(handle);
        if (!o) return;
        o->parent = parent;
        if (!new_handle) return;
        uint32_t fresh = store().add(*o);
        for (uint32_t h : store().all())
            if (store().find(h)->parent == handle) store().find(h)->parent = fresh;
        store().remove(handle);
    }

    // The destination folder comes from param 2, and param 1 is not read. Each request is counted,
    // refused ones too. is_below refuses a destination that is the moved object itself or lies
    // inside it.
    PhoneReply move_object(const PhoneRequest& r) {
        ++record.moves;
        uint32_t handle = r.param(0);
        uint32_t parent = stored_parent(r.param(2));
        const PhoneObject* o = store().find(handle);
        if (!o) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
        if (parent != 0) {
            const PhoneObject* p = store().find(parent);
            if (!p || !p->is_dir()) return PhoneReply::rc(RC_INVALID_PARENT_OBJECT);
            if (is_below(store(), parent, handle)) return PhoneReply::rc(RC_INVALID_PARENT_OBJECT);
        }
        switch (behaviour.move) {
            case MoveAnswer::Correct:
            case MoveAnswer::NewHandle:
                apply_move(handle, parent, behaviour.move == MoveAnswer::NewHandle);
                break;
            case MoveAnswer::NothingMoved:
                break;
            case MoveAnswer::Copied:
                copy_tree_in_store(store(), handle, parent, 0);
                break;
            case MoveAnswer::Refused:
                return PhoneReply::rc(behaviour.move_refusal);
            case MoveAnswer::Delayed:
                delayed.push_back({handle, parent, behaviour.move_delay});
                break;
        }
        return PhoneReply::rc(RC_OK);
    }

    // Each hook call counts every queued move down and applies, under its original handle, those
    // that drop below zero: move_delay 0 applies on the first call after queueing, 2 on the third.
    // erase_if then drops exactly the moves that were applied.
    void on_command(const PhoneRequest&) {
        for (DelayedMove& m : delayed)
            if (--m.left < 0) apply_move(m.handle, m.parent, false);
        std::erase_if(delayed, [](const DelayedMove& m) { return m.left < 0; });
    }

    // Only the file name property can be set, and the data must be one terminated string that
    // fills it exactly, or the request is a violation. The checks then run in order: empty name,
    // rename_refusal, then duplicates; any refusal leaves the name as it was. Only Refuse is
    // checked, so Overwrite renames just as Allow does.
    PhoneReply set_prop_value(const PhoneRequest& r) {
        uint32_t handle = r.param(0);
        if (r.param(1) != PROP_OBJECT_FILE_NAME) return PhoneReply::rc(RC_INVALID_OBJECT_PROP_CODE);
        PhoneObject* o = store().find(handle);
        if (!o) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
        StringReader reader{r.data};
        std::optional<std::string> name = reader.next();
        if (!name || reader.at != r.data.size() || reader.unterminated) {
            phone.violation(
                strf("SetObjectPropValue with a malformed %zu-byte string", r.data.size()));
            return PhoneReply::rc(RC_INVALID_OBJECT_PROP_VALUE);
        }
        if (name->empty()) return PhoneReply::rc(RC_INVALID_OBJECT_PROP_VALUE);
        if (behaviour.rename_refusal) return PhoneReply::rc(*behaviour.rename_refusal);
        if (behaviour.rename_duplicates == DuplicateNames::Refuse &&
            name_taken(store(), o->storage, o->parent, *name, handle))
            return PhoneReply::rc(RC_GENERAL_ERROR);
        o->name = *name;
        return PhoneReply::rc(RC_OK);
    }
};

// Each handler captures its own copy of the shared_ptr, so State lives as long as the phone keeps
// any of them, even after this PhoneChanges is gone. Both partial-read codes share one handler.
PhoneChanges::PhoneChanges(SimPhone& phone) : state_(std::make_shared<State>(phone)) {
    std::shared_ptr<State> s = state_;
    auto partial = [s](const PhoneRequest& r) { return s->partial_read(r); };
    phone.set_operation(phone_ops::GET_PARTIAL_OBJECT_64, {false, partial});
    phone.set_operation(phone_ops::GET_PARTIAL_OBJECT, {false, partial});
    phone.set_operation(OP_SEND_OBJECT_INFO,
                        {true, [s](const PhoneRequest& r) { return s->send_object_info(r); }});
    phone.set_operation(OP_SEND_OBJECT,
                        {true, [s](const PhoneRequest& r) { return s->send_object(r); }});
    phone.set_operation(OP_DELETE_OBJECT,
                        {false, [s](const PhoneRequest& r) { return s->delete_object(r); }});
    phone.set_operation(phone_ops::MOVE_OBJECT,
                        {false, [s](const PhoneRequest& r) { return s->move_object(r); }});
    phone.set_operation(phone_ops::SET_OBJECT_PROP_VALUE,
                        {true, [s](const PhoneRequest& r) { return s->set_prop_value(r); }});
    phone.add_command_hook([s](const PhoneRequest& r) { s->on_command(r); });
}

// Both return references into the shared state, valid while this object holds it.
ChangeBehaviour& PhoneChanges::behaviour() {
    return state_->behaviour;
}
const ChangeRecord& PhoneChanges::record() const {
    return state_->record;
}

}  // namespace korvel_testing
