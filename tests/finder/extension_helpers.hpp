// Small readers shared by the extension's tests.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "finder/platform/enumeration.hpp"
#include "lib/json.hpp"
#include "testing/provider/fake_host_agent.hpp"

namespace korvel_testing {

// The requests of one operation the agent took, in order.
inline std::vector<korvel_core::Json> requestsOf(const FakeHostAgent& agent, const char* op) {
    // Skips requests that are not objects. A missing "op" reads as the empty string, so it never
    // matches a named operation.
    std::vector<korvel_core::Json> out;
    for (const korvel_core::Json& r : agent.requests())
        if (r.is_object() && r.value("op", "") == op) out.push_back(r);
    return out;
}

inline std::vector<std::string> opsOf(const FakeHostAgent& agent) {
    std::vector<std::string> out;
    // A request without an "op" shows as "?".
    for (const korvel_core::Json& r : agent.requests()) out.push_back(r.value("op", "?"));
    return out;
}

// Collects into a set, so order and duplicates do not matter when comparing reported items.
template <class Ref>
std::set<std::string> idsOf(const std::vector<Ref>& items) {
    std::set<std::string> out;
    for (const auto& i : items) out.insert(i->itemIdentifier().text);
    return out;
}

// Overload for bare identifiers, such as the deleted lists.
inline std::set<std::string> idsOf(const std::vector<fp::ItemIdentifier>& ids) {
    std::set<std::string> out;
    for (const auto& i : ids) out.insert(i.text);
    return out;
}

}  // namespace korvel_testing
