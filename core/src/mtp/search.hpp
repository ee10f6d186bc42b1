// The whole-phone name search. The phone is indexed once, from whole-device
// property lists when it answers them (a handful of requests for the whole
// storage, paths rebuilt from the parent links) or else by walking its
// folders breadth first until a deadline; the index is kept for a minute and
// filtered per search (search_index.hpp keeps it). The MtpDevice operations
// (find, search_index, index_via_prop_lists, index_via_walk, names_and_kinds)
// are declared with the device in device.hpp and defined in search.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "mtp/datasets.hpp"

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

// A duration as the driver's debug lines write it: "850ns", "12.5µs",
// "1.234ms", "40.000001s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace korvel_core::mtp
