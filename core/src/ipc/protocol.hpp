// The line protocol between Korvel's processes and the device host agent.
//
// One connection carries one request line and one reply line, each a compact
// JSON object followed by a line feed. A request's first member is "op"; the
// operation's own members follow in a fixed order (see kRequestMembers). A
// reply's "status" may stand anywhere, and members we do not know are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error.hpp"
#include "lib/model.hpp"

namespace korvel_core::ipc {

// One phone operation, as the agent is asked to run it. "local" is always a
// staging path, never the user's own file.
struct Request {
    struct ListDir {
        std::string serial, path;
    };
    struct Pull {
        std::string serial, remote, local;
    };
    struct Push {
        std::string serial, local, remote;
    };
    struct Delete {
        std::string serial, path;
        bool is_dir = false;
    };
    struct Mkdir {
        std::string serial, path;
    };
    struct Rename {
        std::string serial, from, to;
    };
    struct Find {
        std::string serial, root, query;
    };
    struct Invalidate {
        std::string serial;
    };
    struct ChangeCount {
        std::string serial;
    };
    struct PullHead {
        std::string serial, remote, local;
        uint64_t max_bytes = 0;
    };
    // Alternatives in the order of kRequestMembers.
    std::variant<ListDir, Pull, Push, Delete, Mkdir, Rename, Find, Invalidate, ChangeCount,
                 PullHead>
        op;
};

// The wire form of each request: its "op" text and its members after "op", in
// the order they are written. Indexed like Request::op.
struct RequestShape {
    const char* op;
    std::array<const char*, 4> members;  // unused slots are null
};
inline constexpr std::array<RequestShape, 10> kRequestMembers{{
    {"list_dir", {"serial", "path"}},
    {"pull", {"serial", "remote", "local"}},
    {"push", {"serial", "local", "remote"}},
    {"delete", {"serial", "path", "is_dir"}},
    {"mkdir", {"serial", "path"}},
    {"rename", {"serial", "from", "to"}},
    {"find", {"serial", "root", "query"}},
    {"invalidate", {"serial"}},
    {"change_count", {"serial"}},
    {"pull_head", {"serial", "remote", "local", "max_bytes"}},
}};

struct Response {
    struct Entries {
        std::vector<Entry> entries;
        bool operator==(const Entries&) const = default;
    };
    struct Count {
        std::optional<uint64_t> count;
        bool operator==(const Count&) const = default;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string error;  // the whole context chain, joined by ": "
        bool operator==(const Failed&) const = default;
    };
    std::variant<Entries, Count, Done, Failed> reply;
    bool operator==(const Response&) const = default;
};

// The "status" texts, indexed like Response::reply.
inline constexpr std::array<const char*, 4> kResponseStatus{"entries", "count", "done", "failed"};

// The request as one compact JSON line, line feed included. Texts that are
// not well-formed UTF-8 are refused here, so they are never sent.
Result<std::string> write_request(const Request& request);

// Reads one reply line (its line feed, if any, included): exactly one JSON
// value, well-formed UTF-8, nested at most 128 deep, no member twice, every
// known member of the right type.
Result<Response> read_response(std::string_view line);

}  // namespace korvel_core::ipc
