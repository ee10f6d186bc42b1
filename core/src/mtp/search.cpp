// The whole-phone search and its index.
#include "mtp/search.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "lib/text.hpp"
#include "mtp/codes.hpp"
#include "mtp/paths.hpp"
#include "mtp/variables.hpp"

namespace korvel_core::mtp {
namespace {

// Whole-device GetObjectPropList requests, in the order phones are known to
// answer them: object 0 with full depth, the root with full depth, the root
// with depth 0 (which some phones take as "everything").
struct WholeDeviceAttempt {
    uint32_t handle;
    uint32_t depth;
};
constexpr WholeDeviceAttempt WHOLE_DEVICE_ATTEMPTS[] = {
    {0x00000000, ALL_DEPTHS},
    {ROOT_HANDLE, ALL_DEPTHS},
    {ROOT_HANDLE, 0x00000000},
};

std::optional<uint32_t> int_value(const PropMap& map, uint32_t handle) {
    auto it = map.find(handle);
    if (it == map.end() || !it->second.as_int()) return std::nullopt;
    return static_cast<uint32_t>(*it->second.as_int());
}

// Handles 0 and 0xFFFFFFFF name no object, yet some phones (umtprd among
// them) ignore the depth and answer with one pseudo-object for the handle
// asked about: the storage root itself. Such an answer lists nothing below
// it and is no answer at all, while a truly empty list is one. The entry is
// dropped either way.
bool answers_depth(PropMap& names, uint32_t asked) {
    bool had = !names.empty();
    names.erase(asked);
    return names.size() > 0 || !had;
}

Entry entry_of(const Child& c, std::string path) {
    return Entry{c.name, std::move(path), c.is_dir ? EntryKind::Dir : EntryKind::File, c.size,
                 c.modified};
}

}  // namespace

std::optional<std::string> build_path(uint32_t handle, const ChildMap& children,
                                      const ParentLookup& parent_of, PathMemo& memo) {
    if (auto it = memo.find(handle); it != memo.end()) return it->second.path;

    std::vector<uint32_t> chain{handle};
    BuiltPath prefix;
    for (;;) {
        std::optional<uint32_t> parent = parent_of(chain.back());
        if (!parent) return std::nullopt;
        if (*parent == 0 || *parent == ROOT_HANDLE) break;
        if (auto it = memo.find(*parent); it != memo.end()) {
            prefix = it->second;
            break;
        }
        if (chain.size() >= search_limits::MAX_PATH_DEPTH) return std::nullopt;
        if (std::find(chain.begin(), chain.end(), *parent) != chain.end()) return std::nullopt;
        chain.push_back(*parent);
    }
    // An ancestor found in the memo may itself lie deep: the limit is on the
    // whole depth, or the outcome would depend on which object came first.
    if (prefix.depth + chain.size() > search_limits::MAX_PATH_DEPTH) return std::nullopt;

    for (auto h = chain.rbegin(); h != chain.rend(); ++h) {
        auto c = children.find(*h);
        if (c == children.end()) return std::nullopt;
        prefix.path += "/" + c->second.name;
        prefix.depth += 1;
        prefix.plain = prefix.plain && is_cacheable_name(c->second.name);
        memo[*h] = prefix;
    }
    return prefix.path;
}

std::string format_duration(std::chrono::nanoseconds d) {
    struct Unit {
        int64_t nanos;
        int digits;
        const char* suffix;
    };
    static constexpr Unit UNITS[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    int64_t ns = std::max<int64_t>(d.count(), 0);
    for (const Unit& u : UNITS) {
        if (ns < u.nanos && u.nanos != 1) continue;
        std::string text = std::to_string(ns / u.nanos);
        if (int64_t frac = ns % u.nanos; frac != 0) {
            std::string digits = std::to_string(frac);
            digits.insert(0, static_cast<size_t>(u.digits) - digits.size(), '0');
            digits.erase(digits.find_last_not_of('0') + 1);
            text += "." + digits;
        }
        return text + u.suffix;
    }
    return "0ns";
}

Result<std::vector<Entry>> PhoneSearch::find(const std::string& root, const std::string& query) {
    std::string needle = to_lower_unicode(trim_unicode(query));
    if (needle.empty()) return std::vector<Entry>{};
    if (session_.storage() == 0) session_.refresh_storage();
    SearchIndex::List index = KTRY(search_index());

    std::string prefix = normalize(root);
    std::string below = prefix + "/";
    std::vector<Entry> out;
    for (const Entry& e : *index) {
        if (!prefix.empty() && e.path.compare(0, below.size(), below) != 0) continue;
        if (to_lower_unicode(e.name).find(needle) == std::string::npos) continue;
        out.push_back(e);
        if (out.size() == search_limits::MAX_RESULTS) break;
    }
    return out;
}

Result<SearchIndex::List> PhoneSearch::search_index() {
    Clock& clock = *session_.platform().clock;
    if (SearchIndex::List kept = index_.fresh(clock.now())) return kept;
    std::optional<std::vector<Entry>> built;
    if (!session_.env().has(NO_PROP_LIST_VAR)) built = index_via_prop_lists();
    if (!built) built = index_via_walk();
    auto index = std::make_shared<const std::vector<Entry>>(std::move(*built));
    index_.keep(clock.now(), index);
    return index;
}

std::optional<std::vector<Entry>> PhoneSearch::index_via_prop_lists() {
    std::optional<PropMap> names;
    WholeDeviceAttempt used{};
    for (const WholeDeviceAttempt& a : WHOLE_DEVICE_ATTEMPTS) {
        names = session_.prop_list(a.handle, prop::ObjectFileName, a.depth);
        if (names && answers_depth(*names, a.handle)) {
            used = a;
            break;
        }
        names.reset();
    }
    if (!names) return std::nullopt;
    debug_log(strf("whole-device property lists via handle 0x%08x, depth 0x%08x: %zu objects",
                   used.handle, used.depth, names->size()),
              session_.env());

    auto parents = session_.prop_list(used.handle, prop::ParentObject, used.depth);
    if (!parents) return std::nullopt;
    auto formats = session_.prop_list(used.handle, prop::ObjectFormat, used.depth);
    if (!formats) return std::nullopt;
    auto sizes = session_.prop_list(used.handle, prop::ObjectSize, used.depth);
    if (!sizes) return std::nullopt;
    // The lists cover every storage of the phone, while paths and handles
    // are only meaningful within the one this device works on.
    auto storages = session_.prop_list(used.handle, prop::StorageID, used.depth);
    if (!storages) return std::nullopt;
    PropMap dates =
        session_.prop_list(used.handle, prop::DateModified, used.depth).value_or(PropMap{});

    std::vector<uint32_t> handles;
    handles.reserve(names->size());
    for (const auto& [h, value] : *names) handles.push_back(h);
    ChildMap kids;
    kids.reserve(handles.size());
    for (uint32_t h : handles) {
        if (int_value(*storages, h) != session_.storage()) continue;
        if (auto c = Child::from_props(h, *names, *formats, *sizes, dates))
            kids.emplace(h, std::move(*c));
    }

    ParentLookup parent_of = [&](uint32_t h) { return int_value(*parents, h); };
    PathMemo memo;
    std::vector<Entry> index;
    index.reserve(kids.size());
    for (const auto& [h, c] : kids) {
        std::optional<std::string> path = build_path(h, kids, parent_of, memo);
        if (!path) continue;
        if (memo[h].plain) objects_.remember(*path, h);
        index.push_back(entry_of(c, std::move(*path)));
    }
    return index;
}

std::vector<Entry> PhoneSearch::index_via_walk() {
    struct Folder {
        uint32_t handle;
        std::string path;
        bool plain;
    };
    Clock& clock = *session_.platform().clock;
    Clock::TimePoint start = clock.now();
    Clock::TimePoint deadline = start + search_limits::WALK_DEADLINE;
    bool use_lists = !session_.env().has(NO_PROP_LIST_VAR);
    std::deque<Folder> queue{{ROOT_HANDLE, "", true}};
    // Some phones list a folder inside itself or inside one of its own
    // folders; walking such a listing again would fill the index and the
    // path cache with ever longer paths until the deadline. Each folder is
    // taken once, at the first path found for it.
    std::unordered_set<uint32_t, HandleHash> seen{ROOT_HANDLE};
    size_t folders = 0;
    std::vector<Entry> index;

    while (!queue.empty()) {
        Folder folder = std::move(queue.front());
        queue.pop_front();
        if (clock.now() > deadline) {
            debug_log(
                strf("search walk hit its deadline with %zu folders queued", queue.size() + 1),
                session_.env());
            break;
        }
        ++folders;
        std::optional<std::vector<Child>> kids;
        if (use_lists && !session_.child_lists_ignored()) kids = names_and_kinds(folder.handle);
        if (!kids) {
            auto listed = objects_.fetch_children(folder.handle);
            if (!listed.ok()) continue;
            kids = std::move(*listed);
        }
        for (Child& c : *kids) {
            if (c.is_dir && !seen.insert(c.handle).second) continue;
            std::string path = folder.path + "/" + c.name;
            bool plain = folder.plain && is_cacheable_name(c.name);
            if (plain) objects_.remember(path, c.handle);
            if (c.is_dir) queue.push_back({c.handle, path, plain});
            index.push_back(entry_of(c, std::move(path)));
        }
    }
    debug_log(strf("search walk: %zu folders, %zu entries in %s", folders, index.size(),
                   format_duration(clock.now() - start).c_str()),
              session_.env());
    return index;
}

std::optional<std::vector<Child>> PhoneSearch::names_and_kinds(uint32_t folder) {
    uint32_t param = folder == ROOT_HANDLE ? 0 : folder;
    auto names = session_.prop_list(param, prop::ObjectFileName, 1);
    if (!names) return std::nullopt;
    auto formats = session_.prop_list(param, prop::ObjectFormat, 1);
    if (!formats) return std::nullopt;
    // The children of object 0 are the top level of every storage; below
    // the top level an object's storage is its parent's.
    std::optional<PropMap> storages;
    if (folder == ROOT_HANDLE) {
        storages = session_.prop_list(param, prop::StorageID, 1);
        if (!storages) return std::nullopt;
    }

    std::vector<Child> out;
    out.reserve(names->size());
    size_t itself = 0;
    for (const auto& [h, value] : *names) {
        if (h == folder || h == param) {
            ++itself;
            continue;
        }
        const std::string* name = value.as_str();
        if (!name) return std::nullopt;
        if (storages && int_value(*storages, h) != session_.storage()) continue;
        auto kind = formats->find(h);
        bool is_dir = kind != formats->end() && kind->second.as_int() &&
                      *kind->second.as_int() == format::Association;
        out.push_back(Child{h, *name, is_dir, 0, std::nullopt});
    }
    // A phone that ignores the depth describes the folder itself instead of
    // its children; listing them one by one still works, and it will do the
    // same for every other folder of this session.
    if (itself > 0 && itself == names->size()) {
        session_.ignore_child_lists();
        return std::nullopt;
    }
    return out;
}

}  // namespace korvel_core::mtp
