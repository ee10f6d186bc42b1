/*
 * Converts between the line protocol and korvel's ipc types on the agent side. `read_request`
 * parses one JSON line, reads the required "op" and "serial" strings, and then reads the fields
 * that op needs. Each KTRY returns the error of the first missing or mistyped field.
 * `write_response` turns a Response into one compact JSON line: its status is chosen from the
 * reply's variant alternative, plus the data that alternative carries.
 */
#include "testing/agent/wire.hpp"

#include "lib/entry_json.hpp"
#include "lib/json.hpp"

namespace korvel_testing {

using korvel_core::Json;
using korvel_core::JsonObject;
using korvel_core::Result;
using korvel_core::ipc::Request;
using korvel_core::ipc::Response;

Result<Request> read_request(std::string_view line) {
    Json doc = KTRY(korvel_core::parse_json(line));
    JsonObject r = KTRY(JsonObject::of(doc, "request"));
    std::string op = KTRY(r.get_string("op"));
    auto text = [&](const char* key) { return r.get_string(key); };
    std::string serial = KTRY(text("serial"));
    if (op == "list_dir") return Request{Request::ListDir{serial, KTRY(text("path"))}};
    if (op == "pull")
        return Request{Request::Pull{serial, KTRY(text("remote")), KTRY(text("local"))}};
    if (op == "push")
        return Request{Request::Push{serial, KTRY(text("local")), KTRY(text("remote"))}};
    if (op == "delete")
        return Request{Request::Delete{serial, KTRY(text("path")), KTRY(r.get_bool("is_dir"))}};
    if (op == "mkdir") return Request{Request::Mkdir{serial, KTRY(text("path"))}};
    if (op == "rename")
        return Request{Request::Rename{serial, KTRY(text("from")), KTRY(text("to"))}};
    if (op == "find")
        return Request{Request::Find{serial, KTRY(text("root")), KTRY(text("query"))}};
    if (op == "invalidate") return Request{Request::Invalidate{serial}};
    if (op == "change_count") return Request{Request::ChangeCount{serial}};
    if (op == "pull_head")
        return Request{Request::PullHead{serial, KTRY(text("remote")), KTRY(text("local")),
                                         KTRY(r.get_u64("max_bytes"))}};
    // Any op not matched above, including one spelled in another case, is an error rather than a
    // default.
    return korvel_core::errorf("unknown op \"%s\"", op.c_str());
}

std::string write_response(const Response& response) {
    Json j = Json::object();
    // The status word is looked up by the variant's index, so `kResponseStatus` must list the
    // statuses in the same order as the alternatives of `Response::reply`.
    j["status"] = korvel_core::ipc::kResponseStatus[response.reply.index()];
    if (auto* list = std::get_if<Response::Entries>(&response.reply)) {
        j["entries"] = Json::array();
        for (const auto& e : list->entries) j["entries"].push_back(korvel_core::entry_to_json(e));
    } else if (auto* count = std::get_if<Response::Count>(&response.reply)) {
        // A count the backend could not read is written as JSON null, not left out.
        j["count"] = count->count ? Json(*count->count) : Json(nullptr);
    } else if (auto* failed = std::get_if<Response::Failed>(&response.reply)) {
        j["error"] = failed->error;
    }
    // Entries from a phone may hold invalid UTF-8; the agent would replace it,
    // so the test agent does too rather than fail to answer.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace korvel_testing
