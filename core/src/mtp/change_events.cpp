#include "mtp/change_events.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "mtp/codes.hpp"
#include "mtp/paths.hpp"
#include "mtp/variables.hpp"

namespace korvel_core::mtp {
namespace {

// Undescribed: kept, but no list accounts for the object any more
// (FolderCache::note_undescribed).
enum class Verdict { Keep, KeepLists, Undescribed, Drop };

// The events of one batch about one handle.
struct Named {
    uint32_t handle = 0;
    bool added = false;  // an ObjectAdded among them
    uint64_t last = 0;   // the number of the latest of them
};

// The answer kept from this session's own question about the handle, when
// that question was sent after every event of the batch about it had
// arrived.
std::optional<ObjectAnswer> answered_since(const Objects& objects, const Named& n) {
    const Answered* kept = objects.folders().answer(n.handle);
    if (!kept || kept->asked_after < n.last) return std::nullopt;
    ObjectAnswer answer;
    if (!kept->there) {
        answer.kind = ObjectAnswer::Kind::Nothing;
        answer.code = rc::InvalidObjectHandle;
        return answer;
    }
    answer.kind = ObjectAnswer::Kind::Object;
    answer.code = rc::OK;
    answer.object = Child{n.handle, kept->name, kept->is_dir, 0, std::nullopt};
    answer.parent = kept->parent;
    return answer;
}

// `looked_any` is set when an answer, kept or asked now, was looked at.
Verdict judge(Objects& objects, const Named& n, bool& looked_any) {
    MtpSession& session = objects.session();
    const Environment& env = session.env();
    if (!n.added && session.gone().holds(n.handle) && !objects.holds(n.handle))
        return Verdict::Keep;

    looked_any = true;
    std::optional<ObjectAnswer> kept = answered_since(objects, n);
    // Not "asked about": what the debug log counts as questions.
    const char* how = kept ? "answered since its events, object" : "asked about object";
    Result<ObjectAnswer> asked = kept ? Result<ObjectAnswer>(*kept) : objects.ask_about(n.handle);
    if (!asked) {
        debug_log(strf("%s 0x%08x: no answer (%s)", how, n.handle, asked.error().alt().c_str()),
                  env);
        return Verdict::Drop;
    }
    switch (asked->kind) {
        case ObjectAnswer::Kind::Nothing:
            session.gone().note(n.handle);
            if (objects.holds(n.handle)) {
                debug_log(strf("%s 0x%08x: gone, and cached", how, n.handle), env);
                return Verdict::Drop;
            }
            debug_log(strf("%s 0x%08x: it is not there", how, n.handle), env);
            return Verdict::Keep;
        case ObjectAnswer::Kind::Object: {
            const Child& seen = asked->object;
            switch (objects.folders().agreement(n.handle, asked->parent, seen.name, seen.is_dir)) {
                case FolderCache::Agreement::Listed:
                    debug_log(
                        strf("%s 0x%08x: %s, as listed", how, n.handle, quoted(seen.name).c_str()),
                        env);
                    return Verdict::Keep;
                case FolderCache::Agreement::Unlisted:
                    debug_log(strf("%s 0x%08x: %s, in a folder not listed", how, n.handle,
                                   quoted(seen.name).c_str()),
                              env);
                    return Verdict::KeepLists;
                case FolderCache::Agreement::Disagrees:
                    break;
            }
            debug_log(strf("%s 0x%08x: %s in 0x%08x, not as listed", how, n.handle,
                           quoted(seen.name).c_str(), asked->parent),
                      env);
            return Verdict::Drop;
        }
        case ObjectAnswer::Kind::Unclear:
            break;
    }
    debug_log(strf("%s 0x%08x: answered 0x%04x without a description", how, n.handle, asked->code),
              env);
    // umtprd answers so about objects its folder watch announces for files
    // it has just made itself, which no folder's handles name: the lists
    // stay, and each is read again only once it accounts for the object.
    if (asked->code == rc::OK && !objects.holds(n.handle)) return Verdict::Undescribed;
    return Verdict::Drop;
}

// Drops the caches, or notes the object as undescribed or as settled.
// False when the caches went.
bool apply(Objects& objects, uint32_t handle, Verdict verdict) {
    switch (verdict) {
        case Verdict::Drop:
            debug_log(strf("change event about object 0x%08x: dropping the caches", handle),
                      objects.session().env());
            objects.invalidate();
            return false;
        case Verdict::Undescribed:
            objects.note_undescribed(handle);
            return true;
        case Verdict::Keep:
        case Verdict::KeepLists:
            objects.note_described(handle);
            return true;
    }
    return true;
}

}  // namespace

void judge_change_events(Objects objects, const std::vector<ObjectEvent>& events) {
    // One question for each object, however many events name it.
    std::vector<Named> named;
    for (const ObjectEvent& e : events) {
        auto it = std::find_if(named.begin(), named.end(),
                               [&](const Named& n) { return n.handle == e.handle; });
        if (it == named.end()) it = named.insert(named.end(), Named{e.handle, false, 0});
        it->added = it->added || e.code == event::ObjectAdded;
        it->last = std::max(it->last, e.number);
    }
    bool paths_kept = true;
    bool looked = false;
    for (const Named& n : named) {
        Verdict verdict = judge(objects, n, looked);
        if (!apply(objects, n.handle, verdict)) return;
        paths_kept = paths_kept && verdict != Verdict::KeepLists;
    }
    if (!paths_kept) objects.drop_paths();
    // Whatever changed, the index may hold it: its sizes and dates too.
    if (looked) objects.drop_index();
}

void settle_undescribed(Objects objects, uint32_t folder) {
    MtpSession& session = objects.session();
    std::vector<uint32_t> unclear;
    for (uint32_t handle : objects.folders().undescribed_in(folder)) {
        // Asked again, as about a new event: by now many are gone.
        bool looked = false;
        Verdict verdict = judge(objects, Named{handle, false, 0}, looked);
        if (looked) objects.drop_index();
        if (!apply(objects, handle, verdict)) return;
        if (verdict == Verdict::KeepLists) objects.drop_paths();
        if (verdict == Verdict::Undescribed) unclear.push_back(handle);
    }
    if (unclear.empty()) return;
    // Still not described: the folder's handles tell whether they are
    // there, whatever their names.
    std::string which;
    for (uint32_t handle : unclear) which += strf("%s0x%08x", which.empty() ? "" : ", ", handle);
    auto handles = session.command(op::GetObjectHandles, {session.storage(), 0, folder}, true);
    if (!handles) {
        debug_log(strf("asked about objects %s: the handles of folder 0x%08x: %s", which.c_str(),
                       folder, handles.error().alt().c_str()),
                  session.env());
        objects.invalidate();
        return;
    }
    std::vector<uint32_t> in = parse_u32_array(*handles);
    for (uint32_t handle : unclear) {
        if (std::find(in.begin(), in.end(), handle) == in.end()) continue;
        debug_log(strf("asked about objects %s: 0x%08x is among the handles of folder 0x%08x; "
                       "dropping the caches of that folder",
                       which.c_str(), handle, folder),
                  session.env());
        objects.forget_folder(folder);
        return;
    }
    debug_log(strf("asked about objects %s: not among the handles of folder 0x%08x", which.c_str(),
                   folder),
              session.env());
    for (uint32_t handle : unclear) objects.note_outside(handle, folder);
}

}  // namespace korvel_core::mtp
