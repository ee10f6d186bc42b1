// The camera-daemon bridge: opening a phone through a daemon that already
// holds it, the transactions it carries, and the USB path whenever no bridge
// can serve the phone.
#include "mtp/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mtp/backend.hpp"
#include "mtp/codes.hpp"
#include "mtp/usb_link.hpp"
#include "testing/phone/sim_bridge.hpp"
#include "tests/mtp/transfer_rig.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;
using namespace std::chrono_literals;

namespace {

// One mebibyte, 1 << 20 = 1,048,576 bytes; ten.bin is 10 * MiB = 10,485,760 bytes and the upload 3
// * MiB + 5 = 3,145,733 bytes.
constexpr uint64_t MiB = 1 << 20;

// A phone with /Docs/{ten.bin (10 MiB of pattern), small.txt} and a daemon
// that can reach it; the bridge is installed unless told otherwise. The
// bridge is reset before the daemon goes, and the daemon before the bus.
struct BridgeRig : TransferRig {
    // Clears any bridge state a previous test left before installing this rig's daemon, so each
    // test starts with no bridge and no unavailable set; the install result is checked without
    // stopping the test.
    explicit BridgeRig(bool installed = true) {
        icc::reset_for_tests();
        if (installed) {
            EXPECT_TRUE(icc::install(daemon.table()));
        }
    }
    // The body runs before any member or base is destroyed, so the bridge is reset while daemon
    // still exists; daemon, being a member, then goes before the TransferRig base that owns the
    // bus it was built on.
    ~BridgeRig() { icc::reset_for_tests(); }

    // Members are initialized in declaration order after the base, so the phone exists for these
    // store calls and daemon is built last on the populated bus; docs, ten and small keep the
    // handles the store returns.
    std::string serial = phone.config().serial;
    uint32_t docs = phone.store().add_folder(ROOT_PARENT, "Docs");
    uint32_t ten = phone.store().add_pattern_file(docs, "ten.bin", 10 * MiB);
    uint32_t small = phone.store().add_file(docs, "small.txt", bytes_of("abcdef"));
    SimBridge daemon{bus};

    // Counts every claim of interface 0 in the phone's lifecycle log, whether the daemon or the
    // USB path made it, so a single bridge session leaves exactly one.
    size_t claims() {
        std::vector<std::string> steps = phone.device().lifecycle();
        return static_cast<size_t>(std::count(steps.begin(), steps.end(), "claim 0"));
    }
    // Reads the operation code from bytes 6 and 7 of the recorded command, low byte first: bytes
    // 0x07 and 0x10 give 0x1007.
    uint16_t op_of(const SimBridge::ExchangeCall& call) const {
        return static_cast<uint16_t>(call.command[6] | (call.command[7] << 8));
    }
};

// A sink that accepts and drops every chunk, for exchanges where only the response matters.
ByteSink discard() {
    return [](std::span<const uint8_t>) { return Status(); };
}

}  // namespace

TEST(IccBridge, WithoutABridgeThePhoneIsClaimedOverUsb) {
    BridgeRig rig(/*installed=*/false);
    // With nothing installed there is no bridge, and opening a bridge link yields null, so connect
    // has to claim the phone itself.
    EXPECT_EQ(icc::BRIDGE(), nullptr);
    EXPECT_EQ(icc::IccLink::open(rig.serial, rig.events), nullptr);
    {
        auto dev = rig.connect();
        ASSERT_TRUE(dev.ok()) << dev.error().alt();
        // The link's type tells which path carried the session; a UsbTransport means our own USB
        // claim was used.
        EXPECT_TRUE(dynamic_cast<const UsbTransport*>(&dev->session().link()));
        EXPECT_EQ(rig.claims(), 1u);
    }
    // Listing devices prunes the unavailable set when one exists; without a bridge it must neither
    // create that set nor ask the daemon anything.
    MtpBackend backend{rig.platform()};
    ASSERT_TRUE(backend.list_devices().ok());
    EXPECT_EQ(icc::unavailable(), std::nullopt) << "the set is never even made";
    EXPECT_TRUE(rig.daemon.opens().empty());
}

TEST(IccBridge, AnOpenedBridgeCarriesTheSessionWithoutClaimingThePhone) {
    BridgeRig rig;
    // Setting the debug variable makes connect write the sharing line checked below; stderr is
    // captured only around connect.
    rig.env.set("KORVEL_MTP_DEBUG", "");
    {
        testing::internal::CaptureStderr();
        auto dev = rig.connect();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(dev.ok()) << dev.error().alt();
        // A BridgeTransport link means the daemon carries the session and no USB claim of our own
        // is made.
        EXPECT_TRUE(dynamic_cast<const BridgeTransport*>(&dev->session().link()));
        EXPECT_NE(log.find("[mtp] " + rig.serial + ": sharing the phone through ptpcamerad\n"),
                  std::string::npos)
            << log;

        EXPECT_FALSE(dev->has_release_watch()) << "no release watch: the daemon keeps the phone";
        // The session still learns its storage and starts with partial-object support unknown, as
        // the USB connect tests also expect.
        EXPECT_EQ(dev->session().storage(), STORAGE_INTERNAL);
        EXPECT_EQ(dev->session().partial(), PartialSupport::Unknown);
        EXPECT_TRUE(rig.events->live.load());
        EXPECT_EQ(rig.events->changes.load(), 1u) << "a new session counts as a change";

        EXPECT_TRUE(rig.daemon.holds(rig.serial));
        EXPECT_EQ(rig.claims(), 1u) << "the daemon's claim is the only one";
        std::vector<std::string> steps = rig.phone.device().lifecycle();
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "open endpoint 0x82"), 0)
            << "no event listener";
        ASSERT_EQ(rig.daemon.opens().size(), 1u);
        EXPECT_EQ(rig.daemon.opens()[0].name, rig.serial);
        // The daemon is asked once, by the phone's serial, with a 6000 ms time-out for the open.
        EXPECT_EQ(rig.daemon.opens()[0].timeout_ms, 6000u);
        EXPECT_EQ(rig.phone.codes(), (std::vector<uint16_t>{op::OpenSession, op::GetStorageIDs}))
            << "the daemon's own session, then our storage query";
    }
    EXPECT_FALSE(rig.events->live.load()) << "the change source ends with the link";
    // A bridge session creates the unavailable set but leaves it empty, unlike the nullopt of the
    // uninstalled case.
    EXPECT_EQ(icc::unavailable(), std::set<std::string>());
    // violations collects any misuse the simulated daemon noticed during the whole test.
    EXPECT_TRUE(rig.daemon.violations().empty());
}

TEST(IccBridge, ListingDownloadAndUploadGoThroughTheBridgeByteForByte) {
    BridgeRig rig;
    // Reversing the pattern makes the upload's bytes differ from any pattern file on the phone,
    // and the extra 5 bytes give it an odd length.
    std::string upload = pattern_text(3 * MiB + 5);
    std::reverse(upload.begin(), upload.end());
    ASSERT_TRUE(write_file(rig.local("up.bin"), upload));
    MtpBackend backend{rig.platform()};

    auto entries = backend.list_dir(rig.serial, "/sdcard/Docs");
    ASSERT_TRUE(entries.ok()) << entries.error().alt();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "ten.bin");
    EXPECT_EQ((*entries)[0].size, 10 * MiB);
    // Opening the shared session for this listing counted as the first change.
    EXPECT_EQ(backend.change_count(rig.serial), 1u);

    // The pull goes through the bridge, and every byte must match the 10 MiB pattern.
    ASSERT_EQ(outcome(backend.pull(rig.serial, "/sdcard/Docs/ten.bin", rig.local("ten.bin"))),
              "ok");
    EXPECT_EQ(read_file(rig.local("ten.bin")), pattern_text(10 * MiB));

    ASSERT_EQ(outcome(backend.push(rig.serial, rig.local("up.bin"), "/sdcard/Docs/up.bin")), "ok");
    // The pushed file must appear under Docs holding exactly the local bytes.
    std::optional<uint32_t> sent = find_named(rig.phone.store(), rig.docs, "up.bin");
    ASSERT_TRUE(sent);
    EXPECT_EQ(text_of(*rig.phone.store().find(*sent)), upload);
    EXPECT_EQ(backend.change_count(rig.serial), 2u) << "an upload counts as a change";

    EXPECT_EQ(rig.claims(), 1u) << "only the daemon ever claimed the phone";
    EXPECT_EQ(rig.daemon.opens().size(), 1u) << "one session for everything";

    // Transactions with a data phase wait 30 minutes; the others their own
    // time-out, never less than 30 s.
    bool saw_partial = false, saw_file = false;
    // Each exchange recorded during the listing, pull and push is checked for status 0 and its
    // time-out; 1,800,000 ms is the 30 minutes and 30,000 ms the floor.
    for (const SimBridge::ExchangeCall& call : rig.daemon.exchanges()) {
        uint16_t op = rig.op_of(call);
        SCOPED_TRACE(strf("op 0x%04x", op));
        EXPECT_EQ(call.status, 0);
        if (op == op::GetPartialObject64 || op == op::SendObjectInfo || op == op::SendObject ||
            op == op::SetObjectPropValue) {
            EXPECT_EQ(call.timeout_ms, 1800000u);
        } else if (op == op::GetObjectPropList) {
            EXPECT_EQ(call.timeout_ms, 60000u);
        } else {
            EXPECT_EQ(call.timeout_ms, 30000u);
        }
        saw_partial = saw_partial || op == op::GetPartialObject64;
        // SendObjectInfo carries its data inline, so it must have a data phase with bytes in it.
        if (op == op::SendObjectInfo) {
            EXPECT_TRUE(call.has_data && call.data_length > 0);
        }
        // SendObject hands the daemon the local file's path instead of bytes, so no inline data
        // goes with it.
        if (op == op::SendObject) {
            saw_file = true;
            EXPECT_EQ(call.data_path, rig.local("up.bin"));
            EXPECT_FALSE(call.has_data);
        }
    }
    // Both flags keep the loop from passing vacuously: the pull must have used GetPartialObject64
    // and the push SendObject.
    EXPECT_TRUE(saw_partial && saw_file);
    EXPECT_TRUE(rig.daemon.violations().empty());
}

TEST(IccBridge, AFailedOperationEndsTheSharedSessionAndTheNextOneOpensItAgain) {
    BridgeRig rig;
    MtpBackend backend{rig.platform()};
    ASSERT_TRUE(backend.list_dir(rig.serial, "/sdcard/Docs").ok());
    EXPECT_EQ(backend.change_count(rig.serial), 1u);

    // The failed listing ends the shared session, so no change count is available until a new
    // session opens.
    EXPECT_FALSE(backend.list_dir(rig.serial, "/sdcard/Nope").ok());
    EXPECT_EQ(backend.change_count(rig.serial), std::nullopt) << "no live change source";

    // The next listing opens a second daemon session; the change count goes on from 1 to 2, and
    // the daemon's single claim of the phone still stands.
    ASSERT_TRUE(backend.list_dir(rig.serial, "/sdcard/Docs").ok());
    EXPECT_EQ(backend.change_count(rig.serial), 2u);
    EXPECT_EQ(rig.daemon.opens().size(), 2u);
    EXPECT_EQ(rig.claims(), 1u);
}

TEST(IccBridge, APhoneTheBridgeCannotOpenIsClaimedAndOfferedAgainOnlyAfterAnUnplug) {
    BridgeRig rig;
    // The daemon refuses every open, so the first listing falls back to USB and the serial is
    // recorded as unavailable.
    rig.daemon.set_refuse_open(true);
    std::unique_ptr<SimPhone> replugged;  // outlives the backend, which may hold it
    MtpBackend backend{rig.platform()};

    ASSERT_TRUE(backend.list_dir(rig.serial, "/sdcard/Docs").ok());
    EXPECT_EQ(rig.claims(), 1u) << "the USB path claimed the phone";
    EXPECT_FALSE(rig.daemon.holds(rig.serial));
    EXPECT_EQ(icc::unavailable(), std::set<std::string>{rig.serial});

    // A new session while the phone stays plugged in does not ask the bridge.
    EXPECT_FALSE(backend.list_dir(rig.serial, "/sdcard/Nope").ok());
    // Once the failed listing has ended the session, the next one claims over USB again (claims 2)
    // while opens stays at 1, and listing devices keeps the serial because the phone is still
    // attached.
    ASSERT_TRUE(backend.list_dir(rig.serial, "/sdcard/Docs").ok());
    EXPECT_EQ(rig.claims(), 2u);
    ASSERT_TRUE(backend.list_devices().ok());
    EXPECT_EQ(icc::unavailable(), std::set<std::string>{rig.serial});
    EXPECT_EQ(rig.daemon.opens().size(), 1u);

    // Unplugging takes the phone off the bus; listing devices then finds nothing and prunes the
    // serial from the set.
    rig.phone.device().unplug();
    auto listed = backend.list_devices();
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(icc::unavailable(), std::set<std::string>()) << "the unplugged phone is forgotten";

    EXPECT_FALSE(backend.list_dir(rig.serial, "/sdcard/Docs").ok()) << "the old session is gone";
    // A new SimPhone with the same config has the same serial but a store holding only Back; with
    // opens allowed again, the listing asks the bridge a second time and shows the new store.
    replugged = std::make_unique<SimPhone>(rig.bus, rig.phone.config());
    replugged->store().add_folder(ROOT_PARENT, "Back");
    rig.daemon.set_refuse_open(false);
    auto entries = backend.list_dir(rig.serial, "/sdcard");
    ASSERT_TRUE(entries.ok()) << entries.error().alt();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "Back");
    EXPECT_EQ(rig.daemon.opens().size(), 2u);
    EXPECT_TRUE(rig.daemon.holds(rig.serial)) << "the phone is shared this time";
}

TEST(IccBridge, ForgettingUnpluggedPhonesKeepsOnlyThoseStillAttached) {
    BridgeRig rig;
    rig.daemon.set_refuse_open(true);
    // Pruning before any open leaves the set unmade.
    icc::forget_unplugged({"A"});
    EXPECT_EQ(icc::unavailable(), std::nullopt) << "pruning makes no set";

    // Each refused open adds its serial to the unavailable set, giving {A, B, C}.
    for (const char* serial : {"A", "B", "C"})
        EXPECT_EQ(icc::IccLink::open(serial, std::make_shared<DeviceEvents>()), nullptr);
    // This 3-byte serial has a NUL in the middle; it is rejected before the daemon is asked, so
    // opens stays at 3.
    EXPECT_EQ(icc::IccLink::open(std::string("D\0E", 3), std::make_shared<DeviceEvents>()),
              nullptr);
    EXPECT_EQ(rig.daemon.opens().size(), 3u) << "a serial with a NUL byte never reaches the bridge";

    struct Case {
        const char* behaviour;
        std::vector<std::string> attached;
        std::set<std::string> left;
    } cases[] = {
        {"every phone still attached", {"C", "B", "A", "Z"}, {"A", "B", "C"}},
        {"one phone gone", {"A", "C"}, {"A", "C"}},
        {"no phone attached", {}, {}},
    };
    // The cases share one set and run in order: the first keeps A, B and C, all attached, and
    // ignores Z, which was never unavailable; the second drops B; the third leaves an empty set,
    // not nullopt.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        icc::forget_unplugged(c.attached);
        EXPECT_EQ(icc::unavailable(), c.left);
    }
}

// bridge_timeout raises any time-out below 30,000 ms to 30,000 and caps the rest at the 32-bit
// maximum: 2000 hours is 7,200,000,000 ms, above 4,294,967,295, so it passes 0xFFFFFFFF.
TEST(IccBridgeExchange, TheTimeOutIsAtLeastThirtySecondsAndFitsIn32Bits) {
    struct Case {
        std::chrono::milliseconds given;
        uint32_t passed;
    } cases[] = {
        {5s, 30000},
        {29999ms, 30000},
        {60s, 60000},
        {1800s, 1800000},
        {std::chrono::hours(2000), 0xFFFFFFFF},
    };
    BridgeRig rig;
    // One link serves every case, and the time-out the daemon records for each exchange must equal
    // what bridge_timeout computed.
    auto link = icc::IccLink::open(rig.serial, rig.events);
    ASSERT_NE(link, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.count());
        EXPECT_EQ(icc::bridge_timeout(c.given), c.passed);
        auto r = link->exchange(op::GetStorageIDs, {}, nullptr, discard(), c.given);
        ASSERT_TRUE(r.ok()) << r.error().alt();
        EXPECT_EQ(rig.daemon.exchanges().back().timeout_ms, c.passed);
    }
}

TEST(IccBridgeExchange, ResponsesAndFailures) {
    constexpr uint16_t OP = 0x9901;  // an operation of the phone's vendor
    using Setup = std::function<void(SimPhone&)>;
    // replies makes OP an operation without a data phase whose handler always returns the given
    // reply; sends instead injects a fault of the given kind on OP that carries raw bytes.
    auto replies = [&](PhoneReply reply) -> Setup {
        return [=](SimPhone& p) {
            p.set_operation(OP, {false, [=](const PhoneRequest&) { return reply; }});
        };
    };
    auto sends = [&](FaultKind kind, std::vector<uint8_t> bytes) -> Setup {
        return [=](SimPhone& p) {
            Fault f = fault(kind, OP);
            f.bytes = bytes;
            p.inject(f);
        };
    };
    // twenty holds the parameters 1 to 20, and first13 the values 1 to 13, the part expected back
    // when only the first 64 bytes are read.
    std::vector<uint32_t> twenty(20);
    for (uint32_t i = 0; i < 20; ++i) twenty[i] = i + 1;
    const std::vector<uint32_t> first13(twenty.begin(), twenty.begin() + 13);
    // A response container cut after two bytes of its first parameter.
    const std::vector<uint8_t> ragged = {14, 0, 0, 0, 3, 0, 0x01, 0x20, 1, 0, 0, 0, 7, 0};
    const std::string failed =
        "op 0x9901 through ptpcamerad failed (phone unplugged or not responding)";
    // A sink that always fails, as a write onto a full disk would.
    const ByteSink full_disk = [](std::span<const uint8_t>) {
        return Status(Error("No space left on device"));
    };

    struct Case {
        const char* behaviour;
        Setup phone;
        ByteSink sink;
        std::string outcome;
        uint16_t code;
        std::vector<uint32_t> params;
    } cases[] = {
        {"code and parameters of the response",
         replies(PhoneReply{0x2001, {7, 8, 9}, {}}),
         discard(),
         "ok",
         0x2001,
         {7, 8, 9}},
        {"a response longer than 64 bytes is read from its first 64",
         replies(PhoneReply{0x2001, twenty, {}}), discard(), "ok", 0x2001, first13},
        {"a trailing part of a parameter is dropped",
         sends(FaultKind::RawReply, ragged),
         discard(),
         "ok",
         0x2001,
         {}},
        {"a short response",
         sends(FaultKind::RawReply, {6, 0, 0, 0, 3, 0, 1}),
         discard(),
         "short MTP response from ptpcamerad",
         0,
         {}},
        {"the phone never answers", sends(FaultKind::WithholdReply, {}), discard(), failed, 0, {}},
        {"the phone goes away", sends(FaultKind::Unplug, {}), discard(), failed, 0, {}},
        {"a sink that fails is told, not the bridge's status",
         replies(PhoneReply::with_data(std::vector<uint8_t>(3000, 1))),
         full_disk,
         "No space left on device",
         0,
         {}},
    };
    // Each case gets a fresh rig and link, so an injected fault cannot reach the next case; the
    // phone is set up after the link opens, and every exchange sends parameter 1 with 5 s, which
    // bridge_timeout raises to 30 s.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        BridgeRig rig;
        auto link = icc::IccLink::open(rig.serial, rig.events);
        ASSERT_NE(link, nullptr);
        c.phone(rig.phone);
        auto r = link->exchange(OP, {1}, nullptr, c.sink, 5s);
        EXPECT_EQ(r.ok() ? "ok" : r.error().alt(), c.outcome);
        // Failures are compared by their text alone; code and params exist only on success.
        if (!r.ok()) continue;
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->params, c.params);
    }
}

TEST(IccBridgeExchange, IncomingDataReachesTheSinkInOrder) {
    BridgeRig rig;
    auto link = icc::IccLink::open(rig.serial, rig.events);
    ASSERT_NE(link, nullptr);
    std::string got;
    // The sink appends each chunk as it arrives, so the result equals the pattern only if every
    // chunk arrives whole and in order.
    auto r = link->exchange(
        op::GetObject, {rig.ten}, nullptr,
        [&](std::span<const uint8_t> bytes) {
            got.append(bytes.begin(), bytes.end());
            return Status();
        },
        icc::bridge_timing::DATA_PHASE);
    ASSERT_TRUE(r.ok()) << r.error().alt();
    EXPECT_EQ(r->code, rc::OK);
    // EXPECT_TRUE on the comparison keeps a failure from printing two 10 MiB strings.
    EXPECT_TRUE(got == pattern_text(10 * MiB));
}

TEST(IccBridgeExchange, OutgoingData) {
    constexpr uint16_t OP = 0x9902;
    static const uint8_t three[] = {1, 2, 3};
    TempFolder folder;
    const std::string photo = folder / "photo.jpg";
    // photo.jpg holds the 9 bytes of photodata, which match the size in its File payload and the
    // data the phone must receive.
    ASSERT_TRUE(write_file(photo, "photodata"));
    struct Case {
        const char* behaviour;
        std::optional<Payload> payload;
        std::string outcome;
        bool has_data;
        size_t data_length;
        std::optional<std::string> path;
    } cases[] = {
        {"no payload: no data phase", std::nullopt, "ok", false, 0, std::nullopt},
        {"bytes", Payload{Payload::Bytes{three}}, "ok", true, 3, std::nullopt},
        {"no bytes is still a data phase", Payload{Payload::Bytes{}}, "ok", true, 0, std::nullopt},
        {"a file by its path", Payload{Payload::File{photo, 9}}, "ok", false, 0, photo},
        {"a path with a NUL byte", Payload{Payload::File{std::string_view("/tmp/a\0b", 8), 1}},
         "bad path", false, 0, std::nullopt},
        {"a path that is not UTF-8", Payload{Payload::File{"/tmp/\xff.jpg", 1}}, "bad path", false,
         0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        BridgeRig rig;
        // The operation expects a data phase exactly when the case sends bytes or a file.
        rig.phone.set_operation(OP, {c.has_data || c.path.has_value(),
                                     [](const PhoneRequest&) { return PhoneReply::rc(0x2001); }});
        auto link = icc::IccLink::open(rig.serial, rig.events);
        ASSERT_NE(link, nullptr);
        size_t before = rig.daemon.exchanges().size();
        // A missing payload is passed as a null pointer.
        auto r = link->exchange(OP, {}, c.payload ? &*c.payload : nullptr, discard(), 5s);
        EXPECT_EQ(r.ok() ? "ok" : r.error().alt(), c.outcome);
        std::vector<SimBridge::ExchangeCall> calls = rig.daemon.exchanges();
        // A bad path is rejected before the bridge is reached, so the daemon's exchange count is
        // unchanged.
        if (!r.ok()) {
            EXPECT_EQ(calls.size(), before) << "the bridge is not asked";
            continue;
        }
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().has_data, c.has_data);
        EXPECT_EQ(calls.back().data_length, c.data_length);
        EXPECT_EQ(calls.back().data_path, c.path);
        // A file payload reaches the phone as its 9 bytes even though the bridge call carried only
        // the path and no inline data.
        std::vector<PhoneRequest> phases = rig.phone.data_phases();
        if (c.has_data || c.path) {
            ASSERT_EQ(phases.size(), 1u);
            EXPECT_EQ(phases[0].data.size(), c.path ? 9u : c.data_length);
        } else {
            EXPECT_TRUE(phases.empty());
        }
    }
}

TEST(IccBridgeExchange, WithoutABridgeAnExchangeFails) {
    BridgeRig rig;
    auto link = icc::IccLink::open(rig.serial, rig.events);
    ASSERT_NE(link, nullptr);
    // Resetting after the link is open removes the bridge beneath it; the link remains, but its
    // exchange fails without reaching the daemon.
    icc::reset_for_tests();
    auto r = link->exchange(op::GetStorageIDs, {}, nullptr, discard(), 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alt(), "no ptpcamerad bridge");
    EXPECT_TRUE(rig.daemon.exchanges().empty());
}
