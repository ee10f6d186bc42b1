/*
 * Carries requests to the device host agent as files in the app group's container. Each call
 * writes one JSON request under "rpc/req" and polls for the answer of the same name under
 * "rpc/resp" until its timeout. The typed calls build the request with "op", "path" and "serial",
 * then read the answer's "ok", "entries", "root" and "error" members; writes fold their answer
 * into a WriteResult of three kinds. Listings record the phone's root in RootState, which
 * `containerPath` later uses to turn the root container into a phone path.
 */
#include "finder/extension/rpc.hpp"

#include "finder/extension/answer_values.hpp"
#include "finder/platform/files.hpp"
#include "finder/platform/log.hpp"
#include "finder/platform/services.hpp"
#include "finder/platform/uuid.hpp"

namespace korvel_finder {
namespace {

// The text of a failed write when the agent gave none.
constexpr const char* kRejected = "the phone rejected the change";

std::vector<Json> objectList(const Json& answer, const char* key) {
    auto it = answer.find(key);
    // A missing or non-array member gives an empty list.
    if (it == answer.end() || !it->is_array()) return {};
    std::vector<Json> out;
    out.reserve(it->size());
    for (const Json& e : *it) {
        // One element of another shape makes the whole list unusable.
        if (!e.is_object()) return {};
        out.push_back(e);
    }
    return out;
}

Json request(const char* op) {
    Json r = Json::object();
    r["op"] = op;
    return r;
}

// Why a call came back with nothing, once per call. The callers only see
// none, which stands for any of these.
void logNoAnswer(const Json& request, const std::string& why) {
    // Names the call by its op and path, e.g. "pull /sdcard/a.jpg: " followed by the reason.
    std::string what = textMember(request, "op").value_or("request");
    if (auto path = textMember(request, "path")) what += " " + *path;
    fp::logLine("Korvel[ext]: " + what + ": " + why);
}

}  // namespace

bool WriteResult::operator==(const WriteResult& other) const {
    // Different kinds never match; of the same kind, results without a message are equal and
    // failures compare their texts.
    if (value_.index() != other.value_.index()) return false;
    const std::string* a = failedMessage();
    return !a || *a == *other.failedMessage();
}

namespace RPC {

std::optional<Json> call(const Json& request, double timeout) {
    std::optional<std::string> container = fp::groupContainer();
    // Without the container no request is written and none is waited for.
    if (!container) {
        logNoAnswer(request, "not sent: the app group's container is not available");
        return std::nullopt;
    }
    // The folders are made on every call, so the first call needs no setup.
    fp::createFolders(*container + "/rpc/req");
    fp::createFolders(*container + "/rpc/resp");

    // Request and answer share one fresh name; that is how an answer is matched to its caller
    // among concurrent calls.
    std::string name = fp::uuidText() + ".json";
    std::string requestFile = *container + "/rpc/req/" + name;
    std::string answerFile = *container + "/rpc/resp/" + name;

    auto encoded = korvel_core::write_json(request);
    if (!encoded.ok()) {
        logNoAnswer(request, "not sent: " + encoded.error().alt());
        return std::nullopt;
    }
    // A request that is not there can never be answered: no use waiting.
    if (!fp::writeAtomically(requestFile, *encoded)) {
        logNoAnswer(request, "not sent: the request file " + requestFile + " could not be written");
        return std::nullopt;
    }

    fp::WallClock& clock = *fp::services().clock;
    // The deadline is wall-clock time plus `timeout` seconds; until then the answer file is looked
    // for again after each sleep.
    fp::Date deadline = clock.now() + timeout;
    while (clock.now() < deadline) {
        std::optional<std::string> bytes = fp::readFile(answerFile);
        if (!bytes) {
            clock.sleepPolling(kPollInterval, deadline);
            continue;
        }
        // The answer file is removed as soon as it is read, even when it then fails to parse.
        fp::removeFile(answerFile);
        auto doc = korvel_core::parse_json(*bytes);
        if (!doc.ok()) {
            logNoAnswer(request, "the answer is not JSON: " + doc.error().alt());
            return std::nullopt;
        }
        // A parsed answer that is not an object, such as an array, counts as no answer.
        if (!doc->is_object()) {
            logNoAnswer(request, "the answer is not a JSON object");
            return std::nullopt;
        }
        return std::move(*doc);
    }
    // On timeout the request file is removed so it does not stay in the folder after the caller
    // gave up.
    fp::removeFile(requestFile);
    logNoAnswer(request, korvel_core::strf("no answer within %g s", timeout));
    return std::nullopt;
}

std::optional<Listing> list(const std::string& path, int64_t offset, int64_t limit,
                            const std::string& serial, bool fresh) {
    Json r = request("list");
    r["path"] = path;
    r["offset"] = offset;
    r["limit"] = limit;
    r["serial"] = serial;
    r["fresh"] = fresh;
    std::optional<Json> answer = call(r, kListTimeout);
    // No answer, or an answer without "ok" true, gives none.
    if (!answer || !isTrue(*answer, "ok")) return std::nullopt;

    Listing out;
    out.entries = objectList(*answer, "entries");
    out.root = textMember(*answer, "root").value_or("");
    auto total = answer->find("total");
    // A "total" that is not an exact integer is replaced by the count of entries read: 3 entries
    // and no "total" give 3.
    std::optional<int64_t> given = total == answer->end() ? std::nullopt : exactInteger(*total);
    out.total = given.value_or(static_cast<int64_t>(out.entries.size()));
    // An empty root leaves the stored root as it was.
    RootState::set(out.root, serial);
    return out;
}

SearchAnswer search(const std::string& query, const std::string& under, const std::string& serial) {
    Json r = request("search");
    r["path"] = under;
    r["query"] = query;
    r["serial"] = serial;
    std::optional<Json> answer = call(r, kSearchTimeout);
    // A failed search gives an empty answer: no entries and an empty root.
    if (!answer || !isTrue(*answer, "ok")) return {};
    return SearchAnswer{objectList(*answer, "entries"), textMember(*answer, "root").value_or("")};
}

namespace {

// `pull` and `thumb` differ only in the op; the answer comes back raw, for the caller to read "ok"
// and "staged".
std::optional<Json> fetch(const char* op, const std::string& path, const std::string& serial,
                          double timeout) {
    Json r = request(op);
    r["path"] = path;
    r["serial"] = serial;
    return call(r, timeout);
}

}  // namespace

std::optional<Json> pull(const std::string& path, const std::string& serial, double timeout) {
    return fetch("pull", path, serial, timeout);
}

std::optional<Json> thumb(const std::string& path, const std::string& serial, double timeout) {
    return fetch("thumb", path, serial, timeout);
}

WriteResult mkdir(const std::string& path, const std::string& serial) {
    Json r = request("mkdir");
    r["path"] = path;
    r["serial"] = serial;
    return write(r, kMkdirTimeout);
}

WriteResult delete_(const std::string& path, bool isDir, const std::string& serial) {
    Json r = request("delete");
    r["path"] = path;
    r["is_dir"] = isDir;
    r["serial"] = serial;
    return write(r, kDeleteTimeout);
}

WriteResult rename(const std::string& path, const std::string& to, const std::string& serial) {
    Json r = request("rename");
    r["path"] = path;
    r["to"] = to;
    r["serial"] = serial;
    return write(r, kRenameTimeout);
}

WriteResult push(const std::string& local, const std::string& remote, const std::string& serial) {
    Json r = request("push");
    r["path"] = remote;
    r["local"] = local;
    r["serial"] = serial;
    return write(r, kPushTimeout);
}

WriteResult write(const Json& request, double timeout) {
    std::optional<Json> answer = call(request, timeout);
    // No answer, "ok" true, or a failure carrying the agent's "error" text or the fixed rejection
    // text.
    if (!answer) return WriteResult::noAnswer();
    if (isTrue(*answer, "ok")) return WriteResult::ok();
    return WriteResult::failed(textMember(*answer, "error").value_or(kRejected));
}

}  // namespace RPC

std::string containerPath(const fp::ItemIdentifier& container, const std::string& serial) {
    // Any other identifier is already a phone path; the root container maps to the last root a
    // listing reported, or "/sdcard" before any.
    if (container != fp::kRootContainer) return container.text;
    std::string root = RootState::get(serial);
    return root.empty() ? "/sdcard" : root;
}

std::string containerKey(const fp::ItemIdentifier& container) {
    // The root container's key is the empty string; any other identifier's key is its text.
    return container == fp::kRootContainer ? std::string() : container.text;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // With or without a trailing slash the result has exactly one: "/sdcard/" or "/sdcard" joined
    // with "a.jpg" gives "/sdcard/a.jpg".
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::optional<std::string> stageUpload(const std::string& localPath) {
    std::optional<std::string> container = fp::groupContainer();
    if (!container) return std::nullopt;
    std::string folder = *container + "/rpc/upload";
    fp::createFolders(folder);
    // Each upload gets a fresh name under "rpc/upload"; a failed copy gives none.
    std::string destination = folder + "/" + fp::uuidText();
    if (!fp::copyFile(localPath, destination)) return std::nullopt;
    return destination;
}

std::optional<std::string> stagedPath(const Json& answer) {
    std::optional<std::string> staged = textMember(answer, "staged");
    if (!staged || staged->empty() || (*staged)[0] != '/') return std::nullopt;
    std::optional<std::string> container = fp::groupContainer();
    if (!container) return std::nullopt;
    std::optional<std::string> home = fp::resolvedPath(*container);
    std::optional<std::string> file = fp::resolvedPath(*staged);
    if (!home || !file) return std::nullopt;
    // Both paths are resolved before comparing, and the file must lie strictly below the
    // container: with home "/g", "/g/x" passes while "/g" and "/gx/y" fail.
    if (file->size() <= home->size() + 1 || file->compare(0, home->size(), *home) != 0 ||
        (*file)[home->size()] != '/')
        return std::nullopt;
    // The resolved path is returned, not the text the agent gave.
    return file;
}

}  // namespace korvel_finder
