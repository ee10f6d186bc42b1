// What the extension reads from the app-group container, where others write:
// the agent's answers (through a folder page with any page token), the
// signal files, and the baselines file; and the baselines text it writes.
// The first input byte picks the reader. What must hold:
// - a page's items are named by absolute phone paths, never by one of the
//   host's own container identifiers; the request asks for the token's
//   offset; a next page lies beyond the one asked for (never back at the
//   first), and its token reads back as its offset;
// - a signal file that is not a regular file of UTF-8 text reads as none (or
//   the empty text), at once;
// - baselines load whole or not at all, and what loaded saves and loads back
//   the same; any baselines encode, leaving out exactly the names that are
//   not UTF-8;
// - an answer is a JSON object or none, and its file is taken away.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "finder/extension/change_tracker.hpp"
#include "finder/extension/enumerators.hpp"
#include "finder/extension/item_cache.hpp"
#include "finder/extension/rpc.hpp"
#include "finder/extension/signals.hpp"
#include "finder/platform/container.hpp"
#include "finder/platform/enumeration.hpp"
#include "finder/platform/files.hpp"
#include "finder/platform/log.hpp"
#include "finder/platform/manager.hpp"
#include "finder/platform/services.hpp"
#include "fuzz/fuzz_input.hpp"
#include "lib/text.hpp"
#include "lib/utf8.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/provider/fake_host_agent.hpp"
#include "testing/provider/fake_wall_clock.hpp"

namespace {

using korvel_core::Json;
using korvel_finder::ChangeTracker;
using korvel_fuzz::FuzzInput;
using korvel_testing::FakeHostAgent;
namespace fs = std::filesystem;

// One phone for every run: trackers and roots live in process-wide tables
// keyed by serial, which fresh serials would grow for ever.
constexpr const char* kSerial = "fuzz-phone";

// The app-group container, one for the process; each run starts with an
// empty "rpc" folder in it.
struct Container {
    korvel_testing::TempFolder temp;
    korvel_core::MapEnvironment env{{{"KORVEL_GROUP_CONTAINER", temp / "group"}}};
    fp::EnvironmentAppGroup appGroup{env, ::geteuid()};
    std::string path() const { return temp / "group"; }
};
Container& container() {
    static Container c;  // its folder goes when the process ends
    return c;
}

// The platform services of one run, the fake agent among them.
struct Run {
    Run() {
        clock.onSleep([this] { agent.poll(); });
    }
    static bool clear() {
        std::error_code ec;
        fs::remove_all(container().path() + "/rpc", ec);
        korvel_finder::ItemCache::shared().clear();
        return true;
    }
    fp::Services parts() {
        fp::Services s = fp::productionServices();
        s.appGroup = &container().appGroup;
        s.clock = &clock;
        s.log = &log;
        s.managers = &managers;
        return s;
    }
    bool cleared = clear();
    korvel_testing::FakeWallClock clock;
    fp::LogCapture log;
    fp::ManagerRegistry managers;
    fp::ScopedServices scope{parts()};
    FakeHostAgent agent{container().path(), clock};
};

class Observer final : public fp::EnumerationObserver {
  public:
    void didEnumerateItems(const std::vector<fp::ItemRef>& page) override {
        items.insert(items.end(), page.begin(), page.end());
    }
    void finishEnumeratingUpToPage(const std::optional<fp::Page>& page) override {
        ++finishes;
        next = page;
    }
    void finishEnumeratingWithError(const fp::Error&) override { ++finishes; }

    std::vector<fp::ItemRef> items;
    std::optional<fp::Page> next;
    int finishes = 0;
};

// A path as the agent might send it.
std::string fuzzPath(FuzzInput& in) {
    switch (in.below(6)) {
        case 0:
            return "fp.working-set";
        case 1:
            return "fp.trash";
        case 2:
            return "fp.root-container";
        case 3:
            return "/sdcard/F/" + in.text(6);
        default:
            return in.text(10);
    }
}

// A listing answer: broken text, or an object with entries of any shape
// and a total anywhere in the 64-bit range.
std::string fuzzAnswer(FuzzInput& in) {
    if (in.below(4) == 0) return in.text(200);
    Json entries = Json::array();
    size_t count = in.below(8);
    for (size_t i = 0; i < count; ++i) {
        Json e{{"name", in.text(6)}, {"path", fuzzPath(in)}};
        if (in.flag()) e["kind"] = "Dir";
        if (in.flag()) e["size"] = static_cast<int64_t>(in.u32()) - 5;
        entries.push_back(e);
    }
    Json answer{{"ok", in.below(8) != 0}, {"entries", entries}, {"root", "/sdcard"}};
    switch (in.below(4)) {
        case 0:
            break;
        case 1:
            answer["total"] = std::numeric_limits<int64_t>::max() - in.below(16);
            break;
        case 2:
            answer["total"] = static_cast<int64_t>(in.u32()) << in.below(32);
            break;
        default:
            answer["total"] = in.text(4);
    }
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

fp::Page fuzzToken(FuzzInput& in) {
    switch (in.below(3)) {
        case 0:
            return fp::Page{fp::bytesOf(std::to_string(std::numeric_limits<int64_t>::max() -
                                                       static_cast<int64_t>(in.below(16))))};
        case 1:
            return fp::Page{fp::bytesOf(std::to_string(in.u32()))};
        default:
            return fp::Page{in.bytes(24)};
    }
}

void readPage(FuzzInput& in) {
    Run run;
    const fp::ItemIdentifier containers[] = {fp::ItemIdentifier("/sdcard/F"), fp::kRootContainer,
                                             fp::kWorkingSet};
    fp::ItemIdentifier folder = containers[in.below(3)];
    fp::Page token = fuzzToken(in);
    int64_t offset = korvel_finder::pageOffset(token);
    KORVEL_FUZZ_CHECK(offset >= 0);
    run.agent.script(FakeHostAgent::raw(fuzzAnswer(in)));

    Observer observer;
    {
        korvel_finder::PLEnumerator enumerator(folder, kSerial);
        enumerator.enumerateItems(observer, token);
    }
    KORVEL_FUZZ_CHECK(observer.finishes == 1);
    for (const fp::ItemRef& item : observer.items) {
        const std::string& id = item->itemIdentifier().text;
        KORVEL_FUZZ_CHECK(!id.empty() && id[0] == '/');
    }
    std::vector<Json> requests = run.agent.requests();
    if (!requests.empty()) KORVEL_FUZZ_CHECK(requests[0]["offset"] == offset);
    if (observer.next) {
        int64_t next = korvel_finder::pageOffset(*observer.next);
        KORVEL_FUZZ_CHECK(next > offset);
        KORVEL_FUZZ_CHECK(korvel_finder::pageAt(next).bytes == observer.next->bytes);
    }
}

enum class Kind { Missing, Text, Fifo, Folder };

// Puts a file of the input's choosing at `path`; gives its text when it is
// a regular file.
std::optional<std::string> place(FuzzInput& in, const std::string& path) {
    fp::createFolders(path.substr(0, path.rfind('/')));
    switch (static_cast<Kind>(in.below(4))) {
        case Kind::Missing:
            return std::nullopt;
        case Kind::Fifo:
            ::mkfifo(path.c_str(), 0600);
            return std::nullopt;
        case Kind::Folder:
            ::mkdir(path.c_str(), 0700);
            return std::nullopt;
        case Kind::Text:
            break;
    }
    std::string text = in.text(64);
    fp::writeAtomically(path, text);
    return text;
}

void readSignals(FuzzInput& in) {
    Run run;
    std::string rpc = container().path() + "/rpc/";
    std::optional<std::string> events = place(in, rpc + "events/" + kSerial);
    std::optional<std::string> recheck = place(in, rpc + "recheck/" + kSerial);
    std::optional<std::string> refresh = place(in, rpc + "refresh/" + kSerial);
    auto usable = [](const std::optional<std::string>& text) {
        return text && korvel_core::is_valid_utf8(*text) ? text : std::nullopt;
    };
    std::optional<std::string> seen = korvel_finder::PhoneEvents::read(kSerial);
    KORVEL_FUZZ_CHECK(seen == (usable(events) ? std::optional(korvel_core::trim_unicode(*events))
                                              : std::nullopt));
    KORVEL_FUZZ_CHECK(korvel_finder::Recheck::read(kSerial) == usable(recheck).value_or(""));
    KORVEL_FUZZ_CHECK(korvel_finder::RefreshEpoch::read(kSerial) ==
                      korvel_core::trim_unicode(usable(refresh).value_or("")));
}

void loadBaselines(FuzzInput& in) {
    Run run;
    const std::string serial = "fuzz-baselines";
    std::string file = container().path() + "/rpc/baselines/" + serial + ".json";
    std::optional<std::string> text = place(in, file);
    ChangeTracker tracker(serial);
    ChangeTracker::Baselines loaded = tracker.state().baselines;
    ChangeTracker::Baselines expected;
    if (text)
        if (auto decoded = korvel_finder::decodeBaselines(*text)) expected = *decoded;
    KORVEL_FUZZ_CHECK(loaded == expected);
    tracker.saveBaselines();
    // Only what is no regular file (a folder, a FIFO) in its place keeps the
    // file from being written; the save leaves it alone.
    std::optional<std::string> saved = fp::readFile(file);
    if (saved)
        KORVEL_FUZZ_CHECK(korvel_finder::decodeBaselines(*saved) == loaded);
    else
        KORVEL_FUZZ_CHECK(fs::exists(file) && !fs::is_regular_file(file));
}

void encodeBaselines(FuzzInput& in) {
    ChangeTracker::Baselines baselines, encodable;
    size_t folders = in.below(6);
    for (size_t i = 0; i < folders; ++i) {
        ChangeTracker::Stamps& stamps = baselines[in.text(8)];
        size_t count = in.below(4);
        for (size_t j = 0; j < count; ++j) stamps[in.text(8)] = in.text(8);
    }
    size_t dropped = 0;
    for (const auto& [key, stamps] : baselines) {
        if (!korvel_core::is_valid_utf8(key)) {
            ++dropped;
            continue;
        }
        ChangeTracker::Stamps& kept = encodable[key];
        for (const auto& [id, stamp] : stamps) {
            if (korvel_core::is_valid_utf8(id) && korvel_core::is_valid_utf8(stamp))
                kept[id] = stamp;
            else
                ++dropped;
        }
    }
    size_t leftOut = 0;
    std::optional<std::string> text = korvel_finder::encodeBaselines(baselines, &leftOut);
    KORVEL_FUZZ_CHECK(text.has_value());
    KORVEL_FUZZ_CHECK(leftOut == dropped);
    KORVEL_FUZZ_CHECK(korvel_finder::decodeBaselines(*text) == encodable);
}

void readAnswer(FuzzInput& in) {
    Run run;
    std::string text = in.rest();
    run.agent.script(FakeHostAgent::raw(text));
    std::optional<Json> answer =
        korvel_finder::RPC::call(Json{{"op", "mkdir"}, {"path", "/x"}, {"serial", kSerial}}, 5);
    if (answer) KORVEL_FUZZ_CHECK(answer->is_object());
    std::error_code ec;
    for (const char* folder : {"/rpc/req", "/rpc/resp"})
        KORVEL_FUZZ_CHECK(fs::is_empty(container().path() + folder, ec) && !ec);
}

}  // namespace

// The container lives in memory where it can: every file the extension
// writes goes through a temporary file and a rename, which a busy disk makes
// a hundred times slower.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    switch (in.byte() % 5) {
        case 0:
            readPage(in);
            break;
        case 1:
            readSignals(in);
            break;
        case 2:
            loadBaselines(in);
            break;
        case 3:
            encodeBaselines(in);
            break;
        default:
            readAnswer(in);
            break;
    }
    return 0;
}
