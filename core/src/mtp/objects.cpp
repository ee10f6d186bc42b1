// Listing and the path model.
#include "mtp/objects.hpp"

#include <algorithm>

#include "mtp/change_events.hpp"
#include "mtp/codes.hpp"
#include "mtp/paths.hpp"
#include "mtp/replace.hpp"
#include "mtp/variables.hpp"
#include "mtp/wire.hpp"

namespace korvel_core::mtp {

Result<std::vector<Child>> Objects::children(uint32_t parent) {
    if (const std::vector<Child>* cached = cached_children(parent)) return *cached;
    std::vector<Child> kids = KTRY(fetch_children(parent));
    keep_children(parent, kids);
    return kids;
}

const std::vector<Child>* Objects::cached_children(uint32_t folder) {
    if (!folders_.find(folder)) return nullptr;
    settle_undescribed(*this, folder);
    return folders_.find(folder);
}

void Objects::keep_children(uint32_t folder, std::vector<Child> children) {
    folders_.keep(folder, std::move(children));
}

void Objects::note_added(uint32_t folder, Child child) {
    folders_.note_added(folder, std::move(child));
}

void Objects::note_removed(uint32_t handle) {
    folders_.note_removed(handle);
}

void Objects::note_renamed(uint32_t handle, const std::string& name) {
    folders_.note_renamed(handle, name);
}

Result<std::vector<Child>> Objects::fetch_children(uint32_t parent) {
    std::vector<uint8_t> data =
        KTRY(session_.command(op::GetObjectHandles, {session_.storage(), 0, parent}, true));
    std::vector<uint32_t> handles = parse_u32_array(data);

    if (handles.size() >= object_timing::PROP_LIST_MIN_CHILDREN &&
        !session_.child_lists_ignored() && !session_.env().has(NO_PROP_LIST_VAR)) {
        if (auto list = children_via_prop_list(parent, handles)) return std::move(*list);
    }
    std::vector<Child> out;
    out.reserve(handles.size());
    for (uint32_t h : handles) {
        std::vector<uint8_t> info = KTRY(session_.command(op::GetObjectInfo, {h}, true));
        out.push_back(parse_object_info(h, info));
    }
    return out;
}

std::optional<std::vector<Child>> Objects::children_via_prop_list(
    uint32_t parent, const std::vector<uint32_t>& handles) {
    // Phones take the root's children as the children of object 0.
    uint32_t param = parent == ROOT_HANDLE ? 0 : parent;
    auto names = session_.prop_list(param, prop::ObjectFileName, 1);
    if (!names) return std::nullopt;
    if (!describes_children(*names, handles)) return std::nullopt;
    auto formats = session_.prop_list(param, prop::ObjectFormat, 1);
    if (!formats) return std::nullopt;
    auto sizes = session_.prop_list(param, prop::ObjectSize, 1);
    if (!sizes) return std::nullopt;
    PropMap dates = session_.prop_list(param, prop::DateModified, 1).value_or(PropMap{});

    std::vector<Child> out;
    out.reserve(handles.size());
    for (uint32_t h : handles) {
        auto child = Child::from_props(h, *names, *formats, *sizes, dates);
        if (!child) return std::nullopt;
        out.push_back(std::move(*child));
    }
    return out;
}

bool Objects::describes_children(const PropMap& names, const std::vector<uint32_t>& handles) {
    bool any =
        std::any_of(handles.begin(), handles.end(), [&](uint32_t h) { return names.count(h) > 0; });
    if (!any && !handles.empty()) {
        // Not a broken list but a phone that ignores the depth (umtprd
        // describes the folder itself): it will do so for every folder of
        // this session, and the other lists would be asked in vain.
        session_.ignore_child_lists();
        debug_log("property lists of depth 1 describe no child: listing by ObjectInfo",
                  session_.env());
    }
    return any;
}

Result<uint32_t> Objects::resolve(const std::string& path) {
    std::string key = normalize(path);
    if (std::optional<uint32_t> cached = paths_.find(key)) return *cached;

    std::vector<std::string> parts;
    for (size_t pos = 0; pos <= key.size();) {
        size_t slash = key.find('/', pos);
        if (slash == std::string::npos) slash = key.size();
        if (slash > pos) parts.push_back(key.substr(pos, slash - pos));
        pos = slash + 1;
    }
    // The walk starts at the deepest folder already known.
    uint32_t handle = ROOT_HANDLE;
    std::string walked;
    size_t known = parts.size();
    for (; known > 0; --known) {
        std::string prefix;
        for (size_t i = 0; i < known; ++i) prefix += "/" + parts[i];
        if (std::optional<uint32_t> cached = paths_.find(prefix)) {
            handle = *cached;
            walked = std::move(prefix);
            break;
        }
    }
    // Cached keys are only ever built from plain names, so the walk from a
    // cached prefix goes on caching.
    bool caching = true;
    for (size_t i = known; i < parts.size(); ++i) {
        const std::string& component = parts[i];
        std::vector<Child> kids = KTRY(children(handle));
        // Every child listed on the way is known from now on, not only the
        // one walked into: the next path into this folder costs nothing.
        if (caching)
            for (const Child& c : kids)
                if (is_cacheable_name(c.name)) paths_.remember(walked + "/" + c.name, c.handle);
        auto it = std::find_if(kids.begin(), kids.end(),
                               [&](const Child& c) { return c.name == component; });
        if (it == kids.end()) return Error("no such folder: " + component);
        handle = it->handle;
        walked += "/" + component;
        // A "." or ".." the phone itself lists is walked like any name, but
        // keys through it would shadow real paths: stop caching there.
        caching = caching && is_cacheable_name(component);
    }
    return handle;
}

void Objects::forget(const std::string& path) {
    index_.drop();
    // A folder's children go with its path: what is forgotten is relisted.
    if (std::optional<uint32_t> handle = paths_.find(normalize(path))) folders_.forget(*handle);
    paths_.forget(path);
}

void Objects::invalidate() {
    paths_.clear();
    folders_.clear();
    index_.drop();
}

std::optional<uint64_t> Objects::object_size(uint32_t handle) {
    if (auto sizes = session_.prop_list(handle, prop::ObjectSize, 0)) {
        auto it = sizes->find(handle);
        if (it != sizes->end() && it->second.as_int()) return *it->second.as_int();
    }
    auto asked = ask_about(handle);
    if (!asked.ok() || asked->kind != ObjectAnswer::Kind::Object) return std::nullopt;
    uint64_t size = asked->object.size;
    // The 32-bit ObjectInfo field says SIZE_UNKNOWN_32 for anything of 4 GiB or
    // more: the real size is unknown.
    if (size == SIZE_UNKNOWN_32) return std::nullopt;
    return size;
}

Result<std::vector<Entry>> Objects::list_dir(const std::string& path) {
    if (session_.storage() == 0) session_.refresh_storage();
    if (session_.storage() == 0)
        return Error(
            "No storage available — unlock your phone and tap “Allow access to phone data”, then "
            "click Refresh.");

    bool cached = paths_.contains(normalize(path));
    uint32_t handle = KTRY(resolve(path));
    // What is shown is what the phone says now, never a cached list.
    auto kids = fetch_children(handle);
    if (!kids.ok()) {
        if (!cached) return std::move(kids).error();
        debug_log(strf("listing %s via cached handle failed (%s); re-resolving", path.c_str(),
                       kids.error().alt().c_str()),
                  session_.env());
        forget(path);
        // The folder that led to the stale handle is listed anew too.
        folders_.clear();
        handle = KTRY(resolve(path));
        kids = fetch_children(handle);
        if (!kids.ok()) return std::move(kids).error();
    }

    tidy_and_keep(*this, handle, *kids);
    std::vector<Entry> out;
    out.reserve(kids->size());
    for (Child& c : *kids) {
        std::string entry_path = join_path(path, c.name);
        if (is_cacheable_name(c.name)) paths_.remember(normalize(entry_path), c.handle);
        out.push_back(Entry{std::move(c.name), std::move(entry_path),
                            c.is_dir ? EntryKind::Dir : EntryKind::File, c.size, c.modified});
    }
    return out;
}

std::string NameAnswer::why() const {
    if (code != rc::OK) return strf("MTP 0x%04x", code);
    return "the phone answered OK but kept the name “" + kept.value_or("") + "”";
}

namespace {

// The phone's answer to GetObjectInfo about `handle`.
ObjectAnswer answer_of(uint32_t handle, uint16_t code, const std::vector<uint8_t>& data) {
    ObjectAnswer answer;
    answer.code = code;
    if (code == rc::InvalidObjectHandle) {
        answer.kind = ObjectAnswer::Kind::Nothing;
    } else if (code == rc::OK && data.size() >= OBJECT_INFO_MIN) {
        answer.kind = ObjectAnswer::Kind::Object;
        answer.object = parse_object_info(handle, data);
        // ParentObject: 0 at the top level, though some phones say the root.
        uint32_t parent = get_le32(data, OBJECT_INFO_PARENT);
        answer.parent = parent == 0 ? ROOT_HANDLE : parent;
    }
    return answer;
}

}  // namespace

void Objects::note_answer(uint32_t handle, uint64_t asked_after, const ObjectAnswer& answer) {
    switch (answer.kind) {
        case ObjectAnswer::Kind::Object:
            folders_.note_answer(handle, Answered{asked_after, true, answer.object.name,
                                                  answer.object.is_dir, answer.parent});
            return;
        case ObjectAnswer::Kind::Nothing:
            folders_.note_answer(handle, Answered{asked_after, false, {}, false, 0});
            return;
        case ObjectAnswer::Kind::Unclear:
            break;
    }
    folders_.forget_answer(handle);
}

Result<ObjectAnswer> Objects::ask_about(uint32_t handle) {
    // Read before the question goes out: the answer covers every event
    // counted by then (change_events.hpp).
    const uint64_t arrived = session_.events_arrived();
    auto t = session_.transact(op::GetObjectInfo, {handle}, true);
    if (!t.ok()) {
        folders_.forget_answer(handle);
        return std::move(t).error();
    }
    ObjectAnswer answer = answer_of(handle, t->code, t->data);
    note_answer(handle, arrived, answer);
    return answer;
}

Status Objects::confirm(uint32_t handle, const std::string& name, uint32_t folder,
                        const std::string& path) {
    ObjectAnswer now = KTRY(ask_about(handle));
    if (now.kind == ObjectAnswer::Kind::Object && now.object.name == name && now.parent == folder)
        return {};
    forget(path);
    if (now.kind == ObjectAnswer::Kind::Unclear)
        return errorf("the phone didn't describe %s (MTP 0x%04x)", path.c_str(), now.code);
    return Error(path + " is no longer on the phone");
}

Result<NameAnswer> Objects::send_name(uint32_t handle, const std::string& name) {
    std::vector<uint8_t> value = KTRY(encode_ptp_string(name));
    ResponseParams r = KTRY(session_.data_out(
        op::SetObjectPropValue, {handle, prop::ObjectFileName}, Payload{Payload::Bytes{value}}));
    NameAnswer answer{r.code, std::nullopt};
    if (r.code != rc::OK) return answer;
    // What the phone said before the rename no longer holds.
    folders_.forget_answer(handle);
    // Taken on the word alone, an upload would stay under its hidden name,
    // reported done, and go as a leftover at the next listing.
    const uint64_t arrived = session_.events_arrived();
    std::vector<uint8_t> info = KTRY(session_.command(op::GetObjectInfo, {handle}, true));
    note_answer(handle, arrived, answer_of(handle, rc::OK, info));
    std::string now = parse_object_info(handle, info).name;
    if (now != name) answer.kept = std::move(now);
    return answer;
}

}  // namespace korvel_core::mtp
