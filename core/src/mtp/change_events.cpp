#include "mtp/change_events.hpp"

#include <algorithm>

#include "mtp/codes.hpp"
#include "mtp/paths.hpp"
#include "mtp/variables.hpp"

namespace korvel_core::mtp {
namespace {

enum class Verdict { Keep, KeepLists, Drop };

// The events of one batch about one handle.
struct Named {
    uint32_t handle = 0;
    bool added = false;  // an ObjectAdded among them
};

// `asked_any` is set when the phone was asked.
Verdict judge(Objects& objects, const Named& n, bool& asked_any) {
    MtpSession& session = objects.session();
    const Environment& env = session.env();
    if (!n.added && session.gone().holds(n.handle) && !objects.holds(n.handle))
        return Verdict::Keep;

    asked_any = true;
    Result<ObjectAnswer> asked = objects.ask_about(n.handle);
    if (!asked) {
        debug_log(strf("asked about object 0x%08x: no answer (%s)", n.handle,
                       asked.error().alt().c_str()),
                  env);
        return Verdict::Drop;
    }
    switch (asked->kind) {
        case ObjectAnswer::Kind::Nothing:
            session.gone().note(n.handle);
            if (objects.holds(n.handle)) {
                debug_log(strf("asked about object 0x%08x: gone, and cached", n.handle), env);
                return Verdict::Drop;
            }
            debug_log(strf("asked about object 0x%08x: it is not there", n.handle), env);
            return Verdict::Keep;
        case ObjectAnswer::Kind::Object: {
            const Child& seen = asked->object;
            switch (objects.folders().agreement(n.handle, asked->parent, seen.name, seen.is_dir)) {
                case FolderCache::Agreement::Listed:
                    debug_log(strf("asked about object 0x%08x: %s, as listed", n.handle,
                                   quoted(seen.name).c_str()),
                              env);
                    return Verdict::Keep;
                case FolderCache::Agreement::Unlisted:
                    debug_log(strf("asked about object 0x%08x: %s, in a folder not listed",
                                   n.handle, quoted(seen.name).c_str()),
                              env);
                    return Verdict::KeepLists;
                case FolderCache::Agreement::Disagrees:
                    break;
            }
            debug_log(strf("asked about object 0x%08x: %s in 0x%08x, not as listed", n.handle,
                           quoted(seen.name).c_str(), asked->parent),
                      env);
            return Verdict::Drop;
        }
        case ObjectAnswer::Kind::Unclear:
            break;
    }
    debug_log(strf("asked about object 0x%08x: answered 0x%04x without a description", n.handle,
                   asked->code),
              env);
    return Verdict::Drop;
}

}  // namespace

void judge_change_events(Objects objects, const std::vector<ObjectEvent>& events) {
    // One question for each object, however many events name it.
    std::vector<Named> named;
    for (const ObjectEvent& e : events) {
        auto it = std::find_if(named.begin(), named.end(),
                               [&](const Named& n) { return n.handle == e.handle; });
        if (it == named.end()) it = named.insert(named.end(), Named{e.handle, false});
        it->added = it->added || e.code == event::ObjectAdded;
    }
    bool paths_kept = true;
    bool asked = false;
    for (const Named& n : named) {
        Verdict verdict = judge(objects, n, asked);
        if (verdict == Verdict::Drop) {
            debug_log(strf("change event about object 0x%08x: dropping the caches", n.handle),
                      objects.session().env());
            objects.invalidate();
            return;
        }
        paths_kept = paths_kept && verdict == Verdict::Keep;
    }
    if (!paths_kept) objects.drop_paths();
    // Whatever changed, the index may hold it: its sizes and dates too.
    if (asked) objects.drop_index();
}

}  // namespace korvel_core::mtp
