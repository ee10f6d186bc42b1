// The MTP backend: downloads in pieces, opening and closing phones around
// operations, change counting, the device list and letting phones go.
#include "mtp/backend.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "mtp/codes.hpp"
#include "mtp/release.hpp"
#include "mtp/replace.hpp"
#include "testing/lib/gate.hpp"
#include "testing/phone/overlap_monitor.hpp"
#include "testing/phone/sim_link.hpp"
#include "tests/mtp/hidden_names.hpp"
#include "tests/mtp/transfer_rig.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t MiB = 1 << 20;

// A phone with /Docs/{ten.bin (10 MiB), empty.bin, small.txt ("abcdef")},
// opened through a backend.
struct Backend {
    explicit Backend(PhoneConfig config = transfer_phone()) : rig(std::move(config)) {}
    TransferRig rig;
    std::string serial = rig.phone.config().serial;
    PhoneStore& store = rig.phone.store();
    uint32_t docs = store.add_folder(ROOT_PARENT, "Docs");
    uint32_t ten = store.add_pattern_file(docs, "ten.bin", 10 * MiB);
    uint32_t empty = store.add_file(docs, "empty.bin", {});
    uint32_t small = store.add_file(docs, "small.txt", bytes_of("abcdef"));
    // A second phone on the same bus, for the tests that need one; it must
    // outlive the backend, which may hold it open. The backend runs one
    // phone's operations at a time, so each phone also counts a command
    // that reaches it while the other is in a transaction as a breach.
    std::unique_ptr<SimPhone> second;
    std::unique_ptr<PhoneChanges> second_changes;
    MtpBackend backend{rig.platform()};

    SimPhone& add_second() {
        second = std::make_unique<SimPhone>(rig.bus, transfer_phone());
        second_changes = std::make_unique<PhoneChanges>(*second);
        second->store().add_folder(ROOT_PARENT, "Other");
        watch_for_overlaps({&rig.phone, second.get()});
        return *second;
    }

    std::vector<std::pair<uint64_t, uint32_t>> reads() const {
        std::vector<std::pair<uint64_t, uint32_t>> out;
        for (const PartialRead& r : rig.changes.record().partial_reads)
            out.emplace_back(r.offset / MiB, r.length);
        return out;
    }
    uint64_t changes() { return backend.events_for(serial)->changes.load(); }
    // The commands one listing of /sdcard/Docs costs, or none when it fails.
    std::optional<size_t> docs_listing_cost() {
        size_t before = rig.commands();
        if (!backend.list_dir(serial, "/sdcard/Docs").ok()) return std::nullopt;
        return rig.commands() - before;
    }
};

size_t count_of(const std::vector<uint16_t>& codes, uint16_t code) {
    return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

}  // namespace

TEST(MtpBackendPull, DownloadsInPieces) {
    const uint32_t k4 = 4 * MiB;
    struct Case {
        const char* behaviour;
        std::map<std::string, std::string> env;
        std::string remote;
        std::optional<uint64_t> at_most_once;              // the first piece carries only this much
        std::vector<std::pair<uint64_t, uint32_t>> reads;  // offset in MiB, length
        std::string outcome;
        std::optional<uint64_t> local_size;  // none: no file at all
    } cases[] = {
        {"10 MiB in pieces of 4, 4 and 2",
         {},
         "/sdcard/Docs/ten.bin",
         std::nullopt,
         {{0, k4}, {4, k4}, {8, k4}},
         "ok",
         10 * MiB},
        {"a piece length of 0 is the default",
         {{"KORVEL_MTP_PIECE_MB", "0"}},
         "/Docs/ten.bin",
         std::nullopt,
         {{0, k4}, {4, k4}, {8, k4}},
         "ok",
         10 * MiB},
        {"pieces of 3 MiB",
         {{"KORVEL_MTP_PIECE_MB", "3"}},
         "/Docs/ten.bin",
         std::nullopt,
         {{0, 3 * MiB}, {3, 3 * MiB}, {6, 3 * MiB}, {9, 3 * MiB}},
         "ok",
         10 * MiB},
        {"pieces are at most 4095 MiB",
         {{"KORVEL_MTP_PIECE_MB", "5000"}},
         "/Docs/ten.bin",
         std::nullopt,
         {{0, static_cast<uint32_t>(4095 * MiB)}},
         "ok",
         10 * MiB},
        {"a short piece ends the download early",
         {},
         "/Docs/ten.bin",
         3 * MiB,
         {{0, k4}},
         "download /Docs/ten.bin: download ended early (3145728 of 10485760 bytes)",
         std::nullopt},
        {"an empty file needs no read", {}, "/Docs/empty.bin", std::nullopt, {}, "ok", 0},
        {"a missing file",
         {},
         "/Docs/none.bin",
         std::nullopt,
         {},
         "download /Docs/none.bin: no such folder: none.bin",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Backend b;
        for (const auto& [k, v] : c.env) b.rig.env.set(k, v);
        if (c.at_most_once) {
            b.rig.changes.behaviour().partial_at_most = c.at_most_once;
            b.rig.changes.behaviour().partial_short_times = 1;
        }
        std::string local = b.rig.local("out.bin");
        EXPECT_EQ(outcome(b.backend.pull(b.serial, c.remote, local)), c.outcome) << c.behaviour;
        EXPECT_EQ(b.reads(), c.reads) << c.behaviour;
        std::optional<std::string> got = read_file(local);
        EXPECT_EQ(got.has_value(), c.local_size.has_value()) << c.behaviour;
        if (got && c.local_size) {
            EXPECT_TRUE(*got == pattern_text(*c.local_size)) << c.behaviour;
        }
        EXPECT_EQ(files_in(b.rig.files.path()),
                  got ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{})
            << c.behaviour;
    }
}

// Without a size, a short piece may be all one answer of the phone carries:
// the download ends where a read at the next offset brings nothing, or, on a
// phone that refuses to read there, once the whole object told the length.
TEST(MtpBackendPull, AnUnknownSizeReadsUntilAReadBringsNothing) {
    struct Case {
        const char* behaviour;
        uint64_t size;
        void (*phone)(Backend&);
        size_t reads;
        size_t whole_reads;
    } cases[] = {
        {"ends with a short piece and an empty one", 10 * MiB, [](Backend&) {}, 4, 0},
        {"a whole number of pieces ends with an empty one", 8 * MiB, [](Backend&) {}, 3, 0},
        {"answers shorter than asked go on to the end", 10 * MiB,
         [](Backend& b) { b.rig.changes.behaviour().partial_at_most = 3 * MiB; }, 5, 0},
        {"one short answer in the middle is no end", 10 * MiB,
         [](Backend& b) {
             b.rig.changes.behaviour().partial_at_most = 1 * MiB;
             b.rig.changes.behaviour().partial_short_times = 1;
         },
         5, 0},
        {"a read past the end refused: the whole object tells the length", 10 * MiB,
         [](Backend& b) {
             PhoneOperation read = *b.rig.phone.operation(op::GetPartialObject64);
             PhoneStore& store = b.store;
             b.rig.phone.set_operation(op::GetPartialObject64,
                                       {false, [read, &store](const PhoneRequest& r) {
                                            const PhoneObject* o = store.find(r.param(0));
                                            uint64_t at = r.param(1) | uint64_t(r.param(2)) << 32;
                                            if (o && at >= o->size)
                                                return PhoneReply::rc(rc::InvalidParameter);
                                            return read.run(r);
                                        }});
         },
         3, 1},
        {"nothing at all: the whole object tells whether the file is empty", 10 * MiB,
         [](Backend& b) { b.rig.changes.behaviour().partial_at_most = 0; }, 1, 1},
    };
    for (const Case& c : cases) {
        Backend b;
        b.store.find(b.ten)->size = c.size;
        ASSERT_TRUE(b.backend.list_dir(b.serial, "/sdcard/Docs").ok());
        c.phone(b);
        // The phone cannot say how large the file is: its ObjectInfo is too
        // short to hold a size, and it has no property lists.
        b.rig.phone.inject(answer(op::GetObjectPropList, 0x2005));
        b.rig.phone.set_operation(op::GetObjectInfo,
                                  {false, [](const PhoneRequest&) {
                                       return PhoneReply::with_data(std::vector<uint8_t>(20, 0));
                                   }});
        std::string local = b.rig.local("out.bin");
        EXPECT_EQ(outcome(b.backend.pull(b.serial, "/sdcard/Docs/ten.bin", local)), "ok")
            << c.behaviour;
        EXPECT_EQ(b.reads().size(), c.reads) << c.behaviour;
        EXPECT_EQ(count_of(b.rig.phone.codes(), op::GetObject), c.whole_reads) << c.behaviour;
        EXPECT_TRUE(read_file(local) == pattern_text(c.size)) << c.behaviour;
    }
}

TEST(MtpBackendPull, PhonesWithoutPartialReadsGetTheWholeObjectOnce) {
    struct Case {
        const char* behaviour;
        bool answers32;
        std::vector<uint16_t> reads;
    } cases[] = {
        {"32-bit offsets only",
         true,
         {op::GetPartialObject64, op::GetPartialObject, op::GetPartialObject,
          op::GetPartialObject}},
        {"no partial reads", false, {op::GetPartialObject64, op::GetPartialObject, op::GetObject}},
    };
    for (const Case& c : cases) {
        Backend b;
        b.rig.changes.behaviour().partial64 = false;
        b.rig.changes.behaviour().partial32 = c.answers32;
        std::string local = b.rig.local("out.bin");
        write_file(local, "earlier content, longer than nothing");
        EXPECT_EQ(outcome(b.backend.pull(b.serial, "/sdcard/Docs/ten.bin", local)), "ok")
            << c.behaviour;
        std::vector<uint16_t> reads;
        for (uint16_t code : b.rig.phone.codes())
            if (code == op::GetPartialObject64 || code == op::GetPartialObject ||
                code == op::GetObject)
                reads.push_back(code);
        EXPECT_EQ(reads, c.reads) << c.behaviour;
        EXPECT_TRUE(read_file(local) == pattern_text(10 * MiB)) << c.behaviour;
    }
}

TEST(MtpBackendPull, AFileReplacedDuringTheDownloadFails) {
    Backend b;
    // Right after the first piece the phone replaces the file and reports
    // the change, as its event would.
    PhoneOperation read = *b.rig.phone.operation(op::GetPartialObject64);
    int pieces = 0;
    b.rig.phone.set_operation(op::GetPartialObject64,
                              {false, [&](const PhoneRequest& r) {
                                   PhoneReply reply = read.run(r);
                                   if (++pieces == 1) {
                                       b.store.remove(b.ten);
                                       b.store.add_file(b.docs, "ten.bin", bytes_of("other"));
                                       b.backend.events_for(b.serial)->dirty.store(true);
                                   }
                                   return reply;
                               }});
    std::string local = b.rig.local("out.bin");
    EXPECT_EQ(outcome(b.backend.pull(b.serial, "/sdcard/Docs/ten.bin", local)),
              "download /sdcard/Docs/ten.bin: the file changed on the phone during the download");
    EXPECT_EQ(pieces, 1);
    EXPECT_FALSE(b.backend.is_open(b.serial));
}

TEST(MtpBackendPull, AnUncreatableLocalFileSendsNothing) {
    Backend b;
    std::string local = b.rig.local("missing/out.bin");
    EXPECT_EQ(outcome(b.backend.pull(b.serial, "/Docs/small.txt", local)),
              "create " + local + ": No such file or directory");
    EXPECT_TRUE(b.rig.phone.codes().empty());
}

TEST(MtpBackendPull, HeadReadsOnePartFromTheStart) {
    struct Case {
        const char* behaviour;
        uint64_t max_bytes;
        bool partial;
        uint32_t asked;
        std::string outcome;
        std::optional<std::string> local;
    } cases[] = {
        {"three bytes", 3, true, 3, "ok", "abc"},
        {"more than 4 GiB asks for 0xFFFFFFFF bytes", 5ull << 30, true, 0xFFFFFFFF, "ok", "abcdef"},
        {"a phone without partial reads", 3, false, 0,
         "this phone can't read part of a file over MTP", std::nullopt},
    };
    for (const Case& c : cases) {
        Backend b;
        b.rig.changes.behaviour().partial64 = c.partial;
        b.rig.changes.behaviour().partial32 = c.partial;
        std::string local = b.rig.local("head.bin");
        EXPECT_EQ(
            outcome(b.backend.pull_head(b.serial, "/sdcard/Docs/small.txt", local, c.max_bytes)),
            c.outcome)
            << c.behaviour;
        if (c.partial) {
            ASSERT_EQ(b.rig.changes.record().partial_reads.size(), 1u) << c.behaviour;
            EXPECT_EQ(b.rig.changes.record().partial_reads[0].length, c.asked) << c.behaviour;
        }
        EXPECT_EQ(read_file(local), c.local) << c.behaviour;
        // Not being able to is no failure of the phone: it stays open.
        EXPECT_TRUE(b.backend.is_open(b.serial)) << c.behaviour;
    }
}

// Without a size, a head that came short may be all one answer carries: it
// reads on until it has what it asked for or a read brings nothing.
TEST(MtpBackendPull, AHeadOfUnknownSizeReadsOnUntilItHasAll) {
    struct Case {
        const char* behaviour;
        uint64_t at_most;  // bytes one answer carries
        uint64_t max_bytes;
        std::vector<uint32_t> asked;
        std::string outcome;
        std::optional<std::string> local;
    } cases[] = {
        {"part of the file", 2, 5, {5, 3, 1}, "ok", "abcde"},
        {"more than the file holds", 2, 10, {10, 8, 6, 4}, "ok", "abcdef"},
        // An empty file would answer so too.
        {"nothing at all confirms nothing",
         0,
         5,
         {5, 5},
         "this phone can't read part of a file over MTP",
         std::nullopt},
    };
    for (const Case& c : cases) {
        Backend b;
        ASSERT_TRUE(b.backend.list_dir(b.serial, "/sdcard/Docs").ok());
        b.rig.changes.behaviour().partial_at_most = c.at_most;
        // The phone cannot say how large the file is.
        b.rig.phone.inject(answer(op::GetObjectPropList, 0x2005));
        b.rig.phone.inject(answer(op::GetObjectInfo, 0x2002));
        std::string local = b.rig.local("head.bin");
        EXPECT_EQ(
            outcome(b.backend.pull_head(b.serial, "/sdcard/Docs/small.txt", local, c.max_bytes)),
            c.outcome)
            << c.behaviour;
        std::vector<uint32_t> asked;
        for (const PartialRead& r : b.rig.changes.record().partial_reads) asked.push_back(r.length);
        EXPECT_EQ(asked, c.asked) << c.behaviour;
        EXPECT_EQ(read_file(local), c.local) << c.behaviour;
    }
}

TEST(MtpBackend, ListsPhonesWithAnMtpInterfaceAndASerial) {
    Backend b;
    auto plug = [&](std::string serial, std::string product, uint8_t klass, std::string name) {
        usb::DeviceInfo info;
        info.serial = std::move(serial);
        info.product = std::move(product);
        SimInterface iface;
        iface.info.interface_class = klass;
        iface.info.name = std::move(name);
        b.rig.bus.plug(info, {iface});
    };
    plug("", "No Serial", 6, "");
    plug("BARE", "", 255, "mtp");
    plug("DISK", "A Disk", 8, "");
    auto devices = b.backend.list_devices();
    ASSERT_TRUE(devices.ok());
    EXPECT_EQ(*devices, (std::vector<DeviceInfo>{{b.serial, "Simulated Phone"}, {"BARE", "BARE"}}));

    b.rig.bus.set_enumerate_fails(true);
    auto failed = b.backend.list_devices();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "USB enumerate");
}

TEST(MtpBackend, AFailureClosesThePhoneAndTheNextOperationOpensItAgain) {
    Backend b(transfer_phone(/*events=*/true));
    EXPECT_EQ(b.backend.change_count(b.serial), std::nullopt);
    b.backend.invalidate(b.serial);
    EXPECT_TRUE(b.rig.phone.codes().empty()) << "invalidate never opens a phone";

    ASSERT_TRUE(b.backend.list_dir(b.serial, "/sdcard/Docs").ok());
    EXPECT_TRUE(b.backend.is_open(b.serial));
    std::optional<uint64_t> first = b.backend.change_count(b.serial);
    ASSERT_TRUE(first);

    EXPECT_FALSE(b.backend.list_dir(b.serial, "/sdcard/Nope").ok());
    EXPECT_FALSE(b.backend.is_open(b.serial));
    EXPECT_FALSE(b.rig.phone.session_open());
    EXPECT_EQ(b.backend.change_count(b.serial), std::nullopt);

    ASSERT_TRUE(b.backend.list_dir(b.serial, "/sdcard/Docs").ok());
    // A new session counts as a change.
    EXPECT_EQ(b.backend.change_count(b.serial), *first + 1);
}

TEST(MtpBackend, EveryChangeCountsWhetherOrNotItSucceeded) {
    struct Case {
        const char* behaviour;
        std::function<Status(Backend&)> change;
        bool ok;
    } cases[] = {
        {"a new folder", [](Backend& b) { return b.backend.mkdir(b.serial, "/Docs/New"); }, true},
        {"a folder in a missing one",
         [](Backend& b) { return b.backend.mkdir(b.serial, "/Nope/New"); }, false},
        {"a deletion",
         [](Backend& b) { return b.backend.delete_entry(b.serial, "/Docs/small.txt", false); },
         true},
        {"a rename",
         [](Backend& b) { return b.backend.rename(b.serial, "/Docs/small.txt", "/Docs/s.txt"); },
         true},
        {"an upload",
         [](Backend& b) {
             write_file(b.rig.local("up.txt"), "up");
             return b.backend.push(b.serial, b.rig.local("up.txt"), "/Docs/up.txt");
         },
         true},
    };
    for (const Case& c : cases) {
        Backend b;
        ASSERT_TRUE(b.backend.list_dir(b.serial, "/").ok());
        uint64_t before = b.changes();
        EXPECT_EQ(c.change(b).ok(), c.ok) << c.behaviour;
        EXPECT_EQ(b.changes(), before + 1) << c.behaviour;
        EXPECT_EQ(b.backend.is_open(b.serial), c.ok) << c.behaviour;
    }
}

TEST(MtpBackend, AChangeEventDropsTheCachesBeforeTheNextOperation) {
    Backend b;
    ASSERT_TRUE(b.docs_listing_cost());
    std::optional<size_t> cached = b.docs_listing_cost();
    ASSERT_TRUE(cached);

    b.backend.events_for(b.serial)->dirty.store(true);
    EXPECT_GT(b.docs_listing_cost(), cached);
    EXPECT_FALSE(b.backend.events_for(b.serial)->dirty.load());
}

TEST(MtpBackend, InvalidateDoesNotWaitForTheOperationHoldingThePhone) {
    Backend b;
    ASSERT_TRUE(b.docs_listing_cost());
    std::optional<size_t> cached = b.docs_listing_cost();
    ASSERT_TRUE(cached);

    // The next listing stops inside the phone, with the device map held.
    auto gate = std::make_shared<Gate>();
    auto armed = std::make_shared<std::atomic<bool>>(true);
    b.rig.phone.add_command_hook([gate, armed](const PhoneRequest& r) {
        if (r.code == op::GetObjectHandles && armed->exchange(false)) gate->pass();
    });
    std::thread listing([&] { EXPECT_TRUE(b.backend.list_dir(b.serial, "/sdcard/Docs").ok()); });
    ASSERT_TRUE(gate->wait_arrivals(1));

    std::promise<void> invalidated;
    std::future<void> returned = invalidated.get_future();
    std::thread invalidating([&] {
        b.backend.invalidate(b.serial);
        invalidated.set_value();
    });
    // Bounds only a failure: an invalidate that waits for the map would wait
    // for the gate, which opens after this.
    bool in_time = returned.wait_for(10s) == std::future_status::ready;
    gate->open();
    listing.join();
    invalidating.join();
    EXPECT_TRUE(in_time) << "invalidate waited for the running operation";

    EXPECT_GT(b.docs_listing_cost(), cached) << "the path was walked again";
}

TEST(MtpBackend, OperationsOnTwoPhonesNeverOverlap) {
    Backend b;
    SimPhone& second = b.add_second();
    b.store.add_pattern_file(b.docs, "big.bin", 48 * MiB);
    b.rig.env.set("KORVEL_MTP_PIECE_MB", "1");

    std::atomic<bool> done{false};
    std::thread lister([&] {
        while (!done.load()) {
            EXPECT_TRUE(b.backend.list_dir(second.config().serial, "/").ok());
            EXPECT_TRUE(b.backend.find(second.config().serial, "/", "oth").ok());
        }
    });
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(outcome(b.backend.pull(b.serial, "/Docs/big.bin", b.rig.local("big.bin"))), "ok");
    done.store(true);
    lister.join();
}

TEST(MtpBackend, TheOverlapCheckSeesAnUnreadReply) {
    Backend b;
    SimPhone& second = b.add_second();
    b.rig.phone.skip_protocol_check("the test leaves a reply unread on purpose");
    auto link = open_sim_link(b.rig.bus, b.rig.phone, b.rig.env);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE((*link)->open_session().ok());
    ASSERT_TRUE((*link)->send_command(op::GetObject, {b.ten}).ok());
    // The reply to that GetObject lies unread while the other phone is used.
    EXPECT_TRUE(b.backend.list_dir(second.config().serial, "/").ok());
    std::vector<std::string> breaches = second.take_violations();
    ASSERT_FALSE(breaches.empty());
    EXPECT_EQ(
        breaches[0].find("op 0x1002 reached " + second.config().serial + " while " + b.serial), 0u)
        << breaches[0];
}

TEST(MtpBackend, AReleasePassClosesRequestedPhonesUnlessTheMapIsBusy) {
    TransferRig rig;
    std::string serial = rig.phone.config().serial;
    MtpBackend::DeviceMap map;
    map.devices.emplace(serial, rig.open());

    MtpBackend::release_requested(map);
    EXPECT_EQ(map.devices.size(), 1u) << "nobody asked";

    release::request(serial, rig.notify);
    {
        // An operation holds the map: the pass does not wait for it.
        std::lock_guard<std::mutex> busy(map.mutex);
        std::thread pass([&] { MtpBackend::release_requested(map); });
        pass.join();
    }
    EXPECT_EQ(map.devices.size(), 1u) << "busy";

    MtpBackend::release_requested(map);
    EXPECT_TRUE(map.devices.empty());
    EXPECT_FALSE(rig.phone.session_open());
}

TEST(MtpBackend, TheReleaseThreadLetsGoOnItsOwn) {
    Backend b;
    ASSERT_TRUE(b.backend.list_dir(b.serial, "/").ok());
    release::request(b.serial, b.rig.notify);
    // The thread looks every 100 ms; this only bounds a hung one.
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (b.backend.is_open(b.serial) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(b.backend.is_open(b.serial));
    // The next operation opens it again.
    ASSERT_TRUE(b.backend.list_dir(b.serial, "/").ok());
    EXPECT_TRUE(b.backend.is_open(b.serial));
}

// ---------------------------------------------------------------------------
// Nothing lost when a transfer fails.

namespace {

// The user's folder holds only what it held before: no partial file under
// the real name, no temporary file beside it.
void expect_untouched(Backend& b, const std::string& local,
                      const std::optional<std::string>& before, const char* behaviour) {
    EXPECT_EQ(read_file(local), before) << behaviour;
    EXPECT_EQ(files_in(b.rig.files.path()),
              before ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{})
        << behaviour;
}

}  // namespace

// Files this process writes may grow to `bytes` and no further while it
// lives; a write past that fails as on a full disk (EFBIG, not a signal).
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &before);
        previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous_handler);
    }
    rlimit before{};
    void (*previous_handler)(int) = nullptr;
};

TEST(MtpBackendPull, ADownloadThatFailsMidwayLeavesTheDestinationAsItWas) {
    enum class Failure { PhoneUnplugged, LocalWriteFails };
    struct Case {
        const char* behaviour;
        Failure failure;
        std::optional<std::string> before;
        std::string told_first;  // the error begins so
        std::string told;        // and holds this
    } cases[] = {
        {"unplugged, no earlier file stays no file", Failure::PhoneUnplugged, std::nullopt,
         "download /Docs/ten.bin: ", "the phone was disconnected"},
        {"unplugged, an earlier copy stays whole", Failure::PhoneUnplugged,
         "the user's earlier copy", "download /Docs/ten.bin: ", "the phone was disconnected"},
        {"a failed write tells its own error, no file", Failure::LocalWriteFails, std::nullopt,
         "download /Docs/ten.bin: write ", "File too large"},
        {"a failed write, an earlier copy stays whole", Failure::LocalWriteFails,
         "the user's earlier copy", "download /Docs/ten.bin: write ", "File too large"},
    };
    for (const Case& c : cases) {
        Backend b;
        std::string local = b.rig.local("out.bin");
        if (c.before) write_file(local, *c.before);
        int reads = 0;
        // Either way the second of the three pieces fails, 4 MiB in: the
        // phone goes away as it is asked for, or it cannot be written whole.
        if (c.failure == Failure::PhoneUnplugged) {
            b.rig.phone.add_command_hook([&](const PhoneRequest& r) {
                if (r.code == op::GetPartialObject64 && ++reads == 1)
                    b.rig.phone.inject(fault(FaultKind::Unplug, op::GetPartialObject64));
            });
        }
        std::string got;
        {
            std::optional<FileSizeLimit> limit;
            if (c.failure == Failure::LocalWriteFails) limit.emplace(5 * MiB);
            got = outcome(b.backend.pull(b.serial, "/Docs/ten.bin", local));
        }
        EXPECT_TRUE(got.starts_with(c.told_first)) << c.behaviour << ": " << got;
        EXPECT_NE(got.find(c.told), std::string::npos) << c.behaviour << ": " << got;
        expect_untouched(b, local, c.before, c.behaviour);
    }
}

TEST(MtpBackendPull, ADownloadWhoseSizeDiffersFromThePhonesFails) {
    struct Case {
        const char* behaviour;
        std::string sent;  // what GetObject carries for the 6-byte small.txt
        std::string outcome;
    } cases[] = {
        {"fewer bytes", "abc", "download /Docs/small.txt: download ended early (3 of 6 bytes)"},
        {"more bytes", "abcdefgh",
         "download /Docs/small.txt: the phone sent 8 bytes for a file of 6 bytes"},
    };
    for (const Case& c : cases) {
        Backend b;
        b.rig.changes.behaviour().partial64 = false;
        b.rig.changes.behaviour().partial32 = false;
        b.rig.phone.set_operation(
            op::GetObject,
            {false, [&](const PhoneRequest&) { return PhoneReply::with_data(bytes_of(c.sent)); }});
        std::string local = b.rig.local("out.bin");
        EXPECT_EQ(outcome(b.backend.pull(b.serial, "/Docs/small.txt", local)), c.outcome)
            << c.behaviour;
        expect_untouched(b, local, std::nullopt, c.behaviour);
    }
}

TEST(MtpBackendPull, AReleaseRequestIsHonouredBetweenPiecesAndTheDownloadGoesOn) {
    Backend b;
    b.rig.env.set("KORVEL_MTP_PIECE_MB", "1");
    int reads = 0;
    b.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        if (r.code != op::GetPartialObject64 || ++reads != 3) return;
        // Another Korvel process asks for the phone while a piece runs: the
        // release thread finds the map held.
        release::request(b.serial, b.rig.notify);
        std::thread([&] { b.backend.release_pass(); }).join();
    });
    std::string local = b.rig.local("out.bin");
    auto before = b.rig.clock.now();
    ASSERT_EQ(outcome(b.backend.pull(b.serial, "/Docs/ten.bin", local)), "ok");
    EXPECT_TRUE(read_file(local) == pattern_text(10 * MiB));

    // The third piece is the last of the first session; the fourth opens a
    // fresh one, after the asker had its time.
    std::vector<uint16_t> codes = b.rig.phone.codes();
    auto second_open = std::find(codes.begin() + 1, codes.end(), op::OpenSession);
    ASSERT_NE(second_open, codes.end());
    EXPECT_EQ(count_of(std::vector<uint16_t>(codes.begin(), second_open), op::GetPartialObject64),
              3u);
    EXPECT_EQ(count_of(codes, op::OpenSession), 2u);
    EXPECT_GE(b.rig.clock.now() - before, backend_timing::RELEASE_GIVE_WAY);
}

TEST(MtpBackendPull, ANewSessionKnowsTheFileByPathSizeAndDateNotByHandle) {
    struct Case {
        const char* behaviour;
        std::function<void(PhoneObject&)> change;  // to the file, as the phone renumbers it
        std::string outcome;
    } cases[] = {
        {"the same file under a new handle", [](PhoneObject&) {}, "ok"},
        {"another size", [](PhoneObject& o) { o.size += 1; },
         "download /Docs/ten.bin: the file changed on the phone during the download"},
        {"another date", [](PhoneObject& o) { o.modified = "20250101T000000"; },
         "download /Docs/ten.bin: the file changed on the phone during the download"},
    };
    for (const Case& c : cases) {
        Backend b;
        b.store.find(b.ten)->modified = "20240601T100000";
        b.rig.env.set("KORVEL_MTP_PIECE_MB", "1");
        int reads = 0;
        b.rig.phone.add_command_hook([&](const PhoneRequest& r) {
            if (r.code == op::GetPartialObject64 && ++reads == 2) {
                release::request(b.serial, b.rig.notify);
                std::thread([&] { b.backend.release_pass(); }).join();
            }
            // The phone numbers its objects anew for the next session.
            if (r.code == op::CloseSession) {
                PhoneObject moved = *b.store.find(b.ten);
                b.store.remove(b.ten);
                c.change(moved);
                b.ten = b.store.add(std::move(moved));
            }
        });
        std::string local = b.rig.local("out.bin");
        EXPECT_EQ(outcome(b.backend.pull(b.serial, "/Docs/ten.bin", local)), c.outcome)
            << c.behaviour;
        EXPECT_EQ(count_of(b.rig.phone.codes(), op::OpenSession), 2u) << c.behaviour;
        if (c.outcome == "ok") {
            EXPECT_TRUE(read_file(local) == pattern_text(10 * MiB)) << c.behaviour;
        } else {
            expect_untouched(b, local, std::nullopt, c.behaviour);
        }
    }
}

TEST(MtpBackend, TheFirstOperationAfterAReplugRunsOnAFreshSession) {
    struct Case {
        const char* behaviour;
        std::function<Status(Backend&)> operation;
    } cases[] = {
        {"a listing",
         [](Backend& b) -> Status {
             KTRY(b.backend.list_dir(b.serial, "/Docs"));
             return {};
         }},
        {"a new folder", [](Backend& b) { return b.backend.mkdir(b.serial, "/Docs/New"); }},
        {"a download",
         [](Backend& b) {
             return b.backend.pull(b.serial, "/Docs/small.txt", b.rig.local("out.bin"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Backend b;
        ASSERT_TRUE(b.backend.list_dir(b.serial, "/Docs").ok());
        b.rig.phone.replug();
        EXPECT_EQ(outcome(c.operation(b)), "ok") << c.behaviour;
        EXPECT_EQ(count_of(b.rig.phone.codes(), op::OpenSession), 2u) << c.behaviour;
    }
}

TEST(MtpBackend, AnUploadCutByThePhoneGoingAwayIsNotRepeatedAndLeavesNoPartialFile) {
    Backend b;
    std::string local = b.rig.local("up.bin");
    write_file(local, std::string(100000, 'u'));
    ASSERT_TRUE(b.backend.list_dir(b.serial, "/Docs").ok());
    // Unplugged and plugged in again while the file's bytes go out: a fresh
    // session could be had at once, but the upload had reached the phone.
    Fault cut = fault(FaultKind::ReplugMidData, op::SendObject);
    cut.value = 50000;
    b.rig.phone.inject(cut);
    std::string got = outcome(b.backend.push(b.serial, local, "/Docs/up.bin"));
    EXPECT_NE(got.find("the phone was disconnected"), std::string::npos) << got;
    EXPECT_EQ(b.rig.changes.record().object_infos.size(), 1u) << "never sent twice";
    EXPECT_EQ(find_named(b.store, b.docs, "up.bin"), std::nullopt);

    EXPECT_EQ(
        without_tokens(names_in(b.store, b.docs)),
        (std::vector<std::string>{"ten.bin", "empty.bin", "small.txt", ".korvel.upload.*.up.bin"}));

    // The next look at the folder, on a fresh session, removes what was left.
    auto listed = b.backend.list_dir(b.serial, "/Docs");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    std::vector<std::string> names;
    for (const Entry& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.bin", "small.txt", "ten.bin"}));
    EXPECT_EQ(names_in(b.store, b.docs),
              (std::vector<std::string>{"ten.bin", "empty.bin", "small.txt"}));
}

// A replacement cut at any step: some name always holds a whole copy, and
// once the phone is back the folder's next listing shows the file under its
// own name, whole, old or new, and nothing hidden of ours.
TEST(MtpBackend, AReplacementCutAtAnyStepLeavesAWholeCopyUnderTheRealName) {
    struct Case {
        const char* cut_before;
        uint16_t op;
        int nth;           // the nth such operation of the replacement
        std::string told;  // the upload's outcome holds this
        std::string listed_content;
    } cases[] = {
        {"the old copy is set aside", op::SetObjectPropValue, 1, "the phone was disconnected",
         "abcdef"},
        {"the new copy takes the name", op::SetObjectPropValue, 2, "the phone was disconnected",
         "abcdef"},
        // The new copy has its name: the upload is done, what it replaced
        // goes at the next listing.
        {"the old copy is deleted", op::DeleteObject, 1, "ok", "the new one"},
    };
    for (const Case& c : cases) {
        Backend b;
        std::string local = b.rig.local("small.txt");
        write_file(local, "the new one");
        ASSERT_TRUE(b.backend.list_dir(b.serial, "/Docs").ok());
        int seen = 0;
        b.rig.phone.add_command_hook([&](const PhoneRequest& r) {
            if (r.code == c.op && ++seen == c.nth - 1)
                b.rig.phone.inject(fault(FaultKind::Unplug, c.op));
        });
        if (c.nth == 1) b.rig.phone.inject(fault(FaultKind::Unplug, c.op));
        std::string got = outcome(b.backend.push(b.serial, local, "/Docs/small.txt"));
        EXPECT_NE(got.find(c.told), std::string::npos) << c.cut_before << ": " << got;

        b.rig.phone.replug();
        auto listed = b.backend.list_dir(b.serial, "/Docs");
        ASSERT_TRUE(listed.ok()) << c.cut_before << ": " << listed.error().alt();
        std::vector<std::string> names;
        for (const Entry& e : *listed) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"empty.bin", "small.txt", "ten.bin"}))
            << c.cut_before;
        std::vector<std::string> stored = names_in(b.store, b.docs);
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, names) << c.cut_before;
        auto handle = find_named(b.store, b.docs, "small.txt");
        ASSERT_TRUE(handle) << c.cut_before;
        EXPECT_EQ(text_of(*b.store.find(*handle)), c.listed_content) << c.cut_before;
    }
}

// A phone that answers a rename OK and keeps the old name: the name read
// back decides. An upload goes the way it goes on a phone that refuses
// renames, and a fresh session's listing still finds it under its name; a
// plain rename fails and leaves the file as it was.
TEST(MtpBackend, ARenameAnsweredOkThatChangesNothingLosesNothing) {
    struct Case {
        const char* what;
        const char* from;  // renamed to `to`; uploaded as `to` when null
        const char* to;
        int lying_from;  // the first SetObjectPropValue answered OK and not run
        int lies;        // how many are; -1 for all
        std::string told;
        std::vector<std::string> listed;
        std::string content;  // of `to`, or of `from` when it stays
    } cases[] = {
        {"a new file",
         nullptr,
         "/Docs/new.txt",
         1,
         -1,
         "ok",
         {"empty.bin", "new.txt", "small.txt", "ten.bin"},
         "the new one"},
        {"a replacement",
         nullptr,
         "/Docs/small.txt",
         1,
         -1,
         "ok",
         {"empty.bin", "small.txt", "ten.bin"},
         "the new one"},
        {"a replacement whose new copy keeps the hidden name",
         nullptr,
         "/Docs/small.txt",
         2,
         1,
         "ok",
         {"empty.bin", "small.txt", "ten.bin"},
         "the new one"},
        {"a plain rename",
         "/Docs/small.txt",
         "/Docs/renamed.txt",
         1,
         -1,
         "rename to “renamed.txt” failed (the phone answered OK but kept the name “small.txt”)",
         {"empty.bin", "small.txt", "ten.bin"},
         "abcdef"},
    };
    for (const Case& c : cases) {
        Backend b;
        std::string local = b.rig.local("new.txt");
        write_file(local, "the new one");
        ASSERT_TRUE(b.backend.list_dir(b.serial, "/Docs").ok());
        Fault lie = answer(op::SetObjectPropValue, rc::OK);
        lie.times = c.lies;
        int seen = 0;
        b.rig.phone.add_command_hook([&](const PhoneRequest& r) {
            if (r.code == op::SetObjectPropValue && ++seen == c.lying_from - 1)
                b.rig.phone.inject(lie);
        });
        if (c.lying_from == 1) b.rig.phone.inject(lie);
        Status done = c.from ? b.backend.rename(b.serial, c.from, c.to)
                             : b.backend.push(b.serial, local, c.to);
        EXPECT_NE(outcome(done).find(c.told), std::string::npos) << c.what << ": " << outcome(done);

        b.rig.phone.replug();
        auto listed = b.backend.list_dir(b.serial, "/Docs");
        ASSERT_TRUE(listed.ok()) << c.what << ": " << listed.error().alt();
        std::vector<std::string> names;
        for (const Entry& e : *listed) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.listed) << c.what;
        std::vector<std::string> stored = names_in(b.store, b.docs);
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, names) << c.what;
        std::string holder = done.ok() || !c.from ? c.to : c.from;
        auto handle = find_named(b.store, b.docs, holder.substr(holder.rfind('/') + 1));
        ASSERT_TRUE(handle) << c.what;
        EXPECT_EQ(text_of(*b.store.find(*handle)), c.content) << c.what;
    }
}

// Without renames a replacement deletes the old copy before the new one is
// under its name; the checked new copy, standing in under a hidden name, is
// then the only whole one. Cut there, it stays and is listed until the real name has
// a file again, on a fresh session too: whether the phone's refusal was
// known before the replacement or met at its first rename.
TEST(MtpBackend, AReplacementCutOnAPhoneThatRefusesRenamesKeepsTheNewCopy) {
    struct Case {
        const char* refusal;
        bool learnt_before;  // an earlier upload met it
        int cut_at;          // the SendObjectInfo of the named copy
        std::vector<std::string> listed;
    } cases[] = {
        {"known", true, 2, {".korvel.new.*.small.txt", "empty.bin", "first.txt", "ten.bin"}},
        {"met at the first rename", false, 3, {".korvel.new.*.small.txt", "empty.bin", "ten.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        Backend b;
        b.rig.phone.set_operation(op::SetObjectPropValue, {true, [](const PhoneRequest&) {
                                                               return PhoneReply::rc(0x2005);
                                                           }});
        std::string local = b.rig.local("small.txt");
        write_file(local, "the new one");
        if (c.learnt_before) {
            ASSERT_EQ(outcome(b.backend.push(b.serial, local, "/Docs/first.txt")), "ok");
        }
        int sent = 0;
        b.rig.phone.add_command_hook([&](const PhoneRequest& r) {
            if (r.code == op::SendObjectInfo && ++sent == c.cut_at - 1)
                b.rig.phone.inject(fault(FaultKind::Unplug, op::SendObjectInfo));
        });
        std::string got = outcome(b.backend.push(b.serial, local, "/Docs/small.txt"));
        EXPECT_NE(got.find("the phone was disconnected"), std::string::npos) << got;

        auto listed_names = [&] {
            auto listed = b.backend.list_dir(b.serial, "/Docs");
            EXPECT_TRUE(listed.ok()) << listed.error().alt();
            std::vector<std::string> names;
            for (const Entry& e : *listed) names.push_back(e.name);
            std::sort(names.begin(), names.end());
            return without_tokens(names);
        };
        b.rig.phone.replug();
        EXPECT_EQ(listed_names(), c.listed);
        std::optional<uint32_t> kept;
        for (uint32_t h : b.store.children(STORAGE_INTERNAL, b.docs))
            if (without_token(b.store.find(h)->name) == ".korvel.new.*.small.txt") kept = h;
        ASSERT_TRUE(kept);
        EXPECT_EQ(text_of(*b.store.find(*kept)), "the new one");

        // Once the name has the file again, the stand-in goes.
        ASSERT_EQ(outcome(b.backend.push(b.serial, local, "/Docs/small.txt")), "ok");
        std::vector<std::string> after = c.listed;
        after.erase(after.begin());
        after.push_back("small.txt");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(listed_names(), after);
    }
}

namespace {

// How a phone takes what a replacement asks of it.
struct PhoneKind {
    const char* phone;
    bool refuses_renames;  // a whole copy may then stand in under a hidden name
    bool refuses_deletes;
    void (*set_up)(Backend&);
    std::vector<std::string> after;  // /Docs once a replacement of small.txt went through
};

void refuse_renames(Backend& b) {
    b.rig.phone.set_operation(op::SetObjectPropValue,
                              {true, [](const PhoneRequest&) { return PhoneReply::rc(0x2005); }});
}

const PhoneKind kPhoneKinds[] = {
    {"a phone that takes renames",
     false,
     false,
     [](Backend&) {},
     {"empty.bin", "small.txt", "ten.bin"}},
    {"a phone known to refuse renames",
     true,
     false,
     [](Backend& b) {
         refuse_renames(b);
         std::string first = b.rig.local("first.txt");
         write_file(first, "first");
         ASSERT_EQ(outcome(b.backend.push(b.serial, first, "/Docs/first.txt")), "ok");
     },
     {"empty.bin", "first.txt", "small.txt", "ten.bin"}},
    {"a phone met refusing renames at the first",
     true,
     false,
     refuse_renames,
     {"empty.bin", "small.txt", "ten.bin"}},
    {"a phone that answers renames OK and keeps the name",
     true,
     false,
     [](Backend& b) {
         Fault lie = answer(op::SetObjectPropValue, rc::OK);
         lie.times = -1;
         b.rig.phone.inject(lie);
     },
     {"empty.bin", "small.txt", "ten.bin"}},
    {"a phone that sets the old copy aside and refuses the new copy its name",
     true,
     false,
     [](Backend& b) {
         PhoneOperation rename = *b.rig.phone.operation(op::SetObjectPropValue);
         PhoneStore& store = b.store;
         b.rig.phone.set_operation(op::SetObjectPropValue,
                                   {true, [rename, &store](const PhoneRequest& r) {
                                        const PhoneObject* o = store.find(r.param(0));
                                        std::optional<HiddenCopy> hidden =
                                            o ? hidden_copy(o->name) : std::nullopt;
                                        if (hidden && hidden->kind == HiddenKind::Upload)
                                            return PhoneReply::rc(rc::GeneralError);
                                        return rename.run(r);
                                    }});
     },
     {"empty.bin", "small.txt", "ten.bin"}},
    {"a phone that refuses DeleteObject",
     false,
     true,
     [](Backend& b) {
         b.rig.phone.set_operation(
             op::DeleteObject, {false, [](const PhoneRequest&) { return PhoneReply::rc(0x2005); }});
     },
     {".korvel.old.*.small.txt", "empty.bin", "small.txt", "ten.bin"}},
};

constexpr const char* kOldBytes = "abcdef";
constexpr const char* kNewBytes = "the new one, a good deal longer than the old";

bool holds(const PhoneObject* o, const std::string& bytes) {
    return o && !o->is_dir() && o->size == bytes.size() && text_of(*o) == bytes;
}

// The files of /Docs that stand for small.txt: under its name or a hidden
// one, as the phone holds them.
struct Copies {
    std::vector<const PhoneObject*> named, old, fresh, upload;
};
Copies copies_of_small(Backend& b) {
    Copies out;
    for (uint32_t h : b.store.children(STORAGE_INTERNAL, b.docs)) {
        const PhoneObject* o = b.store.find(h);
        if (o->is_dir()) continue;
        if (o->name == "small.txt") out.named.push_back(o);
        std::optional<HiddenCopy> hidden = hidden_copy(o->name);
        if (!hidden || hidden->of != "small.txt") continue;
        if (hidden->kind == HiddenKind::Old) out.old.push_back(o);
        if (hidden->kind == HiddenKind::New) out.fresh.push_back(o);
        if (hidden->kind == HiddenKind::Upload) out.upload.push_back(o);
    }
    return out;
}
bool any_whole(const std::vector<const PhoneObject*>& objects) {
    return std::any_of(objects.begin(), objects.end(), [](const PhoneObject* o) {
        return holds(o, kOldBytes) || holds(o, kNewBytes);
    });
}

}  // namespace

// A phone that refuses renames, with the earlier copy of a file still set
// aside from a replacement cut in an earlier session and nothing under its
// name: an upload of the file cut in the middle of any of its sends leaves a
// whole copy listed, never a partial file under the name beside the set-aside
// copy, which the next listing would delete.
TEST(MtpBackend, AnUploadBesideASetAsideCopyCutMidSendKeepsAWholeCopyListed) {
    for (int nth_send = 1; nth_send <= 2; ++nth_send) {
        SCOPED_TRACE(strf("cut in the data of send %d", nth_send));
        Backend b;
        refuse_renames(b);
        b.store.find(b.small)->name = hidden_name(HiddenKind::Old, "00000000000000aa", "small.txt");
        std::string local = b.rig.local("small.txt");
        write_file(local, kNewBytes);
        ASSERT_TRUE(b.backend.list_dir(b.serial, "/Docs").ok());
        Fault cut = fault(FaultKind::UnplugMidData, op::SendObject);
        cut.value = 20;
        // Armed at the send's object info, so it strikes the data that follows.
        int sends = 0;
        b.rig.phone.add_command_hook([&](const PhoneRequest& r) {
            if (r.code == op::SendObjectInfo && ++sends == nth_send) b.rig.phone.inject(cut);
        });
        EXPECT_NE(outcome(b.backend.push(b.serial, local, "/Docs/small.txt")), "ok");
        ASSERT_EQ(sends, nth_send);

        b.rig.phone.replug();
        MtpBackend fresh(b.rig.platform());
        ASSERT_TRUE(fresh.list_dir(b.serial, "/Docs").ok());
        auto listed = fresh.list_dir(b.serial, "/Docs");
        ASSERT_TRUE(listed.ok()) << listed.error().alt();
        bool whole_listed = false;
        for (const Entry& e : *listed) {
            auto o = find_named(b.store, b.docs, e.name);
            whole_listed |=
                o && (holds(b.store.find(*o), kOldBytes) || holds(b.store.find(*o), kNewBytes));
        }
        EXPECT_TRUE(whole_listed);
    }
}

// A replacement cut before any of its commands, or in the middle of any
// upload's data, on phones that take renames, refuse them, pretend to take
// them, or refuse deletions. Right after the cut the phone is in a state
// the listing's table knows (replace.hpp): an old copy only beside a whole
// file under the name or none, a new copy partial only beside the whole old
// file, and a whole copy under the name or a hidden one. Once a fresh
// backend has listed the folder twice, the name holds the old or the new
// file whole, or (only where renames fail) a whole copy is listed under a
// hidden name; nothing partial is ever the only copy, and the next upload of
// the file finishes the job.
TEST(MtpBackend, AReplacementCutAtAnyCommandKeepsAWholeCopyListed) {
    for (const PhoneKind& kind : kPhoneKinds) {
        SCOPED_TRACE(kind.phone);
        std::vector<uint16_t> steps;
        {
            Backend b;
            kind.set_up(b);
            std::string local = b.rig.local("small.txt");
            write_file(local, kNewBytes);
            ASSERT_TRUE(b.backend.list_dir(b.serial, "/Docs").ok());
            size_t from = b.rig.commands();
            ASSERT_EQ(outcome(b.backend.push(b.serial, local, "/Docs/small.txt")), "ok");
            steps = b.rig.codes_since(from);
            std::vector<std::string> names = names_in(b.store, b.docs);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(without_tokens(names), kind.after);
            EXPECT_TRUE(holds(b.store.find(*find_named(b.store, b.docs, "small.txt")), kNewBytes));
        }
        for (size_t k = 0; k < steps.size(); ++k) {
            for (bool mid_data : {false, true}) {
                if (mid_data && steps[k] != op::SendObject) continue;
                SCOPED_TRACE(strf("cut %s command %zu (0x%04x)",
                                  mid_data ? "in the data of" : "before", k, steps[k]));
                Backend b;
                kind.set_up(b);
                std::string local = b.rig.local("small.txt");
                write_file(local, kNewBytes);
                ASSERT_TRUE(b.backend.list_dir(b.serial, "/Docs").ok());
                Fault cut = fault(mid_data ? FaultKind::UnplugMidData : FaultKind::Unplug,
                                  mid_data ? op::SendObject : 0);
                cut.value = 20;
                size_t seen = 0;
                b.rig.phone.add_command_hook([&](const PhoneRequest&) {
                    if (++seen == k) b.rig.phone.inject(cut);
                });
                if (k == 0) b.rig.phone.inject(cut);
                (void)b.backend.push(b.serial, local, "/Docs/small.txt");

                Copies now = copies_of_small(b);
                bool named_whole = any_whole(now.named);
                bool named_old =
                    std::any_of(now.named.begin(), now.named.end(),
                                [](const PhoneObject* o) { return holds(o, kOldBytes); });
                if (!now.old.empty()) {
                    EXPECT_TRUE(now.named.empty() || named_whole);
                }
                for (const PhoneObject* o : now.fresh) {
                    if (!holds(o, kNewBytes)) {
                        EXPECT_TRUE(named_old) << o->name << " partial";
                    }
                }
                EXPECT_TRUE(named_whole || any_whole(now.old) || any_whole(now.fresh));

                b.rig.phone.replug();
                MtpBackend fresh(b.rig.platform());
                ASSERT_TRUE(fresh.list_dir(b.serial, "/Docs").ok());
                auto listed = fresh.list_dir(b.serial, "/Docs");
                ASSERT_TRUE(listed.ok()) << listed.error().alt();
                Copies after = copies_of_small(b);
                if (!kind.refuses_deletes) {
                    EXPECT_TRUE(after.upload.empty());
                }
                if (after.named.size() != 1 || !any_whole(after.named)) {
                    EXPECT_TRUE(kind.refuses_renames);
                    bool hidden_whole_listed = false;
                    for (const Entry& e : *listed) {
                        auto o = find_named(b.store, b.docs, e.name);
                        hidden_whole_listed |= hidden_copy(e.name).has_value() && o &&
                                               (holds(b.store.find(*o), kOldBytes) ||
                                                holds(b.store.find(*o), kNewBytes));
                    }
                    EXPECT_TRUE(hidden_whole_listed);
                }

                ASSERT_EQ(outcome(fresh.push(b.serial, local, "/Docs/small.txt")), "ok");
                EXPECT_TRUE(
                    holds(b.store.find(*find_named(b.store, b.docs, "small.txt")), kNewBytes));
                std::vector<std::string> names = names_in(b.store, b.docs);
                std::sort(names.begin(), names.end());
                if (!kind.refuses_deletes) {
                    EXPECT_EQ(without_tokens(names), kind.after);
                }
            }
        }
    }
}
