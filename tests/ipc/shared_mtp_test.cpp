/*
 * Tests SharedMtp, a client that sends each phone operation to an agent over a local socket when
 * it can connect, and otherwise runs it on the local backend. The fixture builds two FakeBackends
 * with the same contents. The client holds local, and a FakeAgent serves remote wherever a test
 * starts one. The central test runs one scripted session both ways and requires identical texts.
 * Other tests cover the per-call choice of route, the checking of replies against the operation,
 * UTF-8 refusal, error texts that name the user's file, peers that close early, waiting without a
 * time-out, concurrent callers, and the production client backed by libusb.
 */
#include "ipc/shared_mtp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/libusb/libusb.hpp"
#include "testing/agent/fake_agent.hpp"
#include "testing/backend/fake_backend.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel_core;
using namespace korvel_core::ipc;
using namespace korvel_testing;
namespace fs = std::filesystem;

namespace {

// The prefix the client puts before failures of the connection itself, as opposed to failures the
// agent reports.
const std::string kLost = "lost the connection to Korvel: ";

// Every backend built here starts out identical, so both routes see the same phone. The change
// count of 5 is the base for the "count 11" step.
std::shared_ptr<FakeBackend> phone_backend() {
    auto b = std::make_shared<FakeBackend>();
    b->add_phone("S1", "Pixel 8")
        .add_file("S1", "/sdcard/DCIM/a.jpg", "jpeg bytes", 1700000000)
        .add_file("S1", "/sdcard/notes.txt", "hello phone")
        .add_dir("S1", "/sdcard/Music");
    b->set_change_count("S1", 5);
    return b;
}

std::string line(const char* json) {
    return std::string(json) + "\n";
}

std::string outcome(const Status& s) {
    return s.ok() ? "ok" : "error: " + s.error().alt();
}

// Formats each entry as name|path|kind|size|modified, with "none" when there is no modified time.
std::string outcome(const Result<std::vector<Entry>>& r) {
    if (!r.ok()) return "error: " + r.error().alt();
    std::string out = "entries:";
    for (const auto& e : *r)
        out += strf(" %s|%s|%s|%llu|%s", e.name.c_str(), e.path.c_str(), entry_kind_name(e.kind),
                    static_cast<unsigned long long>(e.size),
                    e.modified ? std::to_string(*e.modified).c_str() : "none");
    return out;
}

// The outcome, then what the file holds after the call.
std::string and_file(const std::string& outcome, const std::string& path) {
    // Gives "<missing>" when the file cannot be read, so an absent destination shows up in the
    // outcome.
    return outcome + " " + read_file(path).value_or("<missing>");
}

std::string outcome(std::optional<uint64_t> count) {
    // "count none" stands for an empty optional, which is how change_count reports any failure.
    return count ? "count " + std::to_string(*count) : "count none";
}

// Names of staging files left in `folder`.
std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename();
        // Only names starting with one of the two staging prefixes count. Any such name left
        // behind means an operation did not clean up.
        if (name.rfind("korvel-transfer-", 0) == 0 || name.rfind(".korvel-move-", 0) == 0)
            out.push_back(name);
    }
    return out;
}

// Members are built in declaration order, so sock is derived from dir before client is constructed
// with it.
class SharedMtpTest : public ::testing::Test {
  protected:
    TempFolder dir;
    TempFolder work;
    const std::string sock = socket_path_in(dir.path());
    std::shared_ptr<FakeBackend> local = phone_backend();
    std::shared_ptr<FakeBackend> remote = phone_backend();
    SharedMtp client{sock, local};
};

// One step of a session with a phone: the call on the client, with the
// backend behind it (the agent's or the local one) for failure injection.
struct Step {
    const char* name;
    std::function<std::string(SharedMtp&, FakeBackend&, const std::string& work)> run;
    // What the outcome starts with, so both ways agreeing on nonsense fails
    // too; null where the equality of the two is the whole point.
    const char* want = nullptr;
};

// The steps run in order on one backend, so later ones rely on earlier ones. The second mkdir of
// New fails, the rename moves New into Music, deleting Music removes it too, and the last find
// lists what is left. Steps without want are checked only for agreement between the two routes.
const Step kSession[] = {
    {"list_devices runs locally",
     [](SharedMtp& c, FakeBackend&, auto&) {
         auto d = c.list_devices();
         // list_devices uses the client's local backend even while an agent is serving, which is
         // the one local call the main test allows.
         return d.ok() ? d->at(0).serial + " " + d->at(0).name : d.error().alt();
     },
     "S1 Pixel 8"},
    {"list_dir",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.list_dir("S1", "/sdcard")); }},
    {"list_dir of a missing folder",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.list_dir("S1", "/nope")); },
     "error: no such file or folder: /nope"},
    {"unknown phone",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.list_dir("ZZ", "/")); },
     "error: MTP device ZZ not found"},
    {"pull",
     [](SharedMtp& c, FakeBackend&, const std::string& w) {
         // The destination starts as "old", so a successful pull shows up as an overwrite.
         write_file(w + "/a.jpg", "old");
         return and_file(outcome(c.pull("S1", "/sdcard/DCIM/a.jpg", w + "/a.jpg")), w + "/a.jpg");
     },
     "ok jpeg bytes"},
    {"failed pull leaves the destination",
     [](SharedMtp& c, FakeBackend&, const std::string& w) {
         write_file(w + "/b.jpg", "old");
         return and_file(outcome(c.pull("S1", "/sdcard/DCIM/none.jpg", w + "/b.jpg")),
                         w + "/b.jpg");
     },
     "error: no such file or folder: /sdcard/DCIM/none.jpg old"},
    {"pull_head",
     [](SharedMtp& c, FakeBackend&, const std::string& w) {
         // Five bytes of "hello phone" give "hello".
         return and_file(outcome(c.pull_head("S1", "/sdcard/notes.txt", w + "/head", 5)),
                         w + "/head");
     },
     "ok hello"},
    {"push",
     [](SharedMtp& c, FakeBackend& b, const std::string& w) {
         write_file(w + "/up.txt", "uploaded");
         std::string pushed = outcome(c.push("S1", w + "/up.txt", "/sdcard/Music/up.txt"));
         // The file is checked on the backend the step was given: remote through the agent, or
         // alone in process.
         return pushed + " " + b.file("S1", "/sdcard/Music/up.txt").value_or("<none>");
     },
     "ok uploaded"},
    {"push of a missing file",
     [](SharedMtp& c, FakeBackend&, const std::string& w) {
         // Only the "open " prefix is fixed; the rest of the text carries the path and the
         // system's reason.
         return outcome(c.push("S1", w + "/missing", "/sdcard/x"));
     },
     "error: open "},
    {"mkdir",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.mkdir("S1", "/sdcard/New")); }, "ok"},
    {"mkdir of an existing folder",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.mkdir("S1", "/sdcard/New")); },
     "error: already exists: /sdcard/New"},
    {"rename into another folder",
     [](SharedMtp& c, FakeBackend&, auto&) {
         return outcome(c.rename("S1", "/sdcard/New", "/sdcard/Music/Renamed"));
     },
     "ok"},
    {"find", [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.find("S1", "/", "E")); }},
    {"find below a missing folder",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.find("S1", "/x", "a")); }},
    {"delete a folder",
     [](SharedMtp& c, FakeBackend&, auto&) {
         return outcome(c.delete_entry("S1", "/sdcard/Music", true));
     },
     "ok"},
    {"a failure keeps its whole chain",
     [](SharedMtp& c, FakeBackend& b, auto&) {
         // Each with_context adds an outer layer, so the text reads "mkdir x: op ...: MTP response
         // ...". The whole chain must cross the socket intact.
         b.fail_once(
             BackendOp::Mkdir,
             Error("MTP response 0x2002").with_context("op 0x100c").with_context("mkdir x"));
         return outcome(c.mkdir("S1", "/sdcard/x"));
     },
     "error: mkdir x: op 0x100c: MTP response 0x2002"},
    {"failed transfer",
     [](SharedMtp& c, FakeBackend& b, const std::string& w) {
         b.fail_once(BackendOp::PullHead, Error("stall").with_context("read head"));
         return outcome(c.pull_head("S1", "/sdcard/notes.txt", w + "/h2", 1));
     },
     "error: read head: stall"},
    {"change_count after the changes",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.change_count("S1")); }, "count 11"},
    {"change_count of an unknown phone",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.change_count("ZZ")); }, "count none"},
    {"invalidate",
     [](SharedMtp& c, FakeBackend& b, auto&) {
         c.invalidate("S1");
         // invalidate returns nothing, so the step reports how many invalidate calls reached the
         // backend.
         return std::to_string(b.calls_of(BackendOp::Invalidate).size());
     },
     "1"},
    {"the phone at the end",
     [](SharedMtp& c, FakeBackend&, auto&) { return outcome(c.find("S1", "/", "")); }},
};

TEST_F(SharedMtpTest, AgentAndInProcessGiveTheSameResultsAndTexts) {
    std::vector<std::string> via_agent, in_process;
    {
        FakeAgent agent(sock, remote);
        for (const auto& step : kSession)
            via_agent.push_back(step.run(client, *remote, work.path()));
        // Apart from list_devices, every call in this session went through the agent, so the local
        // backend saw exactly one call.
        EXPECT_EQ(local->calls().size(), 1u) << "only list_devices may run locally";
    }
    auto alone = phone_backend();
    // No agent listens in the work folder, so this client runs every step in process on alone.
    SharedMtp offline(socket_path_in(work.path()), alone);
    for (const auto& step : kSession) in_process.push_back(step.run(offline, *alone, work.path()));

    for (size_t i = 0; i < std::size(kSession); ++i) {
        EXPECT_EQ(via_agent[i], in_process[i]) << kSession[i].name;
        if (kSession[i].want) {
            // rfind with a position of 0 returns 0 only when the outcome starts with want.
            EXPECT_EQ(via_agent[i].rfind(kSession[i].want, 0), 0u)
                << kSession[i].name << ": " << via_agent[i];
        }
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_TRUE(leftovers(work.path()).empty());
}

// Covers three ways the connection can fail: nothing at the path, a socket file with no listener,
// and a path too long for a socket address. Each falls back to the local backend and lists the
// same entries that remote would.
TEST_F(SharedMtpTest, RunsInProcessWheneverNoConnectionCanBeMade) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& folder)> prepare;  // gives the socket path
    };
    const Case cases[] = {
        {"no socket file", [](const std::string& f) { return socket_path_in(f); }},
        {"stale socket file",
         [](const std::string& f) {
             make_stale_socket(socket_path_in(f));
             return socket_path_in(f);
         }},
        {"path longer than a socket address",
         [](const std::string& f) { return socket_path_in(f + "/" + std::string(120, 'd')); }},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        std::string path = c.prepare(folder.path());
        auto phone = phone_backend();
        SharedMtp offline(path, phone);
        EXPECT_EQ(outcome(offline.list_dir("S1", "/sdcard")),
                  outcome(remote->list_dir("S1", "/sdcard")))
            << c.name;
        EXPECT_EQ(phone->calls_of(BackendOp::ListDir).size(), 1u) << c.name;
    }
}

// The agent is reachable only through the shorter /proc/self/fd path. The client is given the full
// long path, so although the socket file exists, the client runs the mkdir locally and remote
// stays untouched.
TEST_F(SharedMtpTest, ASocketTooLongToAddressIsNotReachedEvenWithAnAgentBehindIt) {
    std::string folder = dir.path() + "/" + std::string(120, 'd');
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    {
        // Bound through the folder's descriptor, the only way to reach it.
        FakeAgent agent(strf("/proc/self/fd/%d/%s", dirfd, kSocketName), remote);
        SharedMtp far(socket_path_in(folder), local);
        ASSERT_TRUE(fs::exists(far.socket()));
        EXPECT_TRUE(far.mkdir("S1", "/sdcard/Here").ok());
        EXPECT_TRUE(local->exists("S1", "/sdcard/Here"));
        EXPECT_FALSE(remote->exists("S1", "/sdcard/Here"));
    }
    ::close(dirfd);
}

// The route is decided on each call: local before the agent starts, the agent while it serves, and
// local again once it is gone, which gives 2 local mkdirs.
TEST_F(SharedMtpTest, TheChoiceIsMadeAnewForEveryOperation) {
    EXPECT_TRUE(client.mkdir("S1", "/sdcard/One").ok());
    {
        FakeAgent agent(sock, remote);
        EXPECT_TRUE(client.mkdir("S1", "/sdcard/Two").ok());
    }
    EXPECT_TRUE(client.mkdir("S1", "/sdcard/Three").ok());
    EXPECT_TRUE(local->exists("S1", "/sdcard/One"));
    EXPECT_TRUE(remote->exists("S1", "/sdcard/Two"));
    EXPECT_TRUE(local->exists("S1", "/sdcard/Three"));
    EXPECT_EQ(local->calls_of(BackendOp::Mkdir).size(), 2u);
}

// Each case sets the agent's next reply, or tells it to close after reading. Connection failures
// get the kLost prefix. A well-formed reply of the wrong kind gives "unexpected reply", and a
// failed reply gives the agent's text alone. A failed pull leaves the destination "untouched",
// change_count turns every failure into none, and invalidate reports nothing.
TEST_F(SharedMtpTest, RepliesAreCheckedAgainstTheOperation) {
    auto pull = [](SharedMtp& c, const std::string& w) {
        write_file(w + "/dest", "untouched");
        return and_file(outcome(c.pull("S1", "/sdcard/notes.txt", w + "/dest")), w + "/dest");
    };
    auto list = [](SharedMtp& c, const std::string&) { return outcome(c.list_dir("S1", "/")); };
    auto mkdir = [](SharedMtp& c, const std::string&) { return outcome(c.mkdir("S1", "/d")); };
    auto count = [](SharedMtp& c, const std::string&) { return outcome(c.change_count("S1")); };
    auto invalidate = [](SharedMtp& c, const std::string&) {
        c.invalidate("S1");
        return std::string("no error");
    };
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // none: close after reading the request
        std::function<std::string(SharedMtp&, const std::string&)> op;
        std::string want;
        bool prefix_only = false;
    };
    const Case cases[] = {
        {"closed without a reply", std::nullopt, list,
         "error: " + kLost + "Korvel closed the connection"},
        {"done to a listing", line(R"({"status":"done"})"), list, "error: unexpected reply"},
        {"entries to mkdir", line(R"({"status":"entries","entries":[]})"), mkdir,
         "error: unexpected reply"},
        {"count to a download", line(R"({"status":"count","count":1})"), pull,
         "error: unexpected reply untouched"},
        {"failed download", line(R"({"status":"failed","error":"no phone"})"), pull,
         "error: no phone untouched"},
        {"a failure is the agent's text alone", line(R"({"status":"failed","error":"a: b: c"})"),
         mkdir, "error: a: b: c"},
        {"second value on the line", line(R"({"status":"done"}{"status":"done"})"), mkdir,
         "error: " + kLost, true},
        {"not JSON", "hello\n", mkdir, "error: " + kLost, true},
        {"status last with members of its own",
         line(R"({"entries":[["a","/a","File",1,null]],"agent":"v2","status":"entries"})"), list,
         "entries: a|/a|File|1|none"},
        {"reply without a line feed", R"({"status":"done"})", mkdir, "ok"},
        {"data after the line is ignored", "{\"status\":\"done\"}\ngarbage", mkdir, "ok"},
        {"count", line(R"({"status":"count","count":7})"), count, "count 7"},
        {"count null", line(R"({"status":"count","count":null})"), count, "count none"},
        {"count missing", line(R"({"status":"count"})"), count, "count none"},
        {"count failed", line(R"({"status":"failed","error":"x"})"), count, "count none"},
        {"count as done", line(R"({"status":"done"})"), count, "count none"},
        {"count closed", std::nullopt, count, "count none"},
        {"invalidate failed", line(R"({"status":"failed","error":"x"})"), invalidate, "no error"},
        {"invalidate garbage", "]]\n", invalidate, "no error"},
    };
    FakeAgent agent(sock, remote);
    for (const auto& c : cases) {
        if (c.reply)
            agent.reply_with(*c.reply);
        else
            agent.close_early();
        std::string got = c.op(client, work.path());
        if (c.prefix_only)
            EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.want) << c.name;
    }
    // Even bad replies never cause a fallback once a connection was made.
    EXPECT_TRUE(local->calls().empty()) << "a connected request never falls back";
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Invalid UTF-8 is refused before anything is written, and the error carries the connection
// prefix. The agent records only the valid mkdir.
TEST_F(SharedMtpTest, TextsThatAreNotUtf8AreNeverSent) {
    FakeAgent agent(sock, remote);
    EXPECT_EQ(outcome(client.mkdir("S1", "/sdcard/\xff")),
              "error: " + kLost + "path contains invalid UTF-8 characters");
    EXPECT_EQ(outcome(client.find("S1", "/", "\xc3")),
              "error: " + kLost + "text contains invalid UTF-8 characters");
    // The agent answers in order, so once this request is in, the two before
    // it would have been too.
    EXPECT_TRUE(client.mkdir("S1", "/sdcard/ok").ok());
    EXPECT_EQ(agent.requests(),
              std::vector<std::string>{R"({"op":"mkdir","serial":"S1","path":"/sdcard/ok"})"});
}

// The fake backend fails with a message naming the file it was handed, which is a staging file.
// The client must turn that into the user's file, both through the agent and in process.
TEST_F(SharedMtpTest, FailuresNameTheUsersFileNeverTheStagingFile) {
    struct Case {
        const char* name;
        BackendOp op;
        std::function<Status(SharedMtp&, const std::string& user_file)> call;
    } cases[] = {
        {"download", BackendOp::Pull,
         [](SharedMtp& c, const std::string& f) { return c.pull("S1", "/sdcard/notes.txt", f); }},
        {"partial download", BackendOp::PullHead,
         [](SharedMtp& c, const std::string& f) {
             return c.pull_head("S1", "/sdcard/notes.txt", f, 4);
         }},
        {"upload", BackendOp::Push,
         [](SharedMtp& c, const std::string& f) {
             write_file(f, "up");
             return c.push("S1", f, "/sdcard/up.txt");
         }},
    };
    for (bool via_agent : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (via_agent ? " via the agent" : " in process"));
            std::optional<FakeAgent> agent;
            if (via_agent) agent.emplace(sock, remote);
            FakeBackend& backend = via_agent ? *remote : *local;
            // The backend is handed the staging file, and names what it got.
            const size_t staged = c.op == BackendOp::Push ? 1 : 2;
            // The hook injects a one-shot failure naming the staging file. The test relies on that
            // failure applying to the very call that ran the hook.
            backend.on_call_with(c.op, [&](const std::vector<std::string>& args) {
                backend.fail_once(c.op,
                                  Error("write " + args[staged] + ": No space left on device"));
            });
            const std::string user_file = work / "mine.txt";
            Status s = c.call(client, user_file);
            // The hook captures this iteration's locals by reference, so it is replaced before
            // they go out of scope.
            backend.on_call_with(c.op, [](const std::vector<std::string>&) {});
            ASSERT_FALSE(s.ok());
            EXPECT_NE(s.error().alt().find("write " + user_file + ": No space left on device"),
                      std::string::npos)
                << s.error().alt();
            EXPECT_EQ(s.error().alt().find("korvel-transfer-"), std::string::npos);
        }
    }
}

// The local file cannot be opened, so the upload fails before sending. Only the later mkdir
// reaches the agent, and no staging file is left.
TEST_F(SharedMtpTest, AnUnreadableUploadSendsNothing) {
    FakeAgent agent(sock, remote);
    std::string missing = work / "missing.txt";
    auto pushed = client.push("S1", missing, "/sdcard/m.txt");
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().message(), "open " + missing + ": No such file or directory");
    EXPECT_TRUE(client.mkdir("S1", "/sdcard/ok").ok());
    EXPECT_EQ(agent.requests().size(), 1u);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(SharedMtpTest, APeerThatClosesEarlyFailsTheOperationNotTheProcess) {
    FakeAgent agent(sock, remote);
    // Far larger than a socket buffer, so the write is still going when the
    // agent closes and meets a closed connection (SIGPIPE if not suppressed).
    std::string huge = "/sdcard/" + std::string(1 << 20, 'x');
    struct Case {
        const char* name;
        std::function<void()> behave;
    };
    const Case cases[] = {
        {"closes before reading", [&] { agent.close_before_reading(); }},
        {"closes after reading", [&] { agent.close_early(); }},
    };
    for (const auto& c : cases) {
        c.behave();
        std::string got = outcome(client.mkdir("S1", huge));
        EXPECT_EQ(got.rfind("error: " + kLost, 0), 0u) << c.name << ": " << got.substr(0, 200);
    }
    // The agent goes back to serving normally, and the next mkdir shows the client still works.
    agent.serve();
    EXPECT_EQ(outcome(client.mkdir("S1", "/sdcard/after")), "ok");
}

TEST_F(SharedMtpTest, AStalledAgentIsWaitedForWithoutATimeOut) {
    // The agent may take as long as a whole download over a slow phone, and a
    // single property-list transaction alone may take a minute, so the client
    // must outwait anything a time-out could be set to without cutting off a
    // legitimate answer.
    constexpr auto kLongerThanAnyTimeOut = std::chrono::seconds(65);
    FakeAgent agent(sock, remote);
    agent.stall();
    std::atomic<bool> answered{false};
    std::optional<uint64_t> count;
    std::thread worker([&] {
        // Blocks in change_count until the stalled agent is released.
        count = client.change_count("S1");
        answered = true;
    });
    // Waits until the request has arrived, so the sleep measures time spent waiting for the reply,
    // not time spent connecting.
    agent.wait_for_requests(1);
    std::this_thread::sleep_for(kLongerThanAnyTimeOut);
    EXPECT_FALSE(answered) << "the client gave up on a stalled agent";
    agent.release();
    worker.join();
    // 5 is remote's change count.
    EXPECT_EQ(count, 5u);
}

// Eight threads pull at once, even ones a.jpg and odd ones notes.txt. Each must get its own
// content, and the remote Pull calls must show eight distinct staging paths.
TEST_F(SharedMtpTest, ManyWorkersAtOnceEachGetTheirOwnAnswer) {
    FakeAgent agent(sock, remote);
    constexpr int kWorkers = 8;
    std::vector<std::string> got(kWorkers);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&, i] {
            std::string dest = work / ("dest" + std::to_string(i));
            const char* from = i % 2 ? "/sdcard/notes.txt" : "/sdcard/DCIM/a.jpg";
            got[i] = and_file(outcome(client.pull("S1", from, dest)), dest);
        });
    for (auto& w : workers) w.join();
    for (int i = 0; i < kWorkers; ++i)
        EXPECT_EQ(got[i], i % 2 ? "ok hello phone" : "ok jpeg bytes") << i;
    std::set<std::string> staging;
    for (const auto& call : remote->calls_of(BackendOp::Pull)) staging.insert(call.args[2]);
    EXPECT_EQ(staging.size(), size_t{kWorkers});
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace

TEST(SharedMtpProduction, WithoutAnAgentTheEmbeddedMtpBackendAnswers) {
    TempFolder folder;
    // A production client on the libusb host. No agent listens in the fresh folder, so the
    // in-process MTP backend answers.
    auto platform = mtp::Platform::local(usb::libusb_host());
    auto client = SharedMtp::with_socket(socket_path_in(folder.path()), platform);
    // No phone with this serial is on the USB bus, so the in-process MTP
    // backend looks for it and says so; nothing reaches a socket.
    auto listing = client->list_dir("no-such-phone", "/sdcard");
    ASSERT_FALSE(listing.ok());
    EXPECT_NE(listing.error().alt().find("MTP device no-such-phone not found"), std::string::npos)
        << listing.error().alt();
    // change_count reports the unknown phone as an empty optional rather than an error.
    EXPECT_FALSE(client->change_count("no-such-phone").has_value());
    // create uses the default socket_path().
    EXPECT_EQ(SharedMtp::create(platform)->socket(), socket_path());
}
