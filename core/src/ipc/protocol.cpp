/*
 * Turns a Request into one JSON line and a reply line back into a Response. write_request gets
 * each request's values from a fields overload and pairs them by position with the member names in
 * its kRequestMembers row. It checks every text for UTF-8 before the line is written out.
 * read_response finds the "reply" object and its "status", then reads only the members that status
 * calls for.
 */
#include "ipc/protocol.hpp"

#include <cstring>

#include "lib/entry_json.hpp"
#include "lib/json.hpp"
#include "lib/utf8.hpp"

namespace korvel_core::ipc {
namespace {

// These asserts tie each table's length to its variant, so adding an alternative without a row
// fails to compile.
static_assert(std::variant_size_v<decltype(Request::op)> == kRequestMembers.size());
static_assert(std::variant_size_v<decltype(Response::reply)> == kResponseStatus.size());

using FieldValue = std::variant<const std::string*, bool, uint64_t>;
using Fields = std::vector<FieldValue>;

// Each request's values in the order of its kRequestMembers row.
Fields fields(const Request::ListDir& r) {
    // The values point at the request's own strings, so a Fields list must not outlive the request
    // it came from.
    return {&r.serial, &r.path};
}
Fields fields(const Request::Pull& r) {
    return {&r.serial, &r.remote, &r.local};
}
Fields fields(const Request::Push& r) {
    return {&r.serial, &r.local, &r.remote};
}
Fields fields(const Request::Delete& r) {
    return {&r.serial, &r.path, r.is_dir};
}
Fields fields(const Request::Mkdir& r) {
    return {&r.serial, &r.path};
}
Fields fields(const Request::Rename& r) {
    return {&r.serial, &r.from, &r.to};
}
Fields fields(const Request::Find& r) {
    return {&r.serial, &r.root, &r.query};
}
Fields fields(const Request::Invalidate& r) {
    return {&r.serial};
}
Fields fields(const Request::ChangeCount& r) {
    return {&r.serial};
}
Fields fields(const Request::PullHead& r) {
    return {&r.serial, &r.remote, &r.local, r.max_bytes};
}

// Only "serial" and "query" count as free text; every other string member is a path, and this
// choice only changes the wording of the UTF-8 error.
bool names_text(const char* member) {
    return std::strcmp(member, "serial") == 0 || std::strcmp(member, "query") == 0;
}

}  // namespace

Result<std::string> write_request(const Request& request) {
    // Request::op's index picks the row, because the table is ordered like the variant.
    const RequestShape& shape = kRequestMembers[request.op.index()];
    Fields values = std::visit([](const auto& r) { return fields(r); }, request.op);

    Json line = Json::object();
    line["op"] = shape.op;
    // The loop runs over the values, so the null slots after a short row are never read.
    for (size_t i = 0; i < values.size(); ++i) {
        const char* name = shape.members[i];
        if (auto* text = std::get_if<const std::string*>(&values[i])) {
            // The first text that is not UTF-8 fails the whole request, and nothing is returned
            // for sending.
            if (!is_valid_utf8(**text))
                return Error(names_text(name) ? "text contains invalid UTF-8 characters"
                                              : "path contains invalid UTF-8 characters");
            line[name] = **text;
        } else if (auto* flag = std::get_if<bool>(&values[i])) {
            line[name] = *flag;
        } else {
            line[name] = std::get<uint64_t>(values[i]);
        }
    }
    std::string out = KTRY(write_json(line));
    out += '\n';
    return out;
}

Result<Response> read_response(std::string_view line) {
    Json doc = KTRY(parse_json(line));
    JsonObject reply = KTRY(JsonObject::of(doc, "reply"));
    std::string status = KTRY(reply.get_string("status"));

    // Statuses are compared in kResponseStatus order; "entries" needs an "entries" member that
    // read_entries accepts.
    if (status == kResponseStatus[0]) {
        const Json* list = KTRY(reply.get("entries"));
        return Response{Response::Entries{KTRY(read_entries(*list))}};
    }
    if (status == kResponseStatus[1])
        return Response{Response::Count{KTRY(reply.get_u64_or_null("count"))}};
    if (status == kResponseStatus[2]) return Response{Response::Done{}};
    if (status == kResponseStatus[3])
        return Response{Response::Failed{KTRY(reply.get_string("error"))}};
    // The unknown status is quoted in the error so that a reply from a different agent can be told
    // apart from a broken line.
    return errorf("unknown reply status \"%s\"", status.c_str());
}

}  // namespace korvel_core::ipc
