/*
 * Wraps one open phone link, which is either a direct USB link or a shared bridge link, and puts
 * the MTP operations on top of it. std::visit chooses the branch for the link kind, so command,
 * data_in and data_out behave the same whichever kind is open. Folder listings use
 * GetObjectHandles. For large folders they then try four depth-1 property lists, and otherwise
 * fall back to one GetObjectInfo per child. Paths resolve by walking from the root one folder at a
 * time, and every handle found goes into the `paths` cache; forget and invalidate drop cached
 * entries along with the search state.
 */
#include "mtp/device.hpp"

#include <algorithm>

#include "mtp/codes.hpp"
#include "mtp/paths.hpp"
#include "mtp/transfers.hpp"

namespace korvel_core::mtp {
namespace {

// Merges several lambdas into one visitor, so std::visit calls the lambda whose parameter matches
// the variant's current alternative, Link::Usb or Link::Icc.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{lambda, lambda} deduce its base types from the lambdas it is given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const char* partial_support_name(PartialSupport value) {
    switch (value) {
        case PartialSupport::Unknown:
            return "Unknown";
        case PartialSupport::Offset64:
            return "Offset64";
        case PartialSupport::Offset32:
            return "Offset32";
        case PartialSupport::Unsupported:
            return "Unsupported";
    }
    // Reached only for a value outside the four enumerators, such as an integer cast into the
    // enum.
    return "Unknown";
}

bool is_cacheable_name(const std::string& name) {
    // The two-argument string is needed because a plain "/\0" literal would end at the NUL and
    // search for '/' alone.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

void MtpDevice::remember(const std::string& key, uint32_t handle) {
    // The root is always ROOT_HANDLE; a cached root would send every later
    // walk into whatever object once produced the empty key (such as a
    // top-level folder named "sdcard").
    if (!key.empty()) paths[key] = handle;
}

Result<Transaction> MtpDevice::transact_with_timeout(uint16_t op,
                                                     const std::vector<uint32_t>& params,
                                                     bool expect_data,
                                                     std::chrono::milliseconds timeout) {
    // The USB link has its own transaction call. The bridge only offers exchange, so the data
    // phase is rebuilt into a Transaction here.
    return std::visit(
        Overloaded{[&](Link::Usb& usb) {
                       return usb.link->transact_with_timeout(op, params, expect_data, timeout);
                   },
                   [&](Link::Icc& shared) -> Result<Transaction> {
                       std::vector<uint8_t> data;
                       ByteSink collect = [&](std::span<const uint8_t> bytes) {
                           // Without expect_data the bytes are still accepted but dropped, so the
                           // exchange runs to its response and `data` stays empty.
                           if (expect_data) data.insert(data.end(), bytes.begin(), bytes.end());
                           return Status();
                       };
                       ResponseParams r =
                           KTRY(shared.link->exchange(op, params, nullptr, collect, timeout));
                       return Transaction{r.code, std::move(data)};
                   }},
        link.transport);
}

Result<Transaction> MtpDevice::transact(uint16_t op, const std::vector<uint32_t>& params,
                                        bool expect_data) {
    return transact_with_timeout(op, params, expect_data, object_timing::TRANSACTION);
}

Result<std::vector<uint8_t>> MtpDevice::command(uint16_t op, const std::vector<uint32_t>& params,
                                                bool expect_data) {
    Transaction t = KTRY(transact(op, params, expect_data));
    // A transport failure already returned through KTRY. Here a phone that answered anything but
    // OK becomes an error naming both codes.
    if (t.code != rc::OK) return errorf("op 0x%04x → MTP response 0x%04x", op, t.code);
    return std::move(t.data);
}

// Streams the data phase into `sink` instead of buffering it, and hands back the raw response code
// without checking it; the caller decides what counts as success.
Result<uint16_t> MtpDevice::data_in(uint16_t op, const std::vector<uint32_t>& params,
                                    const ByteSink& sink) {
    return std::visit(
        Overloaded{[&](Link::Usb& usb) -> Result<uint16_t> {
                       KTRY(usb.link->send_command(op, params));
                       RawResponse r = KTRY(usb.link->stream_in(sink));
                       return r.code;
                   },
                   [&](Link::Icc& shared) -> Result<uint16_t> {
                       ResponseParams r = KTRY(shared.link->exchange(
                           op, params, nullptr, sink, icc::bridge_timing::DATA_PHASE));
                       return r.code;
                   }},
        link.transport);
}

Result<ResponseParams> MtpDevice::data_out(uint16_t op, const std::vector<uint32_t>& params,
                                           const Payload& payload) {
    return std::visit(
        Overloaded{[&](Link::Usb& usb) -> Result<ResponseParams> {
                       // Bytes already in memory are sent as they are; a file payload is opened
                       // first.
                       if (const auto* bytes = std::get_if<Payload::Bytes>(&payload.source))
                           return usb.link->data_out(op, params, bytes_source(bytes->data));
                       // Opened before the command goes out: a phone is
                       // never left waiting for a data phase that cannot come.
                       const Payload::File& file = std::get<Payload::File>(payload.source);
                       FileSource local = KTRY(FileSource::open(std::string(file.path), file.size));
                       return usb.link->data_out(op, params, local.source());
                   },
                   [&](Link::Icc& shared) {
                       // A data phase in reply to ours is not ours to keep.
                       ByteSink discard = [](std::span<const uint8_t>) { return Status(); };
                       // The bridge takes the payload itself; the sink only swallows any data the
                       // phone sends back.
                       return shared.link->exchange(op, params, &payload, discard,
                                                    icc::bridge_timing::DATA_PHASE);
                   }},
        link.transport);
}

bool MtpDevice::link_gone() {
    // The bridge's failures do not say whether the phone went away.
    return std::visit(Overloaded{[](Link::Usb& usb) { return usb.link->device_gone(); },
                                 [](Link::Icc&) { return false; }},
                      link.transport);
}

uint64_t MtpDevice::commands_sent() {
    // The bridge link counts no commands, so it always reports zero.
    return std::visit(Overloaded{[](Link::Usb& usb) { return usb.link->commands_sent(); },
                                 [](Link::Icc&) { return uint64_t{0}; }},
                      link.transport);
}

std::optional<PropMap> MtpDevice::prop_list(uint32_t handle, uint16_t prop, uint32_t depth) {
    // The parameters are handle, format 0, the property, group 0 and the depth. Every failure
    // returns none after a log line, and the callers treat none as "use another way".
    auto t = transact_with_timeout(op::GetObjectPropList, {handle, 0, prop, 0, depth}, true,
                                   object_timing::PROP_LIST);
    const Environment& env = *platform.env;
    if (!t.ok()) {
        debug_log(strf("GetObjectPropList(0x%08x, 0x%04x, depth %u): %s", handle, prop, depth,
                       t.error().alt().c_str()),
                  env);
        return std::nullopt;
    }
    if (t->code != rc::OK) {
        debug_log(strf("GetObjectPropList(0x%08x, 0x%04x, depth %u) → 0x%04x", handle, prop, depth,
                       t->code),
                  env);
        return std::nullopt;
    }
    auto map = parse_prop_list(t->data);
    if (!map) {
        debug_log(strf("GetObjectPropList(0x%08x, 0x%04x): unparseable %zu bytes", handle, prop,
                       t->data.size()),
                  env);
    }
    return map;
}

Result<std::vector<Child>> MtpDevice::children(uint32_t parent) {
    // The parameters are the session's storage, format 0 for any format, and the parent.
    std::vector<uint8_t> data = KTRY(command(op::GetObjectHandles, {storage, 0, parent}, true));
    std::vector<uint32_t> handles = parse_u32_array(data);

    // Property lists are tried only for folders with at least PROP_LIST_MIN_CHILDREN handles,
    // while this session has not found them ignored and NO_PROP_LIST_VAR is unset.
    if (handles.size() >= object_timing::PROP_LIST_MIN_CHILDREN && !children_lists_ignored &&
        !platform.env->has(NO_PROP_LIST_VAR)) {
        if (auto list = children_via_prop_list(parent, handles)) return std::move(*list);
    }
    std::vector<Child> out;
    out.reserve(handles.size());
    for (uint32_t h : handles) {
        // One round trip per child, and one failed GetObjectInfo fails the whole listing.
        std::vector<uint8_t> info = KTRY(command(op::GetObjectInfo, {h}, true));
        out.push_back(parse_object_info(h, info));
    }
    return out;
}

std::optional<std::vector<Child>> MtpDevice::children_via_prop_list(
    uint32_t parent, const std::vector<uint32_t>& handles) {
    // Phones take the root's children as the children of object 0.
    uint32_t param = parent == ROOT_HANDLE ? 0 : parent;
    auto names = prop_list(param, prop::ObjectFileName, 1);
    if (!names) return std::nullopt;
    // The names are checked before the other three lists are requested, so a phone that answers
    // about the wrong objects costs only one request.
    if (!describes_children(*names, handles)) return std::nullopt;
    auto formats = prop_list(param, prop::ObjectFormat, 1);
    if (!formats) return std::nullopt;
    auto sizes = prop_list(param, prop::ObjectSize, 1);
    if (!sizes) return std::nullopt;
    // Dates are optional: a missing list gives an empty map, and each child's modified time is
    // then left empty.
    PropMap dates = prop_list(param, prop::DateModified, 1).value_or(PropMap{});

    std::vector<Child> out;
    out.reserve(handles.size());
    for (uint32_t h : handles) {
        auto child = Child::from_props(h, *names, *formats, *sizes, dates);
        // One child without a usable name, format or size discards the whole result, and
        // children() falls back to ObjectInfo for every handle.
        if (!child) return std::nullopt;
        out.push_back(std::move(*child));
    }
    return out;
}

bool MtpDevice::describes_children(const PropMap& names, const std::vector<uint32_t>& handles) {
    // It is enough for one handle to appear among the names; the check for a name per child comes
    // later in from_props.
    bool any =
        std::any_of(handles.begin(), handles.end(), [&](uint32_t h) { return names.count(h) > 0; });
    if (!any && !handles.empty()) {
        // Not a broken list but a phone that ignores the depth (umtprd
        // describes the folder itself): it will do so for every folder of
        // this session, and the other lists would be asked in vain.
        children_lists_ignored = true;
        debug_log("property lists of depth 1 describe no child: listing by ObjectInfo",
                  *platform.env);
    }
    return any;
}

void MtpDevice::refresh_storage() {
    // Storage IDs can be empty for a while, for example until the phone grants access. After the
    // last failed attempt `storage` keeps its earlier value and there is no sleep.
    for (int attempt = 1; attempt <= object_timing::STORAGE_ATTEMPTS; ++attempt) {
        auto data = command(op::GetStorageIDs, {}, true);
        if (data.ok()) {
            std::vector<uint32_t> ids = parse_u32_array(*data);
            if (!ids.empty()) {
                // Only the first storage ID is used.
                storage = ids.front();
                return;
            }
        }
        if (attempt < object_timing::STORAGE_ATTEMPTS)
            platform.clock->sleep_for(object_timing::STORAGE_RETRY_SLEEP);
    }
}

Result<uint32_t> MtpDevice::resolve(const std::string& path) {
    std::string key = normalize(path);
    // A hit on the full key skips the walk entirely.
    if (auto it = paths.find(key); it != paths.end()) return it->second;

    uint32_t handle = ROOT_HANDLE;
    std::string walked;
    bool caching = true;
    size_t pos = 0;
    // Using `<=` lets the text after the last slash be handled as a component. For "a/b": pos 0
    // gives "a" with pos 2, then "b" with pos 4, which ends the loop.
    while (pos <= key.size()) {
        size_t slash = key.find('/', pos);
        if (slash == std::string::npos) slash = key.size();
        std::string component = key.substr(pos, slash - pos);
        pos = slash + 1;
        // Leading, trailing and doubled slashes give empty components, and these are skipped.
        if (component.empty()) continue;

        // Each component costs a full listing of its parent folder.
        std::vector<Child> kids = KTRY(children(handle));
        auto it = std::find_if(kids.begin(), kids.end(),
                               [&](const Child& c) { return c.name == component; });
        // When the phone lists two children with the same name, the first one listed wins.
        if (it == kids.end()) return Error("no such folder: " + component);
        handle = it->handle;
        walked += "/" + component;
        // A "." or ".." the phone itself lists is walked like any name, but
        // keys through it would shadow real paths: stop caching there.
        caching = caching && is_cacheable_name(component);
        if (caching) remember(walked, handle);
    }
    return handle;
}

void MtpDevice::forget(const std::string& path) {
    search.reset();
    std::string key = normalize(path);
    // Matching on the key plus "/" drops everything beneath "x" but spares a sibling such as "xy".
    std::string prefix = key + "/";
    for (auto it = paths.begin(); it != paths.end();) {
        if (it->first == key || it->first.compare(0, prefix.size(), prefix) == 0)
            it = paths.erase(it);
        else
            ++it;
    }
}

void MtpDevice::invalidate() {
    paths.clear();
    search.reset();
}

std::optional<uint64_t> MtpDevice::object_size(uint32_t handle) {
    // Depth 0 asks about the object itself, and ObjectSize there is 64 bits wide. ObjectInfo is
    // used only when that fails.
    if (auto sizes = prop_list(handle, prop::ObjectSize, 0)) {
        auto it = sizes->find(handle);
        if (it != sizes->end() && it->second.as_int()) return *it->second.as_int();
    }
    auto info = command(op::GetObjectInfo, {handle}, true);
    if (!info.ok()) return std::nullopt;
    uint64_t size = parse_object_info(handle, *info).size;
    // The 32-bit ObjectInfo field says 0xFFFFFFFF for anything of 4 GiB or
    // more: the real size is unknown.
    if (size == 0xFFFFFFFF) return std::nullopt;
    return size;
}

Result<std::vector<Entry>> MtpDevice::list_dir(const std::string& path) {
    // The storage is read lazily, on the first listing that finds none set.
    if (storage == 0) refresh_storage();
    if (storage == 0)
        return Error(
            "No storage available — unlock your phone and tap “Allow access to phone data”, then "
            "click Refresh.");

    // This has to be checked before resolve, which caches the path. Only a path that was cached
    // before can hold a stale handle worth retrying.
    bool cached = paths.count(normalize(path)) > 0;
    uint32_t handle = KTRY(resolve(path));
    auto kids = children(handle);
    if (!kids.ok()) {
        if (!cached) return std::move(kids).error();
        debug_log(strf("listing %s via cached handle failed (%s); re-resolving", path.c_str(),
                       kids.error().alt().c_str()),
                  *platform.env);
        // The cached handle may now name a removed object. Forgetting the path and everything
        // under it makes resolve walk from the root again, and only one retry is made.
        forget(path);
        handle = KTRY(resolve(path));
        kids = children(handle);
        if (!kids.ok()) return std::move(kids).error();
    }

    // Leftovers that remove_upload_leftovers reports as removed are left out of the listing.
    std::vector<uint32_t> removed = remove_upload_leftovers(*kids);
    std::vector<Entry> out;
    out.reserve(kids->size());
    for (Child& c : *kids) {
        if (std::find(removed.begin(), removed.end(), c.handle) != removed.end()) continue;
        std::string entry_path = join_path(path, c.name);
        // Caching each child's path lets a later resolve of it skip the walk. Names that could
        // shadow other keys, such as ".", ".." or ones holding "/", are not cached.
        if (is_cacheable_name(c.name)) remember(normalize(entry_path), c.handle);
        out.push_back(Entry{std::move(c.name), std::move(entry_path),
                            c.is_dir ? EntryKind::Dir : EntryKind::File, c.size, c.modified});
    }
    return out;
}

}  // namespace korvel_core::mtp
