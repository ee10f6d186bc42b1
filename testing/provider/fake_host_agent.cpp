/*
 * Takes request files from rpc/req in name order, records each parsed request and any shape fault,
 * picks a reply from the script or the backend, and queues it with a due time on the injected
 * clock. Later polls write each due answer atomically into rpc/resp and only then delete the
 * request; a silenced request stays in place but is never taken again, because its name sits in
 * taken_. One mutex guards all state, and poll, take, serve and checkShape run under it, so a slow
 * backend call blocks other polls and every accessor.
 */
#include "testing/provider/fake_host_agent.hpp"

#include <dirent.h>

#include <algorithm>

#include "finder/platform/files.hpp"
#include "finder/platform/uuid.hpp"
#include "lib/entry_json.hpp"

namespace korvel_testing {
namespace {

using korvel_core::Json;
using korvel_core::JsonKind;

// Expected JSON kind of a request value; Count needs json_kind to report Unsigned, so a string or
// boolean count fails.
enum class Type { Text, Count, Flag };

struct Shape {
    const char* op;
    std::vector<std::pair<const char*, Type>> keys;  // besides "op" and "serial"
};

// Each op's exact keys; checkShape requires a request to have these plus "op" and "serial", and
// nothing else.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> s = {
        {"list",
         {{"path", Type::Text},
          {"offset", Type::Count},
          {"limit", Type::Count},
          {"fresh", Type::Flag}}},
        {"search", {{"path", Type::Text}, {"query", Type::Text}}},
        {"pull", {{"path", Type::Text}}},
        {"thumb", {{"path", Type::Text}}},
        {"mkdir", {{"path", Type::Text}}},
        {"delete", {{"path", Type::Text}, {"is_dir", Type::Flag}}},
        {"rename", {{"path", Type::Text}, {"to", Type::Text}}},
        {"push", {{"path", Type::Text}, {"local", Type::Text}}},
    };
    return s;
}

bool hasType(const Json& v, Type t) {
    switch (t) {
        case Type::Text:
            return v.is_string();
        case Type::Count:
            return korvel_core::json_kind(v) == JsonKind::Unsigned;
        case Type::Flag:
            return v.is_boolean();
    }
    return false;
}

bool isRequestName(const std::string& name) {
    // A request name is 36 characters of UUID text followed by ".json", 41 in all; a name like
    // "notes.json" is logged as a stray name instead.
    return name.size() == 41 && name.compare(36, 5, ".json") == 0 &&
           fp::isUuidText(std::string_view(name).substr(0, 36));
}

Json failure(const korvel_core::Error& e) {
    return Json{{"ok", false}, {"error", e.alt()}};
}

}  // namespace

FakeHostAgent::Reply FakeHostAgent::raw(std::string text, double delay) {
    return Reply{Reply::Kind::Text, std::move(text), delay};
}

FakeHostAgent::Reply FakeHostAgent::json(const Json& answer, double delay) {
    return raw(answer.dump(), delay);
}

FakeHostAgent::Reply FakeHostAgent::silence() {
    return Reply{Reply::Kind::Silence, "", 0};
}

FakeHostAgent::Reply FakeHostAgent::serveAfter(double delay) {
    return Reply{Reply::Kind::Serve, "", delay};
}

FakeHostAgent::FakeHostAgent(std::string container, fp::WallClock& clock,
                             std::shared_ptr<korvel_core::DeviceBackend> backend)
    : container_(std::move(container)), clock_(clock), backend_(std::move(backend)) {}

void FakeHostAgent::setRoot(std::string root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
}

void FakeHostAgent::script(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void FakeHostAgent::setListening(bool on) {
    std::lock_guard lock(mutex_);
    listening_ = on;
}

void FakeHostAgent::poll() {
    std::lock_guard lock(mutex_);
    // While not listening the whole poll returns, so nothing is taken and answers already due are
    // not written either.
    if (!listening_) return;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir((container_ + "/rpc/req").c_str())) {
        while (dirent* d = ::readdir(dir)) {
            std::string name = d->d_name;
            if (name[0] == '.') continue;  // ".", "..", and writes still under way
            if (!isRequestName(name)) {
                // Each stray name is recorded once, however many polls see it.
                if (std::find(violations_.begin(), violations_.end(), "stray name " + name) ==
                    violations_.end())
                    violations_.push_back("stray name " + name);
                continue;
            }
            // taken_ stops a request that is still in the folder, such as a silenced one or one
            // whose answer is not yet due, from being taken twice.
            if (!taken_.count(name)) names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir order is unspecified; sorting hands scripted replies to requests in name order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) take(name);

    fp::Date now = clock_.now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        // An answer due exactly now is written; with delay 0 it goes out in the same poll that
        // took the request.
        if (it->due > now) {
            ++it;
            continue;
        }
        // Writing the answer before removing the request leaves no moment where the request is
        // gone and no answer exists.
        fp::createFolders(container_ + "/rpc/resp");
        fp::writeAtomically(container_ + "/rpc/resp/" + it->name, it->text);
        fp::removeFile(container_ + "/rpc/req/" + it->name);
        it = pending_.erase(it);
    }
}

bool FakeHostAgent::silent() const {
    std::lock_guard lock(mutex_);
    // An answer still held back counts only while listening, since a stopped agent would not write
    // it.
    if (listening_ && !pending_.empty()) return false;
    bool answerWaits = false;
    if (DIR* dir = ::opendir((container_ + "/rpc/resp").c_str())) {
        while (dirent* d = ::readdir(dir))
            if (d->d_name[0] != '.') answerWaits = true;
        ::closedir(dir);
    }
    return !answerWaits;
}

void FakeHostAgent::take(const std::string& name) {
    std::optional<std::string> bytes = fp::readFile(container_ + "/rpc/req/" + name);
    // A file that cannot be read is left for a later poll, since it is not yet marked taken.
    if (!bytes) return;
    taken_.insert(name);
    auto doc = korvel_core::parse_json(*bytes);
    // Unparseable text is recorded as JSON null, which checkShape reports as not a JSON object.
    Json request = doc.ok() ? std::move(*doc) : Json(nullptr);
    requests_.push_back(request);
    std::string problem = checkShape(request);
    if (!problem.empty()) violations_.push_back(name + ": " + problem);

    // With the script empty, the default Reply is Serve with delay 0: an immediate answer from the
    // backend.
    Reply reply;
    if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
    }
    // Silence still counts as taken, so the request file stays untouched and unanswered.
    if (reply.kind == Reply::Kind::Silence) return;
    std::string text = reply.kind == Reply::Kind::Text ? reply.text : serve(request);
    pending_.push_back(Pending{name, std::move(text), clock_.now() + reply.delay});
}

std::string FakeHostAgent::checkShape(const Json& request) const {
    if (!request.is_object()) return "not a JSON object";
    auto op = request.find("op");
    if (op == request.end() || !op->is_string()) return "no text \"op\"";
    auto serial = request.find("serial");
    if (serial == request.end() || !serial->is_string()) return "no text \"serial\"";
    for (const Shape& s : shapes()) {
        if (*op != s.op) continue;
        // For example, a pull request with "path" and one extra key has 4 keys where 3 are
        // expected.
        if (request.size() != s.keys.size() + 2) return "unexpected keys in " + request.dump();
        for (const auto& [key, type] : s.keys) {
            auto v = request.find(key);
            if (v == request.end()) return std::string("no \"") + key + "\"";
            if (!hasType(*v, type)) return std::string("\"") + key + "\" of the wrong type";
        }
        return "";
    }
    return "unknown op " + op->dump();
}

std::string FakeHostAgent::serve(const Json& request) {
    // Serving requires a valid shape, so the typed reads below never meet a missing key or a value
    // of the wrong type; every shape has a "path".
    if (!backend_ || !request.is_object() || !checkShape(request).empty())
        return Json{{"ok", false}, {"error", "bad request"}}.dump();
    const std::string op = request["op"];
    const std::string serial = request["serial"];
    const std::string path = request["path"];
    auto done = [](const korvel_core::Status& s) {
        return (s.ok() ? Json{{"ok", true}} : failure(s.error())).dump();
    };

    if (op == "list") {
        // An empty path lists the configured root, "/sdcard" unless setRoot changed it.
        std::string folder = path.empty() ? root_ : path;
        // A fresh listing must not come from what the backend remembers.
        if (request["fresh"] == true) backend_->invalidate(serial);
        auto entries = backend_->list_dir(serial, folder);
        if (!entries.ok()) return failure(entries.error()).dump();
        korvel_core::sort_entries(*entries);
        uint64_t offset = request["offset"], limit = request["limit"];
        Json list = Json::array();
        // Paging: with 10 entries, offset 8 and limit 5 yield entries 8 and 9, while "total" still
        // reports 10.
        for (uint64_t i = offset; i < entries->size() && i - offset < limit; ++i)
            list.push_back(korvel_core::entry_to_json((*entries)[i]));
        return Json{{"ok", true}, {"entries", list}, {"root", root_}, {"total", entries->size()}}
            .dump();
    }
    if (op == "search") {
        auto found = backend_->find(serial, path.empty() ? root_ : path, request["query"]);
        if (!found.ok()) return failure(found.error()).dump();
        Json list = Json::array();
        for (const auto& e : *found) list.push_back(korvel_core::entry_to_json(e));
        return Json{{"ok", true}, {"entries", list}, {"root", root_}}.dump();
    }
    if (op == "pull" || op == "thumb") {
        // Pull and thumb both copy the file into a new file under rpc/staged, named by
        // fp::uuidText(), and return its path.
        std::string folder = container_ + "/rpc/staged";
        fp::createFolders(folder);
        std::string staged = folder + "/" + fp::uuidText();
        auto pulled = backend_->pull(serial, path, staged);
        if (!pulled.ok()) return failure(pulled.error()).dump();
        return Json{{"ok", true}, {"staged", staged}}.dump();
    }
    if (op == "mkdir") return done(backend_->mkdir(serial, path));
    if (op == "delete") return done(backend_->delete_entry(serial, path, request["is_dir"]));
    if (op == "rename") return done(backend_->rename(serial, path, request["to"]));
    // Only push remains once the shape check has passed.
    return done(backend_->push(serial, request["local"], path));
}

std::vector<Json> FakeHostAgent::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeHostAgent::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

// The signal file is named by the serial under the given folder; passing no text deletes it.
void FakeHostAgent::writeSignal(const char* folder, const std::string& serial,
                                const std::optional<std::string>& text) {
    std::string dir = container_ + "/" + folder;
    fp::createFolders(dir);
    if (text)
        fp::writeAtomically(dir + "/" + serial, *text);
    else
        fp::removeFile(dir + "/" + serial);
}

void FakeHostAgent::setPhoneEvents(const std::string& serial,
                                   const std::optional<std::string>& text) {
    writeSignal("rpc/events", serial, text);
}

void FakeHostAgent::setRecheck(const std::string& serial, const std::optional<std::string>& text) {
    writeSignal("rpc/recheck", serial, text);
}

void FakeHostAgent::setRefresh(const std::string& serial, const std::optional<std::string>& text) {
    writeSignal("rpc/refresh", serial, text);
}

}  // namespace korvel_testing
