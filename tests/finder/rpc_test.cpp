// The request client against the fake agent: what each kind of answer gives,
// which files stay behind, how long each operation waits, and how failures
// become the errors the host shows.
#include "finder/extension/rpc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "finder/platform/files.hpp"
#include "finder/platform/paths.hpp"
#include "finder/platform/uuid.hpp"
#include "testing/provider/provider_rig.hpp"

namespace {

using korvel_core::Json;
using korvel_finder::joinPath;
using korvel_finder::WriteResult;
using korvel_testing::FakeHostAgent;
using korvel_testing::ProviderRig;
namespace RPC = korvel_finder::RPC;

// Parses the text with Json::parse. It builds both the requests sent and the answers expected.
Json json(const char* text) {
    return Json::parse(text);
}

// Each row scripts one reply from the fake agent and makes one call with a 30-second time-out. The
// call's result is checked, along with the request folder (always empty afterwards), the count of
// answer files left and the agent's list of broken rules.
TEST(Rpc, AnswerKindsGiveTheirResultAndLeaveTheirFiles) {
    using Reply = FakeHostAgent::Reply;
    struct Case {
        const char* behaviour;
        Reply reply;
        std::optional<Json> answer;
        size_t answersLeft;  // in "rpc/resp" afterwards
    } cases[] = {
        {"an object is the answer", FakeHostAgent::raw(R"({"ok":true,"n":1})"),
         json(R"({"ok":true,"n":1})"), 0},
        {"an answer some seconds later is still read", FakeHostAgent::raw(R"({"ok":1})", 25),
         json(R"({"ok":1})"), 0},
        {"broken JSON ends the call at once", FakeHostAgent::raw(R"({"ok":tr)"), std::nullopt, 0},
        {"a list at the top level is no answer", FakeHostAgent::raw("[1,2]"), std::nullopt, 0},
        {"a bare value is no answer", FakeHostAgent::raw("true"), std::nullopt, 0},
        {"an empty file is no answer", FakeHostAgent::raw(""), std::nullopt, 0},
        {"a repeated key is no answer", FakeHostAgent::raw(R"({"ok":true,"ok":false})"),
         std::nullopt, 0},
        {"silence times out", FakeHostAgent::silence(), std::nullopt, 0},
        {"an answer after the deadline is never read", FakeHostAgent::raw(R"({"ok":true})", 30.001),
         std::nullopt, 1},
    };
    // A reply 25 s late is still read. A reply 30.001 s late comes after the 30-second deadline:
    // it is never read, and its file stays in rpc/resp.
    for (const Case& c : cases) {
        ProviderRig rig;
        rig.agent.script(c.reply);
        // rig.clock only moves when the code sleeps or the test advances it, so start lets the
        // test measure how long the call waited.
        fp::Date start = rig.clock.now();
        std::optional<Json> answer =
            RPC::call(json(R"({"op":"mkdir","path":"/x","serial":"s"})"), 30);
        // Let a late agent finish, as it would after the call gave up.
        rig.clock.advance(60);
        // Polling after the advance gives the agent its turn, so a late reply writes its file now
        // and can be counted.
        rig.agent.poll();

        EXPECT_EQ(answer, c.answer) << c.behaviour;
        EXPECT_EQ(rig.namesIn("rpc/req"), std::vector<std::string>{}) << c.behaviour;
        EXPECT_EQ(rig.namesIn("rpc/resp").size(), c.answersLeft) << c.behaviour;
        // For an immediate text reply the call itself must take under 0.1 s once the 60 advanced
        // seconds are taken off. So broken JSON, lists, bare values, empty files and repeated keys
        // end the call at once instead of waiting for the deadline.
        if (c.reply.kind == Reply::Kind::Text && c.reply.delay == 0) {
            EXPECT_LT(rig.clock.now() - start - 60, 0.1) << c.behaviour << ": waited on";
        }
        EXPECT_EQ(rig.agent.violations(), std::vector<std::string>{}) << c.behaviour;
    }
}

// With the agent not listening, each operation waits its own time-out and then removes its request
// file. List waits 120 s, search 60, mkdir 30, delete 120, rename and push 1800. Pull and thumb
// wait the time given as their argument (600 and 30 here).
TEST(Rpc, EachOperationWaitsItsTimeOutThenTakesItsRequestBack) {
    struct Case {
        const char* op;
        std::function<void(const std::string&)> send;
        double timeout;
    } cases[] = {
        {"list", [](auto& s) { (void)RPC::list("/a", 0, 200, s); }, 120},
        {"search", [](auto& s) { (void)RPC::search("q", "", s); }, 60},
        {"pull", [](auto& s) { (void)RPC::pull("/a", s, 600); }, 600},
        {"thumb", [](auto& s) { (void)RPC::thumb("/a", s, 30); }, 30},
        {"mkdir", [](auto& s) { (void)RPC::mkdir("/a", s); }, 30},
        {"delete", [](auto& s) { (void)RPC::delete_("/a", true, s); }, 120},
        {"rename", [](auto& s) { (void)RPC::rename("/a", "/b", s); }, 1800},
        {"push", [](auto& s) { (void)RPC::push("/l", "/a", s); }, 1800},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        rig.agent.setListening(false);
        fp::Date start = rig.clock.now();
        c.send(rig.serial);
        double waited = rig.clock.now() - start;
        EXPECT_GE(waited, c.timeout) << c.op;
        // Waiting goes in steps of kPollInterval, so the last sleep may pass the deadline by up to
        // one step. The 1e-6 allows for floating-point rounding.
        EXPECT_LT(waited, c.timeout + RPC::kPollInterval + 1e-6) << c.op;
        EXPECT_EQ(rig.namesIn("rpc/req"), std::vector<std::string>{}) << c.op;
    }
}

// None of these names is an upper-case UUID followed by ".json": one is plain text, one is in
// lower case and one ends in ".txt". The agent takes none of them, writes no answer and records
// one violation for each.
TEST(Rpc, TheAgentTakesOnlyRequestsNamedByAUuid) {
    ProviderRig rig;
    fp::createFolders(rig.container() + "/rpc/req");
    for (const char* name : {"notes.json", "abcdef01-0000-0000-0000-000000000000.json",
                             "ABCDEF01-0000-0000-0000-000000000000.txt"})
        fp::writeAtomically(rig.container() + "/rpc/req/" + name, R"({"op":"mkdir"})");
    rig.agent.poll();
    EXPECT_TRUE(rig.agent.requests().empty());
    EXPECT_EQ(rig.namesIn("rpc/resp"), std::vector<std::string>{});
    EXPECT_EQ(rig.agent.violations().size(), 3u);
}

// A zero time-out gives no answer without a single sleep, even with a reply scripted, and still
// removes its request file.
TEST(Rpc, TimeOutOfZeroNeverReads) {
    ProviderRig rig;
    rig.agent.script(FakeHostAgent::raw(R"({"ok":true})"));
    EXPECT_EQ(RPC::call(json(R"({"op":"mkdir","path":"/x","serial":"s"})"), 0), std::nullopt);
    EXPECT_EQ(rig.clock.sleepCount(), 0u);
    EXPECT_EQ(rig.namesIn("rpc/req"), std::vector<std::string>{});
}

// Each operation's request is compared, as a Json value, with the text expected for it. The rows
// show that list sends fresh as false unless it is asked for, that delete sends is_dir, and that
// push sends the phone path as "path" and the staged file as "local".
TEST(Rpc, RequestsCarryTheirKeysInOrderWithTheirTypes) {
    ProviderRig rig;
    const std::string s = rig.serial;
    (void)RPC::list("", 400, 200, s, true);
    (void)RPC::list("/sdcard/DCIM", 0, 1000000, s);
    (void)RPC::search("cat", "/sdcard", s);
    (void)RPC::pull("/sdcard/a.jpg", s, 600);
    (void)RPC::thumb("/sdcard/a.jpg", s, 30);
    (void)RPC::mkdir("/sdcard/new", s);
    (void)RPC::delete_("/sdcard/new", true, s);
    (void)RPC::rename("/sdcard/a", "/sdcard/b", s);
    (void)RPC::push("/tmp/staged", "/sdcard/b.txt", s);
    std::vector<std::string> expected = {
        R"({"op":"list","path":"","offset":400,"limit":200,"serial":"S","fresh":true})",
        R"({"op":"list","path":"/sdcard/DCIM","offset":0,"limit":1000000,"serial":"S","fresh":false})",
        R"({"op":"search","path":"/sdcard","query":"cat","serial":"S"})",
        R"({"op":"pull","path":"/sdcard/a.jpg","serial":"S"})",
        R"({"op":"thumb","path":"/sdcard/a.jpg","serial":"S"})",
        R"({"op":"mkdir","path":"/sdcard/new","serial":"S"})",
        R"({"op":"delete","path":"/sdcard/new","is_dir":true,"serial":"S"})",
        R"({"op":"rename","path":"/sdcard/a","to":"/sdcard/b","serial":"S"})",
        R"({"op":"push","path":"/sdcard/b.txt","local":"/tmp/staged","serial":"S"})",
    };
    // The fake agent keeps the requests in the order they arrived, and that matches the order of
    // the calls.
    std::vector<Json> requests = rig.agent.requests();
    // The counts must match before the requests are indexed.
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        Json want = json(expected[i].c_str());
        // Each request must carry the rig's own serial.
        want["serial"] = s;
        EXPECT_EQ(requests[i], want) << i;
    }
    EXPECT_EQ(rig.agent.violations(), std::vector<std::string>{});
}

// With no container, every operation returns its failure value at once: no listing, an empty
// search, no pull and noAnswer for a write. None of them sleeps, and nothing is made where the
// container would be.
TEST(Rpc, WithoutAContainerEverythingFailsAtOnceAndWritesNothing) {
    ProviderRig rig;
    rig.dropContainer();
    EXPECT_EQ(RPC::list("", 0, 200, rig.serial), std::nullopt);
    EXPECT_TRUE(RPC::search("q", "", rig.serial).entries.empty());
    EXPECT_EQ(RPC::pull("/a", rig.serial, 600), std::nullopt);
    EXPECT_EQ(RPC::mkdir("/a", rig.serial), WriteResult::noAnswer());
    fp::writeAtomically(rig.temp / "local", "x");
    // Staging an upload also needs the container, so it fails too.
    EXPECT_EQ(korvel_finder::stageUpload(rig.temp / "local"), std::nullopt);
    EXPECT_EQ(rig.clock.sleepCount(), 0u);
    EXPECT_FALSE(rig.exists(""));
}

// rpc/req is a plain file here, so the request cannot be written. The call returns noAnswer
// without sleeping at all.
TEST(Rpc, ARequestThatCannotBeWrittenIsNotWaitedFor) {
    ProviderRig rig;
    fp::createFolders(rig.container() + "/rpc");
    fp::writeAtomically(rig.container() + "/rpc/req", "not a folder");
    EXPECT_EQ(RPC::mkdir("/a", rig.serial), WriteResult::noAnswer());
    EXPECT_EQ(rig.clock.sleepCount(), 0u);
}

// Each way of failing must give exactly one log line, made of the operation and path, then its
// reason.
TEST(Rpc, EachWayOfGettingNoAnswerLogsItsReasonOnce) {
    const std::string asked = "Korvel[ext]: mkdir /x: ";
    struct Case {
        const char* behaviour;
        std::function<void(ProviderRig&)> arrange;
        std::string why;
    } cases[] = {
        {"no container", [](ProviderRig& rig) { rig.dropContainer(); },
         "not sent: the app group's container is not available"},
        {"a request that cannot be written",
         [](ProviderRig& rig) {
             fp::createFolders(rig.container() + "/rpc");
             fp::writeAtomically(rig.container() + "/rpc/req", "not a folder");
         },
         "not sent: the request file "},
        {"silence", [](ProviderRig& rig) { rig.agent.script(FakeHostAgent::silence()); },
         "no answer within 30 s"},
        {"broken JSON",
         [](ProviderRig& rig) { rig.agent.script(FakeHostAgent::raw(R"({"ok":tr)")); },
         "the answer is not JSON: "},
        {"a list for an answer",
         [](ProviderRig& rig) { rig.agent.script(FakeHostAgent::raw("[1]")); },
         "the answer is not a JSON object"},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        c.arrange(rig);
        EXPECT_EQ(RPC::call(json(R"({"op":"mkdir","path":"/x","serial":"s"})"), 30), std::nullopt)
            << c.behaviour;
        std::vector<std::string> lines = rig.log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.behaviour;
        // Only the start of the line is compared, because some reasons go on with a file path or
        // the parser's message.
        EXPECT_TRUE(lines[0].starts_with(asked + c.why)) << c.behaviour << ": " << lines[0];
    }
}

// ok must be the boolean true, or there is no listing at all. An entry that is not an object
// empties the list, but total is still read. Entries given as an object count as none. An integer
// total is used as it is (7.0 gives 7), totals above INT64_MAX are clamped, and a fractional or
// text total gives the entry count ("7.5" with one entry gives 1). A root that is not text reads
// as empty.
TEST(Rpc, ListAnswersAreReadByTheirRules) {
    struct Case {
        const char* behaviour;
        const char* answer;
        std::optional<size_t> entries;  // none: no listing at all
        std::string root;
        int64_t total;
    } cases[] = {
        {"ok alone", R"({"ok":true})", 0, "", 0},
        {"entries and their total",
         R"({"ok":true,"entries":[{"a":1},{"b":2}],"root":"/sdcard","total":450})", 2, "/sdcard",
         450},
        {"one entry that is no object spoils the list",
         R"({"ok":true,"entries":[{"a":1},3],"total":2})", 0, "", 2},
        {"entries given as an object count as none", R"({"ok":true,"entries":{"a":1}})", 0, "", 0},
        {"a total with a fraction gives the count", R"({"ok":true,"entries":[{}],"total":7.5})", 1,
         "", 1},
        {"a total written with a zero fraction is that integer",
         R"({"ok":true,"entries":[{}],"total":7.0})", 1, "", 7},
        {"a total as text gives the count", R"({"ok":true,"entries":[{}],"total":"9"})", 1, "", 1},
        {"a total beyond 64 bits is clamped", R"({"ok":true,"total":18446744073709551615})", 0, "",
         INT64_MAX},
        {"a huge float total is clamped", R"({"ok":true,"total":1e300})", 0, "", INT64_MAX},
        {"a root that is no text is empty", R"({"ok":true,"root":5})", 0, "", 0},
        {"ok as text is no success", R"({"ok":"true","entries":[{}]})", std::nullopt, "", 0},
        {"ok as 1 is no success", R"({"ok":1})", std::nullopt, "", 0},
        {"ok false", R"({"ok":false,"error":"no such folder"})", std::nullopt, "", 0},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        rig.agent.script(FakeHostAgent::raw(c.answer));
        auto listing = RPC::list("/sdcard", 0, 200, rig.serial);
        // Whether a listing came back must match first, so the optional is dereferenced only when
        // present.
        ASSERT_EQ(listing.has_value(), c.entries.has_value()) << c.behaviour;
        if (!listing) continue;
        EXPECT_EQ(listing->entries.size(), *c.entries) << c.behaviour;
        EXPECT_EQ(listing->root, c.root) << c.behaviour;
        EXPECT_EQ(listing->total, c.total) << c.behaviour;
    }
}

// The root container stands for "/sdcard" until a listing brings a root, and then it stands for
// that root. A later empty root does not replace it, and neither does a root in a search answer.
// Any other identifier maps to its own path, and the root's key is the empty text.
TEST(Rpc, TheRootOfAListingIsRememberedUntilAnotherComes) {
    ProviderRig rig;
    EXPECT_EQ(korvel_finder::containerPath(fp::kRootContainer, rig.serial), "/sdcard");
    rig.agent.script(FakeHostAgent::raw(R"({"ok":true,"root":"/storage/emulated/0"})"));
    (void)RPC::list("", 0, 200, rig.serial);
    EXPECT_EQ(korvel_finder::containerPath(fp::kRootContainer, rig.serial), "/storage/emulated/0");
    rig.agent.script(FakeHostAgent::raw(R"({"ok":true,"root":""})"));
    (void)RPC::list("", 0, 200, rig.serial);
    rig.agent.script(FakeHostAgent::raw(R"({"ok":true,"root":"/elsewhere"})"));
    (void)RPC::search("q", "", rig.serial);
    EXPECT_EQ(korvel_finder::containerPath(fp::kRootContainer, rig.serial), "/storage/emulated/0");
    EXPECT_EQ(korvel_finder::containerPath(fp::ItemIdentifier("/sdcard/x"), rig.serial),
              "/sdcard/x");
    EXPECT_EQ(korvel_finder::containerKey(fp::kRootContainer), "");
    EXPECT_EQ(korvel_finder::containerKey(fp::ItemIdentifier("/sdcard/x")), "/sdcard/x");
}

// Listing "" gives the fake phone's top level under "/sdcard": the DCIM folder and notes.txt, so
// total is 2. Search ignores case, so "CAT" finds cat.jpg inside DCIM.
TEST(Rpc, TheFakePhoneAnswersListAndSearch) {
    ProviderRig rig;
    rig.backend->add_file(rig.serial, "/sdcard/DCIM/cat.jpg", "jpeg", 90);
    rig.backend->add_file(rig.serial, "/sdcard/notes.txt", "text");
    auto listing = RPC::list("", 0, 200, rig.serial);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->root, "/sdcard");
    EXPECT_EQ(listing->total, 2);
    ASSERT_EQ(listing->entries.size(), 2u);
    EXPECT_EQ(listing->entries[0]["path"], "/sdcard/DCIM");
    auto found = RPC::search("CAT", "", rig.serial);
    ASSERT_EQ(found.entries.size(), 1u);
    EXPECT_EQ(found.entries[0]["path"], "/sdcard/DCIM/cat.jpg");
}

// An answer with ok as true is a success. ok false with no error, or with an error that is not
// text, fails with a general message. An empty error stays empty. ok given as the text "true" is a
// failure carrying its error. Silence, or an answer that is not an object, is noAnswer.
TEST(Rpc, WriteAnswersBecomeWriteResults) {
    struct Case {
        const char* behaviour;
        FakeHostAgent::Reply reply;
        WriteResult result;
    } cases[] = {
        {"ok", FakeHostAgent::raw(R"({"ok":true})"), WriteResult::ok()},
        {"refused without a reason", FakeHostAgent::raw(R"({"ok":false})"),
         WriteResult::failed("the phone rejected the change")},
        {"an empty reason stays empty", FakeHostAgent::raw(R"({"ok":false,"error":""})"),
         WriteResult::failed("")},
        {"a reason that is no text", FakeHostAgent::raw(R"({"ok":false,"error":5})"),
         WriteResult::failed("the phone rejected the change")},
        {"ok as text fails with the reason", FakeHostAgent::raw(R"({"ok":"true","error":"x"})"),
         WriteResult::failed("x")},
        {"no answer", FakeHostAgent::silence(), WriteResult::noAnswer()},
        {"an answer that is no object", FakeHostAgent::raw("[]"), WriteResult::noAnswer()},
    };
    for (const Case& c : cases) {
        ProviderRig rig;
        rig.agent.script(c.reply);
        EXPECT_EQ(RPC::mkdir("/sdcard/x", rig.serial), c.result) << c.behaviour;
    }
    // Only ok succeeds; a failure with an empty message and noAnswer do not.
    EXPECT_TRUE(WriteResult::ok().succeeded());
    EXPECT_FALSE(WriteResult::failed("").succeeded());
    EXPECT_FALSE(WriteResult::noAnswer().succeeded());
}

// providerError turns a write result and a description of the action into the error the host
// shows. ok gives cannotSynchronize, and noAnswer gives serverUnreachable with nothing logged. A
// failure message is searched for known phrases, ignoring case. With both "not connected" and
// "already exists" present, the result is serverUnreachable, not a collision. An unmatched message
// becomes a file-write error reading "<action> failed on the phone: <message>". Every failure logs
// one line with the message as it is.
TEST(Rpc, ProviderErrorsByPhraseInOrderAndTheirLogLines) {
    const std::string create = "Creating “a.txt”";
    struct Case {
        const char* behaviour;
        WriteResult result;
        fp::Error error;
        std::vector<std::string> log;
    } cases[] = {
        {"ok cannot synchronize",
         WriteResult::ok(),
         fp::fileProviderError(fp::FileProviderErrorCode::cannotSynchronize),
         {}},
        {"no answer is an unreachable server, unlogged",
         WriteResult::noAnswer(),
         fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable),
         {}},
        {"matching ignores case",
         WriteResult::failed("Object NO SUCH thing"),
         fp::fileProviderError(fp::FileProviderErrorCode::noSuchItem),
         {"Korvel[ext]: Creating “a.txt” failed: Object NO SUCH thing"}},
        {"the first phrase wins",
         WriteResult::failed("Device not connected; already exists"),
         fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable),
         {"Korvel[ext]: Creating “a.txt” failed: Device not connected; already exists"}},
        {"a collision",
         WriteResult::failed("a.txt already exists"),
         fp::fileProviderError(fp::FileProviderErrorCode::filenameCollision),
         {"Korvel[ext]: Creating “a.txt” failed: a.txt already exists"}},
        {"gone from the phone",
         WriteResult::failed("a.txt is no longer on the phone"),
         fp::fileProviderError(fp::FileProviderErrorCode::noSuchItem),
         {"Korvel[ext]: Creating “a.txt” failed: a.txt is no longer on the phone"}},
        {"anything else is shown to the user",
         WriteResult::failed("disk full"),
         fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown,
                        "Creating “a.txt” failed on the phone: disk full"),
         {"Korvel[ext]: Creating “a.txt” failed: disk full"}},
        {"a percent sign is text",
         WriteResult::failed("100% %s%n full"),
         fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown,
                        "Creating “a.txt” failed on the phone: 100% %s%n full"),
         {"Korvel[ext]: Creating “a.txt” failed: 100% %s%n full"}},
        {"an empty message",
         WriteResult::failed(""),
         fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown,
                        "Creating “a.txt” failed on the phone: "),
         {"Korvel[ext]: Creating “a.txt” failed: "}},
    };
    for (const Case& c : cases) {
        // A fresh rig for each row means the log holds only that row's lines.
        ProviderRig rig;
        EXPECT_EQ(korvel_finder::providerError(c.result, create), c.error) << c.behaviour;
        EXPECT_EQ(rig.log.lines(), c.log) << c.behaviour;
    }
}

// A slash is added only when the folder does not already end in one. A name that starts with a
// slash is not trimmed, so "/sdcard" and "/a" give "/sdcard//a".
TEST(Rpc, JoinPath) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/sdcard", "a.jpg", "/sdcard/a.jpg"},
        {"/sdcard/", "a", "/sdcard/a"},
        {"/", "a.jpg", "/a.jpg"},
        {"/sdcard", "/a", "/sdcard//a"},
    };
    for (const Case& c : cases) EXPECT_EQ(joinPath(c.folder, c.name), c.joined) << c.folder;
}

// Each staging copies the file into rpc/upload under a new UUID name with no extension, so staging
// the same file twice gives two different copies. A missing source gives nothing and adds no file,
// so the upload folder ends with exactly 2.
TEST(Rpc, StagedUploadsGetFreshNamesWithoutExtension) {
    ProviderRig rig;
    fp::writeAtomically(rig.temp / "photo.jpg", "jpeg bytes");
    auto first = korvel_finder::stageUpload(rig.temp / "photo.jpg");
    auto second = korvel_finder::stageUpload(rig.temp / "photo.jpg");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const std::string& staged : {*first, *second}) {
        // rfind from position 0 returning 0 checks that the path starts with the upload folder.
        EXPECT_EQ(staged.rfind(rig.container() + "/rpc/upload/", 0), 0u) << staged;
        EXPECT_TRUE(fp::isUuidText(fp::lastPathComponent(staged))) << staged;
        EXPECT_EQ(fp::readFile(staged), "jpeg bytes");
    }
    EXPECT_EQ(korvel_finder::stageUpload(rig.temp / "missing"), std::nullopt);
    EXPECT_EQ(rig.namesIn("rpc/upload").size(), 2u);
}

// stagedPath gives the "staged" path from an answer only for an existing file inside the
// container. It refuses a file outside, dot-dots that climb out, a symlink inside that leads
// outside, the container itself, a relative path, a missing file and a value that is not text.
TEST(Rpc, StagedFilesAreReadOnlyFromInsideTheContainer) {
    ProviderRig rig;
    fp::createFolders(rig.container() + "/rpc/staged");
    std::string inside = rig.container() + "/rpc/staged/thumb";
    fp::writeAtomically(inside, "png");
    fp::writeAtomically(rig.temp / "outside", "secret");
    ::symlink((rig.temp / "outside").c_str(), (rig.container() + "/rpc/staged/link").c_str());
    struct Case {
        const char* behaviour;
        Json staged;
        std::optional<std::string> path;
    } cases[] = {
        {"a file inside", inside, inside},
        {"a file outside", rig.temp / "outside", std::nullopt},
        {"dot-dots that climb out", rig.container() + "/rpc/../../outside", std::nullopt},
        {"a symlink inside to a file outside", rig.container() + "/rpc/staged/link", std::nullopt},
        {"the container itself", rig.container(), std::nullopt},
        {"a relative path", "rpc/staged/thumb", std::nullopt},
        {"a missing file", rig.container() + "/rpc/staged/none", std::nullopt},
        {"no text", 5, std::nullopt},
    };
    for (const Case& c : cases) {
        Json answer = {{"ok", true}, {"staged", c.staged}};
        EXPECT_EQ(korvel_finder::stagedPath(answer), c.path) << c.behaviour;
    }
}

// Many calls at once, each with its own files: every caller gets its own
// answer. Also run under ThreadSanitizer.
TEST(RpcConcurrency, SimultaneousCallsEachGetTheirOwnAnswer) {
    // Six threads each make 10 folders of their own and list each one right away, and every new
    // folder must list empty. Afterwards "/sdcard" must hold all 60, and both request and answer
    // folders must be empty, so no call took another call's answer or left a file.
    ProviderRig rig;
    constexpr int kThreads = 6, kCalls = 10;
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                std::string path = "/sdcard/d" + std::to_string(t) + "-" + std::to_string(i);
                // failures is atomic because all six threads count into it.
                if (!RPC::mkdir(path, rig.serial).succeeded()) failures++;
                auto listing = RPC::list(path, 0, 10, rig.serial);
                if (!listing || listing->total != 0) failures++;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
    auto root = RPC::list("/sdcard", 0, 1000, rig.serial);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->total, kThreads * kCalls);
    EXPECT_EQ(rig.namesIn("rpc/req"), std::vector<std::string>{});
    EXPECT_EQ(rig.namesIn("rpc/resp"), std::vector<std::string>{});
    EXPECT_EQ(rig.agent.violations(), std::vector<std::string>{});
}

}  // namespace
