// A stand-in for the device host agent on the extension's side: it watches
// "rpc/req" in an app-group container, takes only files named "<UUID>.json",
// checks each request's shape and value types, and answers in "rpc/resp"
// under the same name (written whole in one step), taking the request away
// when it answers, as the real agent does. It also writes the signal files.
//
// Answers come from a phone backend (a FakeBackend, usually; any
// DeviceBackend will do, the ADB and MTP backends included) or, while any
// are queued, from a script: raw text (broken JSON, a list, "ok" as a string,
// anything), no answer at all, or an answer held back for some fake seconds.
//
//     FakeHostAgent agent(container, clock, backend);
//     clock.onSleep([&] { agent.poll(); });           // answers while a call waits
//     agent.script(FakeHostAgent::raw("[1,2]"));
//     auto answer = RPC::call(request, 30);
//     EXPECT_TRUE(agent.violations().empty());
//
// It works only when polled; `poll` may be called from several threads.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "finder/platform/clock.hpp"
#include "lib/json.hpp"
#include "testing/backend/fake_backend.hpp"

namespace korvel_testing {

class FakeHostAgent {
  public:
    struct Reply {
        enum class Kind { Text, Silence, Serve } kind = Kind::Serve;
        std::string text;
        double delay = 0;  // fake seconds after the request is taken
    };
    // Answers with `text` as it is.
    static Reply raw(std::string text, double delay = 0);
    static Reply json(const korvel_core::Json& answer, double delay = 0);
    // Takes the request and never answers; the request file stays.
    static Reply silence();
    // Answers from the phone, later.
    static Reply serveAfter(double delay);

    FakeHostAgent(std::string container, fp::WallClock& clock,
                  std::shared_ptr<korvel_core::DeviceBackend> backend = nullptr);

    // The root folder a "list" of "" stands for, reported as "root".
    void setRoot(std::string root);
    // Queues one scripted reply for the next request taken.
    void script(Reply reply);
    // While off, requests are left alone as if no agent ran.
    void setListening(bool on);

    // One look at "rpc/req": takes new requests and writes every answer that
    // is due by now.
    void poll();

    // Whether nothing can be answered any more without a new request: it is
    // not listening, or it holds no answer back, and no answer waits in
    // "rpc/resp" to be read.
    bool silent() const;

    // Each request taken, parsed, in order.
    std::vector<korvel_core::Json> requests() const;
    // Names in "rpc/req" that are no "<UUID>.json" (hidden files aside),
    // and every request of the wrong shape, described.
    std::vector<std::string> violations() const;

    // The signal files of one phone; none removes the file.
    void setPhoneEvents(const std::string& serial, const std::optional<std::string>& text);
    void setRecheck(const std::string& serial, const std::optional<std::string>& text);
    void setRefresh(const std::string& serial, const std::optional<std::string>& text);

  private:
    struct Pending {
        std::string name;
        std::string text;
        fp::Date due;
    };

    void take(const std::string& name);
    std::string checkShape(const korvel_core::Json& request) const;
    std::string serve(const korvel_core::Json& request);
    void writeSignal(const char* folder, const std::string& serial,
                     const std::optional<std::string>& text);

    const std::string container_;
    fp::WallClock& clock_;
    std::shared_ptr<korvel_core::DeviceBackend> backend_;
    mutable std::mutex mutex_;
    std::string root_ = "/sdcard";
    bool listening_ = true;
    std::deque<Reply> script_;
    std::set<std::string> taken_;
    std::vector<Pending> pending_;
    std::vector<korvel_core::Json> requests_;
    std::vector<std::string> violations_;
};

}  // namespace korvel_testing
