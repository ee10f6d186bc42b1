// Placing files under their names, and the tidy of what cuts left.
#include "mtp/replace.hpp"

#include <cstring>
#include <set>

#include "mtp/paths.hpp"
#include "mtp/transfers.hpp"
#include "mtp/variables.hpp"

namespace korvel_core::mtp {
namespace {

struct Prefix {
    HiddenKind kind;
    const char* text;
};
constexpr Prefix PREFIXES[] = {
    {HiddenKind::Upload, UPLOAD_PREFIX},
    {HiddenKind::Old, OLD_PREFIX},
    {HiddenKind::New, NEW_PREFIX},
    {HiddenKind::Kept, KEPT_PREFIX},
};

// One placement on one open phone.
class Placing {
  public:
    Placing(Objects objects, const Placement& p)
        : objects_(objects),
          transfers_(objects),
          session_(objects.session()),
          p_(p),
          what_((p.existing ? "replace " : "upload ") + quoted(p.name)) {}

    Result<uint32_t> run() {
        if (session_.renames_refused()) return without_renames();
        return by_renames();
    }

  private:
    // Each change below mends the folder's cached children as the phone
    // answers it: cut between any two steps, the cache lists what the phone
    // holds, and a step that failed drops every cached folder
    // (MtpSession::change_failures).
    Status remove(uint32_t handle) {
        KTRY(session_.delete_object(handle));
        objects_.note_removed(handle);
        return {};
    }

    Result<NameAnswer> rename(uint32_t handle, const std::string& name) {
        NameAnswer answer = KTRY(objects_.send_name(handle, name));
        if (answer.code == rc::OK) objects_.note_renamed(handle, answer.kept ? *answer.kept : name);
        return answer;
    }

    // Sent under `as` and checked complete; an incomplete copy is deleted.
    Result<uint32_t> upload_checked(const std::string& as) {
        uint32_t fresh = KTRY(transfers_.upload(p_.parent, as, p_.local, p_.size));
        objects_.note_added(p_.parent, Child{fresh, as, false, p_.size, std::nullopt});
        Status complete = transfers_.check_object_size(fresh, p_.size);
        if (!complete.ok()) {
            (void)remove(fresh);
            return std::move(complete).error().with_context(p_.incomplete);
        }
        return fresh;
    }

    void learn_refusal(const NameAnswer& answer) {
        session_.refuse_renames();
        debug_log("renaming an upload refused: " + answer.why() + "; uploading under the real name",
                  session_.env());
    }

    // The phone holds the file, whole, under its name: every hidden copy of
    // it seen beside it has done its work.
    uint32_t placed(uint32_t handle) {
        for (uint32_t stale : p_.stale) (void)remove(stale);
        return handle;
    }

    Result<uint32_t> by_renames() {
        uint32_t upload = KTRY(upload_checked(hidden_name(HiddenKind::Upload, p_.name)));
        // The earlier copy steps aside before the new one takes the name, and
        // goes last: cut anywhere, a whole copy stays, and the next listing
        // puts the earlier one back if the new one never took the name.
        bool aside = false;
        if (p_.existing) {
            NameAnswer answer =
                KTRY_CTX(rename(*p_.existing, old_name()), what_ + ": set the old copy aside");
            if (!answer.taken()) {
                learn_refusal(answer);
                // Not the upload copy but a new copy stands in for the earlier
                // one: an upload copy is a leftover to every later listing.
                (void)remove(upload);
                return without_renames();
            }
            aside = true;
        }
        NameAnswer answer = KTRY(rename(upload, p_.name));
        if (answer.taken()) {
            if (aside) (void)remove(*p_.existing);
            return placed(upload);
        }
        // Nothing may go under the name while the earlier copy is set aside:
        // a listing takes any file under the name as the whole new copy and
        // deletes the set-aside one.
        if (aside && !KTRY(rename(*p_.existing, p_.name)).taken()) {
            (void)remove(upload);
            return Error(what_ + ": the old copy is kept as " + quoted(old_name()) + " (" +
                         answer.why() + ")");
        }
        learn_refusal(answer);
        (void)remove(upload);
        return without_renames();
    }

    Result<uint32_t> without_renames() {
        // On a phone that keeps the names objects were made with, a new file
        // goes straight under its name: a partial one shows there only when
        // the phone goes away mid-upload, since a failed upload is deleted
        // while the phone answers.
        if (!p_.existing && !p_.whole_copy_hidden) return placed(KTRY(upload_checked(p_.name)));
        // The checked new copy stands in under its hidden name while the
        // earlier one is deleted and the file goes again under its name, and
        // goes only once that one is checked: cut in between, it is the whole
        // copy a listing keeps.
        uint32_t stand_in = KTRY(upload_checked(hidden_name(HiddenKind::New, p_.name)));
        if (p_.existing) KTRY_CTX(remove(*p_.existing), what_ + ": delete the old copy");
        uint32_t named = KTRY(upload_checked(p_.name));
        (void)remove(stand_in);
        return placed(named);
    }

    std::string old_name() const { return hidden_name(HiddenKind::Old, p_.name); }

    Objects objects_;
    Transfers transfers_;
    MtpSession& session_;
    const Placement& p_;
    std::string what_;
};

}  // namespace

std::string hidden_name(HiddenKind kind, const std::string& name) {
    for (const Prefix& p : PREFIXES)
        if (p.kind == kind) return p.text + name;
    return name;
}

std::optional<HiddenCopy> hidden_copy(const std::string& object_name) {
    for (const Prefix& p : PREFIXES) {
        size_t n = std::strlen(p.text);
        if (object_name.size() > n && object_name.compare(0, n, p.text) == 0)
            return HiddenCopy{p.kind, object_name.substr(n)};
    }
    return std::nullopt;
}

Result<uint32_t> place_file(Objects objects, const Placement& placement) {
    return Placing(objects, placement).run();
}

void tidy_leftovers(Objects objects, uint32_t folder, std::vector<Child>& kids) {
    MtpSession& session = objects.session();
    if (!session.first_look_at(folder)) return;
    // As listed, before anything here renamed: only a file that was under
    // NAME tells that the new copy took it.
    std::set<std::string> files;
    std::set<std::string> names;
    for (const Child& c : kids) {
        names.insert(c.name);
        if (!c.is_dir) files.insert(c.name);
    }
    bool changed = false;
    std::vector<bool> gone(kids.size(), false);
    for (size_t i = 0; i < kids.size(); ++i) {
        Child& c = kids[i];
        std::optional<HiddenCopy> hidden = c.is_dir ? std::nullopt : hidden_copy(c.name);
        if (!hidden) continue;
        bool done = hidden->kind == HiddenKind::Upload ||
                    (hidden->kind == HiddenKind::Old && files.count(hidden->of) > 0);
        if (done) {
            // A copy that stays is only listed; the next session tries again.
            if (!session.delete_object(c.handle).ok()) continue;
            objects.note_removed(c.handle);
            debug_log("removed " + quoted(c.name) + ", left over from a cut upload", session.env());
            gone[i] = true;
            changed = true;
            continue;
        }
        // A whole copy whose name has nothing: the name again, once. Any
        // object under the name, a folder too, keeps it where it is.
        if (names.count(hidden->of) > 0 || session.renames_refused()) continue;
        auto answer = objects.send_name(c.handle, hidden->of);
        if (!answer.ok()) continue;
        if (!answer->taken()) {
            session.refuse_renames();
            continue;
        }
        debug_log("renamed " + quoted(c.name) + " back: its name had no file", session.env());
        names.insert(hidden->of);
        objects.note_renamed(c.handle, hidden->of);
        c.name = hidden->of;
        changed = true;
    }
    size_t kept = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
        if (gone[i]) continue;
        if (kept != i) kids[kept] = std::move(kids[i]);
        ++kept;
    }
    kids.resize(kept);
    if (changed) objects.drop_index();
}

}  // namespace korvel_core::mtp
