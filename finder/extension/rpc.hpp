// The extension's side of the file protocol with the device host agent.
//
// Every phone operation is one call: a request file "rpc/req/<UUID>.json" in
// the app-group container, written whole in one step; the agent takes it,
// works on the phone and writes its answer under the same name in
// "rpc/resp"; the call polls for that answer every 12 ms until its time-out,
// reads it, deletes it and returns it. A call that times out deletes its
// request; an answer written after that is never read. Each call touches only
// its own two files, so any number of calls may run at once on any threads.
//
// The container is asked for anew on every call; without one every call
// fails at once and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "finder/platform/error.hpp"
#include "finder/platform/types.hpp"
#include "lib/json.hpp"

namespace korvel_finder {

using korvel_core::Json;

// The result of a writing operation.
class WriteResult {
  public:
    struct Failed {
        std::string message;  // may be empty
    };
    struct Ok {};
    struct NoAnswer {};  // nothing usable in time, or no container

    static WriteResult failed(std::string message) {
        return WriteResult(Failed{std::move(message)});
    }
    static WriteResult ok() { return WriteResult(Ok{}); }
    static WriteResult noAnswer() { return WriteResult(NoAnswer{}); }

    bool succeeded() const { return std::holds_alternative<Ok>(value_); }
    bool isNoAnswer() const { return std::holds_alternative<NoAnswer>(value_); }
    // The message of a failed result, else none.
    const std::string* failedMessage() const {
        return std::get_if<Failed>(&value_) ? &std::get<Failed>(value_).message : nullptr;
    }
    bool operator==(const WriteResult& other) const;

  private:
    explicit WriteResult(std::variant<Failed, Ok, NoAnswer> v) : value_(std::move(v)) {}
    std::variant<Failed, Ok, NoAnswer> value_;
};

// What a "list" answer gives.
struct Listing {
    std::vector<Json> entries;  // every element an object
    std::string root;           // the phone's resolved root, or empty
    int64_t total = 0;          // entries in the whole folder
};

// What a "search" answer gives; both empty when there was none.
struct SearchAnswer {
    std::vector<Json> entries;
    std::string root;
};

namespace RPC {

// How often a waiting call looks for its answer.
inline constexpr double kPollInterval = 0.012;
inline constexpr double kListTimeout = 120;
inline constexpr double kSearchTimeout = 60;
inline constexpr double kMkdirTimeout = 30;
inline constexpr double kDeleteTimeout = 120;
inline constexpr double kRenameTimeout = 1800;
inline constexpr double kPushTimeout = 1800;

// Sends `request` (an object) and waits up to `timeout` seconds of wall-clock
// time. None: no container, a request that cannot be encoded or written, no
// readable answer in time, or an answer that is not a JSON object (it is
// deleted all the same and not waited for again). Each of these logs one
// line "Korvel[ext]: {op} {path}: {why}".
std::optional<Json> call(const Json& request, double timeout);

// One page of a folder ("" is the phone's root). None when there is no answer
// or it is not "ok". A non-empty "root" is remembered in `RootState`.
std::optional<Listing> list(const std::string& path, int64_t offset, int64_t limit,
                            const std::string& serial, bool fresh = false);
SearchAnswer search(const std::string& query, const std::string& under, const std::string& serial);
// The answer as it came; the caller wants "ok" and "staged" (see stagedPath).
std::optional<Json> pull(const std::string& path, const std::string& serial, double timeout);
std::optional<Json> thumb(const std::string& path, const std::string& serial, double timeout);

WriteResult mkdir(const std::string& path, const std::string& serial);
WriteResult delete_(const std::string& path, bool isDir, const std::string& serial);
WriteResult rename(const std::string& path, const std::string& to, const std::string& serial);
WriteResult push(const std::string& local, const std::string& remote, const std::string& serial);
WriteResult write(const Json& request, double timeout);

}  // namespace RPC

// The error the host shows for a failed write. `action` names what was tried,
// e.g. "Creating “a.txt”". A failed result with a message is logged first.
fp::Error providerError(const WriteResult& result, const std::string& action);

// The resolved root folder of each phone, as "list" answers report it; kept
// for the life of the process.
namespace RootState {
void set(const std::string& root, const std::string& serial);  // an empty root changes nothing
std::string get(const std::string& serial);                    // empty when unknown
}  // namespace RootState

// The phone path of a container: for the root container the phone's known
// root, or "/sdcard" before one is known; else the identifier's text.
std::string containerPath(const fp::ItemIdentifier& container, const std::string& serial);
// The change tracker's key of a container: empty for the root.
std::string containerKey(const fp::ItemIdentifier& container);
// `name` in `folder`, with one slash between them unless `folder` ends in one.
std::string joinPath(const std::string& folder, const std::string& name);

// Copies the local file at `localPath` to "rpc/upload/<UUID>" and gives the
// copy's path; none when there is no container or the copy fails. The agent
// removes the copy once it has pushed it.
std::optional<std::string> stageUpload(const std::string& localPath);

// The file an answer names under "staged", resolved, when it is a text and
// lies inside the container; none otherwise. The agent prepares downloads and
// thumbnails inside the container, so a path elsewhere is never read.
std::optional<std::string> stagedPath(const Json& answer);

}  // namespace korvel_finder
