// Placing files under their names, and the tidy of what cuts left.
#include "mtp/replace.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>

#include "mtp/codes.hpp"
#include "mtp/paths.hpp"
#include "mtp/transfers.hpp"
#include "mtp/variables.hpp"
#include "mtp/wire.hpp"

namespace korvel_core::mtp {
namespace {

// Every hidden name this version writes starts so; earlier versions' start
// with ".korvel-", so the two never read as each other.
constexpr std::string_view TOKEN_FORM = ".korvel.";
constexpr char LONG_FORM_MARK = '.';
constexpr char DIGEST_FORM_MARK = '#';

struct Role {
    HiddenKind kind;
    std::string_view word;
};
constexpr Role ROLES[] = {
    {HiddenKind::Upload, "upload"},
    {HiddenKind::Old, "old"},
    {HiddenKind::New, "new"},
};

struct EarlierPrefix {
    HiddenKind kind;
    std::string_view text;
};
constexpr EarlierPrefix EARLIER_PREFIXES[] = {
    {HiddenKind::Upload, ".korvel-upload-"},
    {HiddenKind::Old, ".korvel-old-"},
    {HiddenKind::New, ".korvel-new-"},
    {HiddenKind::Kept, ".korvel-kept-"},
};

std::string hex64(uint64_t value) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out(HIDDEN_HEX_DIGITS, '0');
    for (size_t i = HIDDEN_HEX_DIGITS; i-- > 0; value >>= 4) out[i] = DIGITS[value & 0xF];
    return out;
}

bool is_hex64(std::string_view text) {
    if (text.size() != HIDDEN_HEX_DIGITS) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A full-avalanche mix of a 64-bit value (splitmix64's finaliser).
uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// FNV-1a over the bytes, mixed: the stable digest that names a long name.
std::string name_digest(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
    return hex64(mix64(h));
}

std::string_view role_word(HiddenKind kind) {
    for (const Role& r : ROLES)
        if (r.kind == kind) return r.word;
    // Kept copies are new copies to this version.
    return "new";
}

// Whether the phone, asked now (one GetObjectInfo), says that `handle` is a
// file named `name` in `folder`. A failed question is an error, never a no.
Result<bool> holds_file(Objects& objects, uint32_t handle, uint32_t folder,
                        const std::string& name) {
    ObjectAnswer now = KTRY(objects.ask_about(handle));
    if (now.kind == ObjectAnswer::Kind::Nothing) return false;
    if (now.code != rc::OK)
        return errorf("op 0x%04x → MTP response 0x%04x", op::GetObjectInfo, now.code);
    if (now.kind != ObjectAnswer::Kind::Object) return false;
    // Top-level objects name the root as 0 on most phones (ask_about says
    // ROOT_HANDLE for both).
    return !now.object.is_dir && now.object.name == name && now.parent == folder;
}

// One placement on one open phone.
class Placing {
  public:
    Placing(Objects objects, Placement p)
        : objects_(objects),
          transfers_(objects),
          session_(objects.session()),
          p_(std::move(p)),
          what_((p_.existing ? "replace " : "upload ") + quoted(p_.name)) {}

    Result<uint32_t> run() {
        // Refused before any byte is sent: the name could never be set.
        KTRY(encode_ptp_string(p_.name));
        KTRY(draw_token());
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

    // A token none of whose hidden names an object of the folder holds.
    // The kept listing is looked up by name; one the cache would not keep
    // is looked through.
    Status draw_token() {
        std::vector<Child> listed;
        const bool kept = objects_.cached_children(p_.parent) != nullptr;
        if (!kept) listed = KTRY(objects_.children(p_.parent));
        auto held = [&](const std::string& name) {
            if (kept) return !objects_.folders().named(p_.parent, name).empty();
            return std::any_of(listed.begin(), listed.end(),
                               [&](const Child& c) { return c.name == name; });
        };
        for (int draw = 0; draw < TOKEN_DRAWS; ++draw) {
            token_ = upload_token(session_.platform());
            if (!held(hidden(HiddenKind::Upload)) && !held(hidden(HiddenKind::Old)) &&
                !held(hidden(HiddenKind::New)))
                return {};
        }
        return Error(what_ + ": every hidden name drawn for it is taken");
    }

    std::string hidden(HiddenKind kind) const { return hidden_name(kind, token_, p_.name); }

    // Sent under `as` and checked complete; an incomplete copy is deleted.
    Result<uint32_t> upload_checked(const std::string& as) {
        uint32_t fresh = KTRY(transfers_.upload(p_.parent, as, p_.local, p_.size, p_.name));
        objects_.note_added(p_.parent, Child{fresh, as, false, p_.size, std::nullopt});
        Status complete = transfers_.check_object_size(fresh, p_.size);
        if (!complete.ok()) {
            (void)remove(fresh);
            return std::move(complete).error().with_context(p_.incomplete);
        }
        return fresh;
    }

    // Just before the file the plan replaces is set aside or deleted: the
    // phone confirms it still holds the name there. Otherwise (renamed,
    // moved or deleted on the phone since the folder was listed) the plan
    // is made anew from the phone's listing now. On failure `ours`, the
    // copy this placement sent, goes.
    Status confirm_existing(uint32_t ours) {
        auto confirmed = [&]() -> Status {
            if (!p_.existing) return {};
            if (KTRY(holds_file(objects_, *p_.existing, p_.parent, p_.name))) return {};
            debug_log(quoted(p_.name) + " is no longer the object the listing said; listing again",
                      session_.env());
            std::vector<Child> kids = KTRY(objects_.fetch_children(p_.parent));
            objects_.keep_children(p_.parent, kids);
            std::string incomplete = std::move(p_.incomplete);
            p_ = KTRY(plan_placement(kids, p_.parent, p_.name, p_.local, p_.size, token_));
            p_.incomplete = std::move(incomplete);
            return {};
        }();
        if (!confirmed.ok()) (void)remove(ours);
        return confirmed;
    }

    void learn_refusal(const NameAnswer& answer) {
        session_.refuse_renames();
        debug_log("renaming an upload refused: " + answer.why() + "; uploading under the real name",
                  session_.env());
    }

    // The phone holds the file, whole, under its name: every hidden copy of
    // it seen beside it has done its work, once the phone confirms it is
    // still that copy.
    uint32_t placed(uint32_t handle) {
        for (const Child& stale : p_.stale) {
            auto still = holds_file(objects_, stale.handle, p_.parent, stale.name);
            if (still.ok() && *still) (void)remove(stale.handle);
        }
        return handle;
    }

    Result<uint32_t> by_renames() {
        uint32_t upload = KTRY(upload_checked(hidden(HiddenKind::Upload)));
        KTRY(confirm_existing(upload));
        // The earlier copy steps aside before the new one takes the name, and
        // goes last: cut anywhere, a whole copy stays, and the next listing
        // puts the earlier one back if the new one never took the name.
        bool aside = false;
        if (p_.existing) {
            NameAnswer answer = KTRY_CTX(rename(*p_.existing, hidden(HiddenKind::Old)),
                                         what_ + ": set the old copy aside");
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
            return Error(what_ + ": the old copy is kept as " + quoted(hidden(HiddenKind::Old)) +
                         " (" + answer.why() + ")");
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
        // The checked new copy stands in under a hidden name of its own while
        // the earlier one is deleted and the file goes again under its name,
        // and goes only once that one is checked: cut in between, it is the
        // whole copy a listing keeps.
        uint32_t stand_in = KTRY(upload_checked(hidden(HiddenKind::New)));
        KTRY(confirm_existing(stand_in));
        if (p_.existing) KTRY_CTX(remove(*p_.existing), what_ + ": delete the old copy");
        uint32_t named = KTRY(upload_checked(p_.name));
        (void)remove(stand_in);
        return placed(named);
    }

    Objects objects_;
    Transfers transfers_;
    MtpSession& session_;
    Placement p_;
    std::string what_;
    std::string token_;
};

// A hidden copy found in a listing.
struct Found {
    size_t at;
    HiddenCopy copy;
};

// The hidden copies of one name.
struct Copies {
    std::vector<size_t> upload, old, stand_in;
};

}  // namespace

bool HiddenCopy::stands_for(const std::string& name) const {
    return digest.empty() ? of == name : digest == name_digest(name);
}

std::string upload_token(const Platform& platform) {
    if (platform.upload_tokens) return hex64(platform.upload_tokens());
    // Seeded once from the system's randomness, so processes differ; the
    // counter keeps the uploads of this process apart whatever the seed.
    static const uint64_t seed = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device();
    }();
    static std::atomic<uint64_t> counter{0};
    return hex64(mix64(seed + counter.fetch_add(1, std::memory_order_relaxed)));
}

std::string hidden_name(HiddenKind kind, const std::string& token, const std::string& name) {
    std::string start = std::string(TOKEN_FORM) + std::string(role_word(kind)) + "." + token;
    std::string full = start + LONG_FORM_MARK + name;
    if (ptp_string_units(full) <= PTP_STRING_MAX_UNITS) return full;
    return start + DIGEST_FORM_MARK + name_digest(name);
}

std::optional<HiddenCopy> hidden_copy(const std::string& object_name) {
    std::string_view n = object_name;
    for (const EarlierPrefix& p : EARLIER_PREFIXES)
        if (n.size() > p.text.size() && n.starts_with(p.text))
            return HiddenCopy{p.kind, std::string(n.substr(p.text.size())), "", ""};
    if (!n.starts_with(TOKEN_FORM)) return std::nullopt;
    n.remove_prefix(TOKEN_FORM.size());
    for (const Role& r : ROLES) {
        if (!n.starts_with(r.word) || n.size() <= r.word.size() || n[r.word.size()] != '.')
            continue;
        std::string_view rest = n.substr(r.word.size() + 1);
        if (rest.size() <= HIDDEN_HEX_DIGITS + 1 || !is_hex64(rest.substr(0, HIDDEN_HEX_DIGITS)))
            return std::nullopt;
        std::string token(rest.substr(0, HIDDEN_HEX_DIGITS));
        char mark = rest[HIDDEN_HEX_DIGITS];
        std::string_view tail = rest.substr(HIDDEN_HEX_DIGITS + 1);
        if (mark == LONG_FORM_MARK) return HiddenCopy{r.kind, std::string(tail), "", token};
        if (mark == DIGEST_FORM_MARK && is_hex64(tail))
            return HiddenCopy{r.kind, "", std::string(tail), token};
        return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// What the child `c` of the folder means for `placement`, in the phone's
// order of the children.
Status consider(Placement& placement, const Child& c, const std::string& own_token) {
    const std::string& name = placement.name;
    if (c.name == name) {
        // Replacing deletes the old object, and a folder goes with all
        // it holds.
        if (c.is_dir) return Error("“" + name + "” is a folder; a file can't replace it");
        if (!placement.existing) placement.existing = c.handle;
        return {};
    }
    if (c.is_dir || !c.name.starts_with(".korvel")) return {};
    std::optional<HiddenCopy> hidden = hidden_copy(c.name);
    if (!hidden || !hidden->stands_for(name)) return {};
    if (!own_token.empty() && hidden->token == own_token) return {};
    placement.stale.push_back(c);
    if (hidden->kind != HiddenKind::Upload) placement.whole_copy_hidden = true;
    return {};
}

Placement unplanned(uint32_t parent, const std::string& name, const std::string& local,
                    uint64_t size) {
    return Placement{parent, name, local, size, std::nullopt, {}, {}};
}

Placement planned(Placement placement) {
    placement.incomplete = (placement.existing ? "replace “" : "upload “") + placement.name +
                           "”: the new copy is incomplete";
    return placement;
}

// The plan from the kept listing of `parent`: only the children named so
// and those whose names start with a dot (every hidden copy's do) are
// looked at, whatever the folder holds besides.
Result<Placement> plan_from_kept(const FolderCache& folders, uint32_t parent,
                                 const std::string& name, const std::string& local, uint64_t size) {
    Placement placement = unplanned(parent, name, local, size);
    for (const Child* c : folders.named(parent, name)) KTRY(consider(placement, *c, ""));
    for (const Child* c : folders.dotted(parent))
        if (c->name != name) KTRY(consider(placement, *c, ""));
    return planned(std::move(placement));
}

}  // namespace

Result<Placement> plan_placement(const std::vector<Child>& kids, uint32_t parent,
                                 const std::string& name, const std::string& local, uint64_t size,
                                 const std::string& own_token) {
    Placement placement = unplanned(parent, name, local, size);
    for (const Child& c : kids) KTRY(consider(placement, c, own_token));
    return planned(std::move(placement));
}

Result<uint32_t> place_file(Objects objects, const Placement& placement) {
    return Placing(objects, placement).run();
}

Result<uint32_t> place_upload(Objects objects, uint32_t parent, const std::string& name,
                              const std::string& local, uint64_t size) {
    // The kept listing is looked up by name: an upload into a folder of
    // thousands neither copies nor reads the rest of it.
    const std::vector<Child>* kids = objects.cached_children(parent);
    if (kids && objects.session().looked_at(parent))
        return place_file(objects,
                          KTRY(plan_from_kept(objects.folders(), parent, name, local, size)));
    // Mended first, so that an earlier copy a cut replacement set aside is
    // back under its name and is the one replaced now.
    std::vector<Child> listed = kids ? *kids : KTRY(objects.fetch_children(parent));
    tidy_and_keep(objects, parent, listed);
    return place_file(objects, KTRY(plan_placement(listed, parent, name, local, size)));
}

void tidy_and_keep(Objects objects, uint32_t folder, std::vector<Child>& kids) {
    uint64_t failures = objects.session().change_failures();
    tidy_leftovers(objects, folder, kids);
    if (objects.session().change_failures() == failures) objects.keep_children(folder, kids);
}

void tidy_leftovers(Objects objects, uint32_t folder, std::vector<Child>& kids) {
    MtpSession& session = objects.session();
    if (!session.first_look_at(folder)) return;
    std::vector<Found> found;
    bool digests = false;
    for (size_t i = 0; i < kids.size(); ++i) {
        if (kids[i].is_dir) continue;
        if (std::optional<HiddenCopy> hidden = hidden_copy(kids[i].name)) {
            digests = digests || !hidden->digest.empty();
            found.push_back(Found{i, std::move(*hidden)});
        }
    }
    if (found.empty()) return;

    // As listed, before anything here renamed: only a file that was under
    // NAME tells that the new copy took it.
    std::set<std::string> files;
    std::set<std::string> names;
    std::unordered_map<std::string, std::string> by_digest;
    for (const Child& c : kids) {
        names.insert(c.name);
        if (!c.is_dir) files.insert(c.name);
        if (digests && !hidden_copy(c.name)) by_digest.emplace(name_digest(c.name), c.name);
    }
    // Grouped by the name they stand for, so that what happens to one copy
    // depends on all copies of its name, whatever order they are listed in.
    std::map<std::string, Copies> by_name;
    std::vector<size_t> unknown_uploads;
    for (const Found& f : found) {
        std::string of = f.copy.of;
        if (!f.copy.digest.empty()) {
            auto it = by_digest.find(f.copy.digest);
            if (it != by_digest.end()) of = it->second;
        }
        if (of.empty()) {
            // Whose copy it is no listing can tell now; only an upload copy
            // is never the only whole copy of anything.
            if (f.copy.kind == HiddenKind::Upload) unknown_uploads.push_back(f.at);
            continue;
        }
        Copies& copies = by_name[of];
        if (f.copy.kind == HiddenKind::Upload)
            copies.upload.push_back(f.at);
        else if (f.copy.kind == HiddenKind::Old)
            copies.old.push_back(f.at);
        else
            copies.stand_in.push_back(f.at);
    }

    bool changed = false;
    std::vector<bool> gone(kids.size(), false);
    auto discard = [&](size_t i) {
        const Child& c = kids[i];
        // A copy that stays is only listed; the next session tries again.
        auto still = holds_file(objects, c.handle, folder, c.name);
        if (!still.ok() || !*still || !session.delete_object(c.handle).ok()) return;
        objects.note_removed(c.handle);
        debug_log("removed " + quoted(c.name) + ", left over from a cut upload", session.env());
        gone[i] = true;
        changed = true;
    };
    for (size_t i : unknown_uploads) discard(i);
    for (const auto& [name, copies] : by_name) {
        for (size_t i : copies.upload) discard(i);
        if (files.count(name) > 0) {
            for (size_t i : copies.old) discard(i);
            continue;
        }
        // A whole copy whose name has nothing: the name again, once. Any
        // object under the name, a folder too, keeps it where it is; so does
        // a new copy beside an old one, or beside another new one: either
        // may be partial.
        if (names.count(name) > 0 || session.renames_refused()) continue;
        std::optional<size_t> back;
        if (copies.old.size() == 1)
            back = copies.old.front();
        else if (copies.old.empty() && copies.stand_in.size() == 1)
            back = copies.stand_in.front();
        if (!back) continue;
        Child& c = kids[*back];
        auto answer = objects.send_name(c.handle, name);
        if (!answer.ok()) continue;
        if (!answer->taken()) {
            session.refuse_renames();
            continue;
        }
        debug_log("renamed " + quoted(c.name) + " back: its name had no file", session.env());
        objects.note_renamed(c.handle, name);
        c.name = name;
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
