// The whole-phone name search. The phone is indexed once, from whole-device
// property lists when it answers them (a handful of requests for the whole
// storage, paths rebuilt from the parent links) or else by walking its
// folders breadth first until a deadline; the index is kept for a minute and
// filtered per search (search_index.hpp keeps it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/model.hpp"
#include "mtp/datasets.hpp"
#include "mtp/objects.hpp"
#include "mtp/search_index.hpp"
#include "mtp/session.hpp"

namespace korvel_core::mtp {

namespace search_limits {
inline constexpr std::chrono::seconds WALK_DEADLINE{40};
inline constexpr size_t MAX_RESULTS = 1000;
// Handles in one object's parent chain, the object included.
inline constexpr size_t MAX_PATH_DEPTH = 65;
}  // namespace search_limits

// A path built for an object: "/" and the names from the storage root down,
// with the number of names in it. `plain` tells whether every name is a
// plain path component (see is_cacheable_name), so the path can key the
// path cache.
struct BuiltPath {
    std::string path;
    size_t depth = 0;
    bool plain = true;
};
using PathMemo = std::unordered_map<uint32_t, BuiltPath, HandleHash>;
using ChildMap = std::unordered_map<uint32_t, Child, HandleHash>;
// The parent handle of an object, or none when the phone did not say.
using ParentLookup = std::function<std::optional<uint32_t>(uint32_t)>;

// The path of `handle` from its parent links. None when a link is missing,
// an ancestor is not in `children`, the links loop, or the object lies
// deeper than MAX_PATH_DEPTH. The memo keeps every path built, with its
// depth, so that each ancestor is built once and the depth limit holds
// whatever order the objects are built in.
std::optional<std::string> build_path(uint32_t handle, const ChildMap& children,
                                      const ParentLookup& parent_of, PathMemo& memo);

// A view of one open phone (MtpDevice::search), valid while that device is
// neither moved nor destroyed. Every path the index learns goes into the
// path cache.
class PhoneSearch {
  public:
    PhoneSearch(Objects objects, SearchIndex& index)
        : objects_(objects), session_(objects.session()), index_(index) {}

    // At most MAX_RESULTS entries below `root` (not `root` itself) whose
    // names contain the query, both lower-cased; an empty query finds
    // nothing and costs nothing.
    Result<std::vector<Entry>> find(const std::string& root, const std::string& query);
    // The index kept, or a new one: from whole-device property lists, else
    // by the walk.
    Result<SearchIndex::List> search_index();
    std::optional<std::vector<Entry>> index_via_prop_lists();
    // Never fails: folders that cannot be listed are skipped, and a walk
    // cut by its deadline gives what it found.
    std::vector<Entry> index_via_walk();
    // A folder's children from two property lists: names and kinds only.
    std::optional<std::vector<Child>> names_and_kinds(uint32_t folder);

  private:
    Objects objects_;
    MtpSession& session_;
    SearchIndex& index_;
};

// A duration as the driver's debug lines write it: "850ns", "12.5µs",
// "1.234ms", "40.000001s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace korvel_core::mtp
