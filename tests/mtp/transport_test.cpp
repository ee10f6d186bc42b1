// The PTP transport against the simulated phone: container bytes, data
// phases in and out, queued downloads, the session ladder, late replies and
// the link's tear-down.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "mtp/codes.hpp"
#include "mtp/transfers.hpp"
#include "mtp/usb_link.hpp"
#include "mtp/wire.hpp"
#include "mtp/write_behind.hpp"
#include "testing/lib/fake_clock.hpp"
#include "testing/lib/gate.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/phone/ptp_wire.hpp"
#include "testing/phone/sim_link.hpp"
#include "testing/phone/sim_phone.hpp"

namespace korvel_core::mtp {
namespace {

using korvel_testing::EndpointStats;
using korvel_testing::Fault;
using korvel_testing::FaultKind;
using korvel_testing::PhoneConfig;
using korvel_testing::PhoneOperation;
using korvel_testing::PhoneReply;
using korvel_testing::PhoneRequest;
using korvel_testing::ROOT_PARENT;
using korvel_testing::SimBus;
using korvel_testing::SimPhone;
using korvel_testing::ptp::u32_array;
using link_timing::MAX_METADATA_BYTES;
using link_timing::READ_BUFFER;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::IsEmpty;

// Runs the MTP link's USB transport against a simulated phone on a bus driven by a fake clock.
// Each test builds a Rig and may inject Faults that change how the phone answers an operation. It
// then drives the link through transact, stream_in, data_out, open_session, drain_in or its
// destructor, and checks the results, the error texts and the per-endpoint statistics the
// simulated device records. Tuning values are set on the Rig's MapEnvironment before the session
// opens. Many cases end with expect_in_step, which fails if bytes left over from an earlier
// exchange are taken as the reply to a new one.
constexpr const char* UNRESPONSIVE = "MTP is unresponsive — unplug/replug the phone, or use ADB";
// Every Rig registers this code on the phone. Its handler answers with the number of data bytes it
// received and 7 as parameters, so the upload tests can check that the phone got every byte.
constexpr uint16_t OP_ECHO_UPLOAD = 0x9990;  // a test operation that takes a data phase

// Fills a buffer with a position-dependent pattern that does not simply repeat every 256 bytes.
// The i / 251 term shifts it, so byte 256 is 7*256+1 = 1793, stored as 1, where byte 0 is 0.
// Misplaced or repeated blocks therefore show up in comparisons.
std::vector<uint8_t> numbered(size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return out;
}

// A phone on a simulated bus and a link to it, without a session.
struct Rig {
    // Registers OP_ECHO_UPLOAD before the link is opened. The optional PhoneConfig sets things
    // such as the bulk packet size and the endpoint addresses the stats helpers use.
    explicit Rig(PhoneConfig config = {}) : phone(bus, std::move(config)) {
        phone.set_operation(
            OP_ECHO_UPLOAD,
            PhoneOperation{true, [](const PhoneRequest& r) {
                               PhoneReply reply;
                               reply.params = {static_cast<uint32_t>(r.data_size), 7};
                               return reply;
                           }});
        // open_sim_link returns a Result and value() is taken directly, so the Rig assumes the
        // link opens. No session exists yet: tests call open() or open_session themselves.
        link = std::move(korvel_testing::open_sim_link(bus, phone, env).value());
    }

    // ASSERT_TRUE inside a helper returns only from the helper, so a failed open does not by
    // itself stop the calling test.
    void open() { ASSERT_TRUE(link->open_session().ok()); }
    // Stats are kept per endpoint address. Tests take a snapshot before an action and compare
    // counts after it, because opening the session has already recorded transfers.
    EndpointStats in_stats() const { return phone.device().stats(phone.config().bulk_in); }
    EndpointStats out_stats() const { return phone.device().stats(phone.config().bulk_out); }
    // Every file goes under the root as f.bin. The returned handle is what GetObject takes.
    uint32_t add_file(std::vector<uint8_t> bytes) {
        return phone.store().add_file(ROOT_PARENT, "f.bin", std::move(bytes));
    }
    // The link is still in step with the phone: a fresh transaction gets its own reply.
    void expect_in_step() {
        // GetStorageIDs has predictable data: the reply must equal the phone's storage list packed
        // as a u32 array. Any stale bytes taken as this reply would break the comparison.
        Result<Transaction> t = link->transact(op::GetStorageIDs, {}, true);
        ASSERT_TRUE(t.ok()) << t.error().alt();
        EXPECT_EQ(t->code, rc::OK);
        EXPECT_EQ(t->data, u32_array(phone.store().storages()));
    }

    // Members are built in declaration order, so the clock exists before the bus takes its
    // address, and the bus before the phone built on it. The link comes last, so it is destroyed
    // first, while the phone still exists.
    korvel_testing::FakeClock clock;
    SimBus bus{&clock};
    MapEnvironment env;
    // mutable so the const stats helpers can call into the phone's device.
    mutable SimPhone phone;
    // Owned by the Rig. Resetting it in the tear-down tests runs the link's destructor while the
    // phone is still alive.
    std::unique_ptr<UsbLink> link;
};

// One value fills both the 16-bit code and the 64-bit value. For Respond it serves as a response
// code (0x2009 stays 0x2009). For DataLength or TruncateData it serves as a length or byte count:
// 0xFFFFFFFF keeps its full value in value, while code holds only its low 16 bits.
Fault fault(FaultKind kind, uint16_t op = 0, uint64_t value = 0) {
    Fault f;
    f.kind = kind;
    f.op = op;
    f.code = static_cast<uint16_t>(value);
    f.value = value;
    return f;
}

// The phone answers the operation with exactly these bytes, letting tests send malformed
// containers.
Fault raw_reply(uint16_t op, std::vector<uint8_t> bytes) {
    Fault f = fault(FaultKind::RawReply, op);
    f.bytes = std::move(bytes);
    return f;
}

// Checks the command container layout: a u32 total length, a u16 type of 1, the u16 operation
// code, the u32 transaction id, then each parameter as a u32, all little-endian. OpenSession with
// one parameter is 12 + 4 = 16 bytes.
TEST(CommandContainer, Bytes) {
    struct Case {
        const char* name;
        uint16_t code;
        uint32_t tid;
        std::vector<uint32_t> params;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"OpenSession with session id 1",
         0x1002,
         1,
         {1},
         {0x10, 0, 0, 0, 0x01, 0, 0x02, 0x10, 0x01, 0, 0, 0, 0x01, 0, 0, 0}},
        {"no parameters is 12 bytes", 0x1003, 7, {}, {12, 0, 0, 0, 1, 0, 0x03, 0x10, 7, 0, 0, 0}},
        {"parameters in order, little-endian",
         0x1007,
         0xA1B2C3D4,
         {0x00010001, 0, 0xFFFFFFFF},
         {24,   0,    0,    0,    1, 0, 0x07, 0x10, 0xD4, 0xC3, 0xB2, 0xA1,
          0x01, 0x00, 0x01, 0x00, 0, 0, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(command_container(c.code, c.tid, c.params), c.expected);
    }
}

// tuning reads KORVEL_MTP_ followed by the given name. It accepts only an optional single plus
// sign and then decimal digits that fit in 64 bits. Every other form, including surrounding
// blanks, a unit or a value one past the largest word, gives the fallback. A literal 0 is returned
// as 0, not as the fallback.
TEST(Tuning, ReadsDigitsAndFallsBackOnAnythingElse) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        size_t expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, 1024},
        {"plain digits", "64", 64},
        {"one leading plus", "+8", 8},
        {"zero is zero", "0", 0},
        {"leading zeros", "007", 7},
        {"empty", "", 1024},
        {"plus alone", "+", 1024},
        {"two plus signs", "++8", 1024},
        {"leading blank", " 8", 1024},
        {"trailing blank", "8 ", 1024},
        {"unit after the digits", "8k", 1024},
        {"minus sign", "-8", 1024},
        {"largest machine word", "18446744073709551615", 18446744073709551615ull},
        {"too large", "18446744073709551616", 1024},
        {"not UTF-8", "\xff", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapEnvironment env;
        if (c.value) env.set("KORVEL_MTP_CHUNK_KB", *c.value);
        EXPECT_EQ(tuning("CHUNK_KB", 1024, env), c.expected);
    }
}

// Only the variable's presence matters, so an empty or 0 value still logs. The message is written
// with an [mtp] prefix and a newline, and its percent sign comes out unchanged.
TEST(DebugLog, WritesOnlyWhenTheVariableExists) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::string expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, ""},
        {"empty value", "", "[mtp] hello 50%\n"},
        {"any value", "0", "[mtp] hello 50%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapEnvironment env;
        if (c.value) env.set("KORVEL_MTP_DEBUG", *c.value);
        // CaptureStderr is a gtest-internal helper; each case captures and reads back only its own
        // output.
        testing::internal::CaptureStderr();
        debug_log("hello 50%", env);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

// Each size aims at a different way a data phase ends once the 12-byte header is added. 1012 bytes
// make 1024, whole packets, so the phone adds a zero-length packet. 65524 make 65536 and 131060
// make 131072, filling reads exactly. Under the unknown length 0xFFFFFFFF, 70000 ends at a short
// read. A length field of 12 or below yields no data, and a Respond fault answers with a code and
// no data phase.
TEST(Transact, ReadsDataPhasesAsTheyEnd) {
    struct Case {
        const char* name;
        size_t size;  // bytes of the object the phone sends
        std::vector<Fault> faults;
        size_t expected;  // bytes of it the transaction gives
        uint16_t code = rc::OK;
    };
    const Case cases[] = {
        {"data phase then response", 100, {}, 100},
        {"ends on a packet boundary with its zero-length packet", 1012, {}, 1012},
        {"fills the read exactly: the zero-length packet is skipped once", 65524, {}, 65524},
        {"spans several reads", 200000, {}, 200000},
        {"zero-length packet before the response is skipped once",
         100,
         {fault(FaultKind::ZlpBeforeResponse)},
         100},
        {"length field 12 gives no data", 100, {fault(FaultKind::DataLength, 0, 12)}, 0},
        {"length field below 12 gives no data", 100, {fault(FaultKind::DataLength, 0, 5)}, 0},
        {"unknown length ends at a short read",
         70000,
         {fault(FaultKind::DataLength, 0, 0xFFFFFFFF)},
         70000},
        {"unknown length ends at a zero-length packet",
         131060,
         {fault(FaultKind::DataLength, 0, 0xFFFFFFFF)},
         131060},
        {"unknown length with a short first read ends at once",
         100,
         {fault(FaultKind::DataLength, 0, 0xFFFFFFFF)},
         100},
        {"answered without a data phase", 100, {fault(FaultKind::Respond, 0, 0x2009)}, 0, 0x2009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open();
        std::vector<uint8_t> content = numbered(c.size);
        uint32_t handle = rig.add_file(content);
        for (const Fault& f : c.faults) {
            Fault scoped = f;
            // The fault's op is pointed at GetObject so it hits only the download, not the
            // GetStorageIDs of expect_in_step.
            scoped.op = op::GetObject;
            rig.phone.inject(scoped);
        }
        Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, true);
        ASSERT_TRUE(t.ok()) << t.error().alt();
        EXPECT_EQ(t->code, c.code);
        // The expected data is the first c.expected bytes of the file, which is all of it except
        // in the no-data cases.
        EXPECT_EQ(t->data, std::vector<uint8_t>(content.begin(), content.begin() + c.expected));
        // Every case must leave the link in step, so a zero-length packet or short read that ends
        // a phase must be consumed exactly once.
        rig.expect_in_step();
    }
}

// Each fault breaks one step of the transaction, and the message names that step. A command that
// is never taken times out with the op in hex; the other failures are prefixed with the
// operation's name.
TEST(Transact, Failures) {
    struct Case {
        const char* name;
        Fault fault;
        uint16_t code;
        bool expect_data;
        std::string message;
    };
    // A 6-byte response container, shorter than the 8 bytes a code-only response needs.
    std::vector<uint8_t> six_bytes = {6, 0, 0, 0, 3, 0};
    // When data is expected, the first container must hold a full 12-byte header, so an 8-byte one
    // fails. When no data is expected, only the response is read.
    const Case cases[] = {
        {"command never completes", fault(FaultKind::WithholdCommand), op::GetStorageIDs, true,
         "timeout sending op 0x1004"},
        {"command stalls", fault(FaultKind::StallOut), op::GetStorageIDs, true,
         "GetStorageIDs: bulk OUT failed: the phone refused the transfer (stall)"},
        {"phone unplugged", fault(FaultKind::Unplug), op::GetStorageIDs, true,
         "GetStorageIDs: bulk OUT failed: the phone was disconnected"},
        {"no reply", fault(FaultKind::WithholdReply), op::GetStorageIDs, true,
         "GetStorageIDs: timeout reading from device"},
        {"no response", fault(FaultKind::WithholdReply), op::CloseSession, false,
         "CloseSession: timeout reading from device"},
        {"reply stalls", fault(FaultKind::StallIn), op::GetStorageIDs, true,
         "GetStorageIDs: bulk IN failed: the phone refused the transfer (stall)"},
        {"first container shorter than a header", raw_reply(0, {8, 0, 0, 0, 3, 0, 1, 0x20}),
         op::GetStorageIDs, true, "short MTP container for op 0x1004"},
        {"response shorter than 8 bytes", raw_reply(0, six_bytes), op::CloseSession, false,
         "short MTP response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open();
        rig.phone.inject(c.fault);
        Result<Transaction> t = rig.link->transact(c.code, {}, c.expect_data);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().alt(), c.message);
    }
}

// The phone sends 488 of the 1000 bytes and then a zero-length packet. The link counts what
// arrived against the length field and fails rather than returning a short object.
TEST(Transact, DataPhaseEndingEarlyIsAnError) {
    Rig rig;
    rig.open();
    uint32_t handle = rig.add_file(numbered(1000));
    rig.phone.inject(fault(FaultKind::TruncateData, op::GetObject, 488));
    rig.phone.inject(fault(FaultKind::ZlpBeforeResponse, op::GetObject));
    Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, true);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().alt(), "MTP data phase ended early (488 of 1000 bytes)");
}

TEST(Transact, ClaimedLengthIsNotTrustedBeyondWhatArrives) {
    Rig rig;
    rig.open();
    uint32_t handle = rig.add_file(numbered(100));
    // A length field of 200 MiB ahead of 100 bytes: the data grows with what
    // arrives, and the phase ends at the first empty read.
    rig.phone.inject(fault(FaultKind::DataLength, op::GetObject, 200 << 20));
    // The zero-length packet after the 100 bytes is the empty read that ends the phase.
    rig.phone.inject(fault(FaultKind::ZlpBeforeResponse, op::GetObject));
    Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, true);
    ASSERT_FALSE(t.ok());
    // 200 << 20 is 209715200. Less the 12-byte header, that leaves 209715188 bytes promised
    // against the 100 that came.
    EXPECT_EQ(t.error().alt(), "MTP data phase ended early (100 of 209715188 bytes)");
}

// Data held in memory is metadata: a phone that claims more than the cap, or
// keeps sending full packets under the unknown length, gets a clear error
// instead of gigabytes of memory.
TEST(Transact, DataPhasesHeldInMemoryAreCapped) {
    // A 1 MiB cap set on the link lets the unknown-length cases reach the limit without sending
    // the 268435456-byte default.
    constexpr size_t kLowCap = 1 << 20;
    struct Case {
        const char* name;
        size_t cap;     // 0: the link's own
        uint64_t size;  // bytes of the object the phone sends
        uint32_t length_field;
        size_t most_reads;  // bulk IN reads the transaction may take
        std::string error;
    } cases[] = {
        {"a length over the cap is refused before reading on", 0, 100, 0xFFFFFFF0, 1,
         "MTP data phase of GetObject is larger than 268435456 bytes"},
        {"a length just over the cap", 0, 100, MAX_METADATA_BYTES + 12 + 1, 1,
         "MTP data phase of GetObject is larger than 268435456 bytes"},
        {"an unknown length that keeps going", kLowCap, 4 * kLowCap, 0xFFFFFFFF,
         kLowCap / READ_BUFFER + 2, "MTP data phase of GetObject is larger than 1048576 bytes"},
        {"an unknown length ending past the cap", kLowCap, kLowCap + 1, 0xFFFFFFFF,
         kLowCap / READ_BUFFER + 2, "MTP data phase of GetObject is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open();
        // A cap of 0 in the table keeps the link's own MAX_METADATA_BYTES.
        if (c.cap != 0) rig.link->set_metadata_cap(c.cap);
        uint32_t handle = rig.phone.store().add_pattern_file(ROOT_PARENT, "big", c.size);
        rig.phone.inject(fault(FaultKind::DataLength, op::GetObject, c.length_field));
        // Reads are counted as blocking plus queued submissions, before and after. A declared
        // length over the cap is refused after its first read: MAX_METADATA_BYTES + 12 + 1 is one
        // payload byte over, because the length includes the 12-byte header. An unknown length may
        // take at most the cap's worth of READ_BUFFER reads plus two.
        size_t reads_before = rig.in_stats().blocking.size() + rig.in_stats().submitted.size();
        Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, true);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().alt(), c.error);
        size_t reads = rig.in_stats().blocking.size() + rig.in_stats().submitted.size();
        EXPECT_LE(reads - reads_before, c.most_reads);
    }
}

// The cap is inclusive: a 200000-byte phase under a 200000 cap is read. This holds under the
// unknown length and, where no fault is injected (length 0), under the phone's true length field.
TEST(Transact, DataPhaseAtTheCapIsRead) {
    for (uint32_t length : {0xFFFFFFFFu, 0u}) {
        Rig rig;
        rig.open();
        rig.link->set_metadata_cap(200000);
        uint32_t handle = rig.add_file(numbered(200000));
        if (length != 0) rig.phone.inject(fault(FaultKind::DataLength, op::GetObject, length));
        Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, true);
        ASSERT_TRUE(t.ok()) << t.error().alt();
        EXPECT_EQ(t->data, numbered(200000));
    }
}

// The first IN read waits for the timeout given to transact_with_timeout only when a data phase is
// expected. With no data expected it waits 5000 ms, although 60000 was given. WithholdReply keeps
// the phone silent so that first wait is recorded.
TEST(Transact, FirstReadWaitsForTheGivenTimeAndTheResponseFiveSeconds) {
    struct Case {
        const char* name;
        bool expect_data;
        milliseconds first_wait;
    };
    const Case cases[] = {
        {"expecting data", true, milliseconds(60000)},
        {"no data expected", false, milliseconds(5000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open();
        rig.phone.inject(fault(FaultKind::WithholdReply));
        // Waits recorded before the transaction are skipped, so waits[before] is this
        // transaction's first IN read.
        size_t before = rig.in_stats().waits.size();
        EXPECT_FALSE(rig.link
                         ->transact_with_timeout(op::GetObjectPropList, {0, 0, 0xDC07, 0, 1},
                                                 c.expect_data, milliseconds(60000))
                         .ok());
        std::vector<milliseconds> waits = rig.in_stats().waits;
        ASSERT_GT(waits.size(), before);
        EXPECT_EQ(waits[before], c.first_wait);
    }
}

// The response claims 12 bytes but carries 23. The 11 bytes after the header give two whole
// parameters, 1 and 2, and the last three bytes 9, 9, 9 are dropped.
TEST(ReadResponseParams, TakesWholeGroupsOfFourAndIgnoresTheLengthField) {
    Rig rig;
    rig.open();
    std::vector<uint8_t> response = {12, 0, 0, 0, 3, 0, 0x01, 0x20, 2, 0, 0, 0,  // says 12 bytes
                                     1,  0, 0, 0, 2, 0, 0,    0,    9, 9, 9};
    rig.phone.inject(raw_reply(op::CloseSession, response));
    // send_command and read_response_params split a transaction so the response is parsed on its
    // own.
    ASSERT_TRUE(rig.link->send_command(op::CloseSession, {}).ok());
    Result<ResponseParams> r = rig.link->read_response_params();
    ASSERT_TRUE(r.ok()) << r.error().alt();
    EXPECT_EQ(r->code, rc::OK);
    EXPECT_THAT(r->params, ElementsAre(1u, 2u));
}

// ---------------------------------------------------------------------------
// Queued downloads.

struct Download {
    // Starts as an error so a Download whose stream never ran cannot pass for a success.
    Result<RawResponse> response = Error("not run");
    std::vector<uint8_t> data;
};

// Sends GetObject and streams the reply into d.data. A failed send is stored as the response, so
// callers check one Result either way.
Download stream(Rig& rig, uint32_t handle) {
    Download d;
    Result<uint32_t> sent = rig.link->send_command(op::GetObject, {handle});
    if (!sent.ok()) {
        d.response = std::move(sent).error();
        return d;
    }
    d.response = rig.link->stream_in([&](std::span<const uint8_t> bytes) -> Status {
        d.data.insert(d.data.end(), bytes.begin(), bytes.end());
        return {};
    });
    return d;
}

// Every case runs with 64 KiB transfers and four kept queued. Each expects a peak of exactly four
// pending, one cancel, a 12-byte response container, interface number 0 and the link in step
// afterwards. 2 * 65536 - 12 bytes plus the header fill two transfers exactly, so the unknown
// length ends at the zero-length packet.
TEST(StreamIn, DownloadsThroughQueuedTransfers) {
    struct Case {
        const char* name;
        uint16_t packet;
        size_t size;
        std::vector<Fault> faults;
        size_t expected;  // bytes the sink gets
        uint16_t code = rc::OK;
    };
    const Case cases[] = {
        {"several chunks, response read after the data", 512, 300000, {}, 300000},
        {"data and response in one completion",
         512,
         1000,
         {fault(FaultKind::DataWithResponse)},
         1000},
        {"data and response in one completion after full chunks",
         512,
         200000,
         {fault(FaultKind::DataWithResponse)},
         200000},
        {"an empty completion before the header is replaced",
         512,
         1000,
         {fault(FaultKind::ZlpBeforeReply)},
         1000},
        {"unknown length ends at a short completion",
         512,
         300000,
         {fault(FaultKind::DataLength, 0, 0xFFFFFFFF)},
         300000},
        {"unknown length ends at a zero-length packet",
         512,
         2 * 65536 - 12,
         {fault(FaultKind::DataLength, 0, 0xFFFFFFFF)},
         2 * 65536 - 12},
        {"length field 12 is no data", 512, 0, {}, 0},
        {"the phone answers at once", 512, 1000, {fault(FaultKind::Respond, 0, 0x2009)}, 0, 0x2009},
        {"64-byte packets", 64, 70000, {}, 70000},
        {"1024-byte packets", 1024, 70000, {}, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneConfig config;
        config.bulk_packet = c.packet;
        Rig rig(config);
        // Set after the Rig is built and before the session opens, on the same environment the
        // link was opened with.
        rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
        rig.env.set("KORVEL_MTP_IN_FLIGHT", "4");
        rig.open();
        std::vector<uint8_t> content = numbered(c.size);
        uint32_t handle = rig.add_file(content);
        // Taken by value, so the table's fault is copied before its op is pointed at GetObject.
        for (Fault f : c.faults) {
            f.op = op::GetObject;
            rig.phone.inject(f);
        }
        Download d = stream(rig, handle);
        ASSERT_TRUE(d.response.ok()) << d.response.error().alt();
        EXPECT_EQ(d.response->code, c.code);
        EXPECT_EQ(d.response->container.size(), 12u);
        EXPECT_EQ(d.data, std::vector<uint8_t>(content.begin(), content.begin() + c.expected));
        EXPECT_EQ(rig.link->interface().info().number, 0);
        EndpointStats in = rig.in_stats();
        EXPECT_EQ(in.peak_pending, 4u);
        // Exactly one cancel per download clears whatever transfers remain queued when it ends.
        EXPECT_EQ(in.cancel_calls, 1u);
        rig.expect_in_step();
    }
}

// 1000 bytes fit one 64 KiB transfer and are written on the calling thread. 300000 bytes span
// several transfers, and some of their writes run on another thread. The sink records whether any
// write ran off the caller's thread.
TEST(StreamIn, ALongDataPhaseIsWrittenBehindTheLinkAShortOneInLine) {
    struct Case {
        const char* name;
        size_t size;
        bool behind;  // some writes run on a thread other than the caller's
    };
    const Case cases[] = {
        {"one transfer", 1000, false},
        {"several transfers", 300000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
        rig.open();
        std::vector<uint8_t> content = numbered(c.size);
        uint32_t handle = rig.add_file(content);
        ASSERT_TRUE(rig.link->send_command(op::GetObject, {handle}).ok());
        std::vector<uint8_t> data;
        bool elsewhere = false;
        const std::thread::id caller = std::this_thread::get_id();
        Result<RawResponse> r = rig.link->stream_in([&](std::span<const uint8_t> bytes) -> Status {
            // elsewhere is read only after stream_in has returned, by which point every write is
            // done.
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            data.insert(data.end(), bytes.begin(), bytes.end());
            return {};
        });
        ASSERT_TRUE(r.ok()) << r.error().alt();
        // Every write is done when the download returns.
        EXPECT_EQ(data, content);
        EXPECT_EQ(elsewhere, c.behind);
        rig.expect_in_step();
    }
}

// A sink that holds every write after the first `free` ones at a gate until
// the test opens it, and keeps what it is given. Its fields belong to the
// writing thread until the writes are finished.
struct GatedSink {
    // free is how many writes pass before the gate starts holding them.
    explicit GatedSink(int free) : free_writes(free) {}
    Status write(std::span<const uint8_t> bytes) {
        // The count rises before the gate check, so with free 1 the second write is the first one
        // held.
        if (++writes > free_writes) gate.pass();
        // A failing write has already passed the gate and returns before appending, so data keeps
        // only the writes that succeeded. A fail_from of 0 never fails.
        if (fail_from && writes >= fail_from) return Error("disk full");
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    void release() { gate.open(); }
    // Waits up to 30 seconds for one write to arrive at the gate, and returns false if none did.
    bool wait_until_held() { return gate.wait_arrivals(1, std::chrono::seconds(30)); }
    korvel_testing::Gate gate;
    int free_writes;
    int writes = 0;
    int fail_from = 0;  // this write and those after it fail
    std::vector<uint8_t> data;
    // The lambda captures this, so a GatedSink must stay where it was built. A copy would still
    // write into the original.
    ByteSink sink = [this](std::span<const uint8_t> bytes) { return write(bytes); };
};

// Two pieces share one WriteBehind carry bound to the gated sink. The first stream_in returns
// while its writes are still held. The second piece is read while those writes wait, and finish
// still sees every byte of both files in order.
TEST(StreamIn, ACarryLetsOnePiecesWritesRunOnIntoTheNext) {
    Rig rig;
    rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
    rig.open();
    std::vector<uint8_t> first = numbered(300000), second = numbered(200000);
    uint32_t a = rig.phone.store().add_file(ROOT_PARENT, "a.bin", first);
    uint32_t b = rig.phone.store().add_file(ROOT_PARENT, "b.bin", second);
    GatedSink gated(1);
    // The result of start is checked before use; begin binds the sink the carry writes into.
    std::unique_ptr<WriteBehind> carry = WriteBehind::start();
    ASSERT_TRUE(carry);
    carry->begin(gated.sink);

    // The first piece returns with its writes held up behind the link, and
    // says how many bytes it handed over.
    ASSERT_TRUE(rig.link->send_command(op::GetObject, {a}).ok());
    Result<RawResponse> r = rig.link->stream_in(gated.sink, carry.get());
    ASSERT_TRUE(r.ok()) << r.error().alt();
    // data_bytes counts payload only, with the 12-byte header excluded, so it equals the file's
    // size.
    EXPECT_EQ(r->data_bytes, first.size());
    ASSERT_TRUE(gated.wait_until_held());
    // A held write means the carry still has bytes queued.
    EXPECT_GT(carry->backlog(), 0u);

    // The next piece is read meanwhile; every byte lands in order.
    std::thread opener([&] {
        // The test's own thread is inside the second stream_in, so another thread opens the gate
        // after a short real-time pause.
        std::this_thread::sleep_for(milliseconds(20));
        gated.release();
    });
    ASSERT_TRUE(rig.link->send_command(op::GetObject, {b}).ok());
    r = rig.link->stream_in(gated.sink, carry.get());
    opener.join();
    ASSERT_TRUE(r.ok()) << r.error().alt();
    EXPECT_EQ(r->data_bytes, second.size());
    // finish waits for the carried writes and reports their outcome.
    ASSERT_TRUE(carry->finish().ok());
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(gated.data, both);
    rig.expect_in_step();
}

// The second write fails once the gate opens, and the carry keeps the failure. drain reports it.
// The next stream_in through the same carry fails with its own message. finish then tells the
// original disk-full error.
TEST(StreamIn, AWriteThatFailedInTheCarryEndsTheNextPieceAndIsTheFailureTold) {
    Rig rig;
    // The phone's protocol check is waived because the second piece is abandoned with its data
    // unread.
    rig.phone.skip_protocol_check("the second piece is given up with its data unread");
    rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
    rig.open();
    uint32_t handle = rig.add_file(numbered(300000));
    GatedSink gated(1);
    // With free 1 and fail_from 2, the first write goes through and the second is held, then
    // fails.
    gated.fail_from = 2;
    std::unique_ptr<WriteBehind> carry = WriteBehind::start();
    ASSERT_TRUE(carry);
    carry->begin(gated.sink);

    ASSERT_TRUE(rig.link->send_command(op::GetObject, {handle}).ok());
    ASSERT_TRUE(rig.link->stream_in(gated.sink, carry.get()).ok());
    gated.release();
    ASSERT_TRUE(carry->drain().error().alt() == "disk full");

    ASSERT_TRUE(rig.link->send_command(op::GetObject, {handle}).ok());
    Result<RawResponse> r = rig.link->stream_in(gated.sink, carry.get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alt(), "a write of the download failed");
    Status told = carry->finish();
    ASSERT_FALSE(told.ok());
    // Only the first write landed: the first 64 KiB transfer minus its 12-byte header is 65524
    // bytes.
    EXPECT_EQ(told.error().alt(), "disk full");
    // Nothing after the failed write reached the sink.
    EXPECT_EQ(gated.data.size(), 64u * 1024 - 12);
}

// Data and response arrive together in one completion. Only the four 64 KiB transfers queued at
// the start are submitted, and no further read follows for the response.
TEST(StreamIn, ResponseInTheLastDataCompletionNeedsNoFurtherRead) {
    Rig rig;
    rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
    rig.open();
    uint32_t handle = rig.add_file(numbered(1000));
    rig.phone.inject(fault(FaultKind::DataWithResponse, op::GetObject));
    // Submissions made while opening the session are skipped.
    size_t before = rig.in_stats().submitted.size();
    ASSERT_TRUE(stream(rig, handle).response.ok());
    std::vector<size_t> submitted = rig.in_stats().submitted;
    EXPECT_THAT(std::vector<size_t>(submitted.begin() + before, submitted.end()),
                ElementsAre(65536u, 65536u, 65536u, 65536u));
}

// Default tuning gives 1 MiB transfers with four queued. A 16 MiB object plus its 12-byte header
// therefore needs 17 data transfers, and then the response.
TEST(StreamIn, KeepsTheQueueFullWithDefaultTuning) {
    Rig rig;
    rig.open();
    const size_t size = 16 << 20;
    uint32_t handle = rig.phone.store().add_pattern_file(ROOT_PARENT, "big.bin", size);
    Download d = stream(rig, handle);
    ASSERT_TRUE(d.response.ok()) << d.response.error().alt();
    ASSERT_EQ(d.data.size(), size);
    // Samples every 4093rd byte against the pattern the phone generated.
    for (size_t i = 0; i < size; i += 4093) {
        ASSERT_EQ(d.data[i], korvel_testing::pattern_byte(i)) << "at " << i;
    }
    // Every data completion (the container is 16 MiB + 12 bytes, 17
    // transfers) finds the other three transfers still queued, or all that
    // the rest of the data and the response need; none is left to cancel.
    std::vector<size_t> pending = rig.in_stats().pending_after_completion;
    // The last 18 records belong to this download: 17 data completions and then the response.
    size_t first = pending.size() - 18;  // the data completions and the response
    for (size_t i = 0; i < 17; ++i) {
        size_t still_needed = 17 - i;  // data transfers after this one, and the response
        // Completion i must still see at least three other transfers queued, or the 17 - i still
        // needed when that is fewer. For example, completion 15 needs 2.
        EXPECT_GE(pending[first + i], std::min<size_t>(3, still_needed)) << "completion " << i;
    }
    // After the response nothing is left queued.
    EXPECT_EQ(pending.back(), 0u);
}

// Unlike tuning(), a 0 here falls back to the default. The queue is limited to 8 MiB in total.
// Four 4096 KiB transfers would make 16 MiB, so two are queued. A 16384 KiB chunk is cut to 8 MiB
// and queued alone. 100 transfers of 64 KiB stay under the limit at 6.25 MiB.
TEST(StreamIn, TuningOfChunkAndQueue) {
    struct Case {
        const char* name;
        const char* chunk_kb;
        const char* in_flight;
        size_t chunk;
        size_t count;
    };
    const Case cases[] = {
        {"defaults", nullptr, nullptr, 1 << 20, 4},
        {"zero means the default", "0", "0", 1 << 20, 4},
        {"plus sign", "+8", "2", 8 << 10, 2},
        {"many small transfers", "64", "100", 64 << 10, 100},
        {"queue capped at 8 MiB", "4096", "4", 4 << 20, 2},
        {"a chunk capped at 8 MiB", "16384", "4", 8 << 20, 1},
        {"malformed values give the defaults", "1M", "four", 1 << 20, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.chunk_kb) rig.env.set("KORVEL_MTP_CHUNK_KB", c.chunk_kb);
        if (c.in_flight) rig.env.set("KORVEL_MTP_IN_FLIGHT", c.in_flight);
        rig.open();
        uint32_t handle = rig.add_file(numbered(100));
        size_t before = rig.in_stats().submitted.size();
        Download d = stream(rig, handle);
        ASSERT_TRUE(d.response.ok()) << d.response.error().alt();
        EXPECT_EQ(d.data, numbered(100));
        EndpointStats in = rig.in_stats();
        // The first c.count submissions after the session opened must each be one chunk, and the
        // queue peaks at exactly that count.
        ASSERT_GE(in.submitted.size(), before + c.count);
        EXPECT_EQ(std::vector<size_t>(in.submitted.begin() + before,
                                      in.submitted.begin() + before + c.count),
                  std::vector<size_t>(c.count, c.chunk));
        EXPECT_EQ(in.peak_pending, c.count);
    }
}

// Each failure ends the download with its own message. Every case still cancels the queue once and
// keeps interface number 0.
TEST(StreamIn, Failures) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::string message;
    };
    // A data container and no response after it.
    std::vector<uint8_t> data_only = {112, 0, 0, 0, 2, 0, 0x09, 0x10, 2, 0, 0, 0};
    // A 112-byte data container for op 0x1009 with transaction id 2, padded with 100 bytes of
    // 0x55, with no response after it.
    data_only.resize(112, 0x55);
    const Case cases[] = {
        {"header shorter than 12 bytes",
         {raw_reply(op::GetObject, {6, 0, 0, 0, 2, 0})},
         "short MTP data header"},
        {"no reply",
         {fault(FaultKind::WithholdReply, op::GetObject)},
         "GetObject: timeout reading from device"},
        {"no response after the data",
         {raw_reply(op::GetObject, data_only)},
         "GetObject: timeout reading the MTP response"},
        {"stall",
         {fault(FaultKind::StallIn, op::GetObject)},
         "GetObject: bulk IN failed: the phone refused the transfer (stall)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.open();
        uint32_t handle = rig.add_file(numbered(100));
        for (const Fault& f : c.faults) rig.phone.inject(f);
        Download d = stream(rig, handle);
        ASSERT_FALSE(d.response.ok());
        EXPECT_EQ(d.response.error().alt(), c.message);
        EXPECT_EQ(rig.in_stats().cancel_calls, 1u);
        EXPECT_EQ(rig.link->interface().info().number, 0);
    }
}

// The data phase arrives whole, then a 6-byte container is queued as the response, short of the 8
// bytes a response needs.
TEST(StreamIn, ShortResponseAfterTheData) {
    Rig rig;
    rig.open();
    std::vector<uint8_t> data_only = {112, 0, 0, 0, 2, 0, 0x09, 0x10, 2, 0, 0, 0};
    data_only.resize(112, 0x55);
    rig.phone.inject(raw_reply(op::GetObject, data_only));
    ASSERT_TRUE(rig.link->send_command(op::GetObject, {1}).ok());
    rig.phone.queue_stale({6, 0, 0, 0, 3, 0});
    Result<RawResponse> r = rig.link->stream_in([](std::span<const uint8_t>) { return Status(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alt(), "short MTP response");
}

// Without a carry, a failing sink ends stream_in with the sink's own error. The sink is not called
// again after its second write fails, and the queued transfers are cancelled once.
TEST(StreamIn, SinkFailureEndsTheDownloadAndCancelsTheQueue) {
    Rig rig;
    rig.phone.skip_protocol_check("the download is given up with its data unread");
    rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
    rig.open();
    uint32_t handle = rig.add_file(numbered(500000));
    ASSERT_TRUE(rig.link->send_command(op::GetObject, {handle}).ok());
    int writes = 0;
    Result<RawResponse> r = rig.link->stream_in([&](std::span<const uint8_t>) -> Status {
        if (++writes == 2) return Error("disk full");
        return {};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alt(), "disk full");
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(rig.in_stats().cancel_calls, 1u);
}

// ---------------------------------------------------------------------------
// Uploads.

TEST(DataOut, UploadSequences) {
    // transfers lists what follows the command on bulk OUT. The 12-byte header shares the first 1
    // MiB buffer with the data, and a container that fills whole packets gets a zero-length
    // packet. 500 + 12 is one 512-byte packet, so a 0 follows; in 1024-byte packets it ends short.
    // 1 MiB of data plus the header leaves 12 bytes for a second buffer, and 3 MiB - 12 fills
    // three buffers exactly.
    struct Case {
        const char* name;
        uint16_t packet;
        size_t size;
        std::vector<size_t> transfers;  // on bulk OUT after the command
    };
    const size_t MiB = 1 << 20;
    const Case cases[] = {
        {"500 bytes over 512-byte packets add a zero-length packet", 512, 500, {512, 0}},
        {"0 bytes is the header alone", 512, 0, {12}},
        {"52 bytes over 64-byte packets add a zero-length packet", 64, 52, {64, 0}},
        {"500 bytes over 1024-byte packets end short", 1024, 500, {512}},
        {"1 MiB spills 12 bytes into a second buffer", 512, MiB, {MiB, 12}},
        {"three full buffers end on a packet boundary", 512, 3 * MiB - 12, {MiB, MiB, MiB, 0}},
        {"five buffers keep at most three queued", 512, 5 * MiB, {MiB, MiB, MiB, MiB, MiB, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneConfig config;
        config.bulk_packet = c.packet;
        Rig rig(config);
        rig.open();
        std::vector<uint8_t> bytes = numbered(c.size);
        size_t before = rig.out_stats().submitted.size();
        Result<ResponseParams> r = rig.link->data_out(OP_ECHO_UPLOAD, {5, 6}, bytes_source(bytes));
        ASSERT_TRUE(r.ok()) << r.error().alt();
        EXPECT_EQ(r->code, rc::OK);
        EXPECT_THAT(r->params, ElementsAre(static_cast<uint32_t>(c.size), 7u));
        EndpointStats out = rig.out_stats();
        // before + 1 skips the command container itself.
        EXPECT_EQ(std::vector<size_t>(out.submitted.begin() + before + 1, out.submitted.end()),
                  c.transfers);
        // At most three buffers are queued at once, even when five are sent.
        EXPECT_LE(out.peak_pending, 3u);
        // The final OUT wait is 30 seconds.
        EXPECT_EQ(out.waits.back(), milliseconds(30000));
        std::vector<PhoneRequest> phases = rig.phone.data_phases();
        ASSERT_EQ(phases.size(), 1u);
        EXPECT_EQ(phases[0].params, (std::vector<uint32_t>{5, 6}));
        // The phone sees the full container length, data plus the 12-byte header, in the length
        // field.
        EXPECT_EQ(phases[0].data_length_field, c.size + 12);
        EXPECT_TRUE(phases[0].data == bytes);
    }
}

// A temporary file that goes away with the test.
struct TempFile {
    // EXPECT_TRUE rather than ASSERT, so a failed write lets the test go on and fail later on the
    // upload.
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        EXPECT_TRUE(korvel_testing::write_file(path, std::string(bytes.begin(), bytes.end())));
    }
    // folder is declared before path, so it exists when path is built from it.
    korvel_testing::TempFolder folder;
    std::string path = folder / "upload.bin";
};

// Creates an object in two transactions. SendObjectInfo carries the object's info dataset and is
// answered with three parameters, the third being the new handle. SendObject then streams the file
// from disk into that object.
TEST(DataOut, UploadsAFileAsANewObject) {
    Rig rig;
    rig.open();
    std::vector<uint8_t> bytes = numbered(3 * 1000 * 1000);
    TempFile file(bytes);
    korvel_testing::ptp::Packer info;
    // The size field is the file's length, and the dataset ends with the name up.bin and three
    // empty strings.
    info.u32(0).u16(0x3000).u16(0).u32(static_cast<uint32_t>(bytes.size())).u16(0);
    for (int i = 0; i < 6; ++i) info.u32(0);
    info.u32(0).u16(0).u32(0).u32(0).str("up.bin").str("").str("").str("");
    std::vector<uint8_t> dataset = info.take();

    Result<ResponseParams> created = rig.link->data_out(
        op::SendObjectInfo, {korvel_testing::STORAGE_INTERNAL, ROOT_PARENT}, bytes_source(dataset));
    ASSERT_TRUE(created.ok()) << created.error().alt();
    ASSERT_EQ(created->code, rc::OK);
    ASSERT_EQ(created->params.size(), 3u);
    // FileSource reads the file from disk; its source() is what data_out pulls bytes from.
    Result<FileSource> local = FileSource::open(file.path, bytes.size());
    ASSERT_TRUE(local.ok()) << local.error().alt();
    // SendObject takes no parameters: it goes to the object the preceding SendObjectInfo created.
    Result<ResponseParams> sent = rig.link->data_out(op::SendObject, {}, local->source());
    ASSERT_TRUE(sent.ok()) << sent.error().alt();
    EXPECT_EQ(sent->code, rc::OK);

    const korvel_testing::PhoneObject* o = rig.phone.store().find(created->params[2]);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->name, "up.bin");
    EXPECT_TRUE(*o->content == bytes);
}

// Each failure is returned with the error's whole chain, context first. The cases are a source
// that fails mid-upload, a data phase the phone never takes and a command it never takes. The test
// op has no name, so its messages show it in hex.
TEST(DataOut, Failures) {
    struct Case {
        const char* name;
        uint64_t fails_after;  // the source's bytes before it fails; ~0: it never fails
        std::vector<Fault> faults;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {"the source fails", 3 << 20, {}, {"read local file for upload", "the file ended early"}},
        {"data phase never taken",
         ~uint64_t{0},
         {fault(FaultKind::WithholdData, OP_ECHO_UPLOAD)},
         {"0x9990: timeout writing to device"}},
        {"command never taken",
         ~uint64_t{0},
         {fault(FaultKind::WithholdCommand, OP_ECHO_UPLOAD)},
         {"timeout sending op 0x9990"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.phone.skip_protocol_check("the upload fails with the phone waiting for its data");
        rig.open();
        for (const Fault& f : c.faults) rig.phone.inject(f);
        // A source of 4 MiB that gives its bytes until `fails_after`, then
        // fails as a file that ended early does.
        uint64_t given = 0;
        ByteSource source{
            4 << 20, [&](std::span<uint8_t> out) -> Status {
                // The check comes before filling, so a request that would cross 3 MiB fails
                // without giving any of its bytes.
                if (given + out.size() > c.fails_after)
                    return Error("the file ended early").with_context("read local file for upload");
                std::fill(out.begin(), out.end(), uint8_t{7});
                given += out.size();
                return {};
            }};
        Result<ResponseParams> r = rig.link->data_out(OP_ECHO_UPLOAD, {}, source);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(), c.chain);
    }
}

// The file holds 1.5 MiB but the source is opened for 3 MiB. The first 1 MiB buffer takes the
// header and 1 MiB - 12 file bytes. The next needs a full MiB while only 0.5 MiB + 12 remain, so
// reading fails. The buffer already queued is waited for, with a 30-second timeout, before the
// error is returned.
TEST(DataOut, QueueingFailureStillWaitsForWhatWasQueued) {
    Rig rig;
    rig.phone.skip_protocol_check("the upload fails with the phone waiting for its data");
    rig.open();
    const size_t MiB = 1 << 20;
    TempFile file(numbered(MiB + MiB / 2));
    size_t before = rig.out_stats().submitted.size();
    Result<FileSource> local = FileSource::open(file.path, 3 * MiB);
    ASSERT_TRUE(local.ok()) << local.error().alt();
    Result<ResponseParams> r = rig.link->data_out(OP_ECHO_UPLOAD, {}, local->source());
    ASSERT_FALSE(r.ok());
    // message() includes the path of the file that ended early.
    EXPECT_EQ(r.error().message(), "read " + file.path + ": the file ended early");
    EndpointStats out = rig.out_stats();
    // The command and the one buffer the file could fill, which is waited
    // for before the error is told.
    EXPECT_EQ(std::vector<size_t>(out.submitted.begin() + before, out.submitted.end()),
              (std::vector<size_t>{12, MiB}));
    EXPECT_EQ(out.waits.back(), milliseconds(30000));
    EXPECT_EQ(rig.phone.data_phases().size(), 0u);  // the phone still waits for the rest
}

// 2^32 - 12 bytes plus the 12-byte header make exactly 2^32, which a u32 length field cannot hold.
// The link writes 0xFFFFFFFF and still sends every byte, and the phone counts them in data_size.
TEST(DataOut, UploadBeyond4GiBSaysUnknownLengthAndSendsEverything) {
    PhoneConfig config;
    config.hash_data = false;  // only the count matters here
    config.keep_data = 0;
    Rig rig(config);
    rig.open();
    const uint64_t size = (uint64_t{1} << 32) - 12;  // 12 header bytes make it 2^32
    // The source fills every request with zeros.
    ByteSource zeros{size, [](std::span<uint8_t> out) {
                         std::fill(out.begin(), out.end(), uint8_t{0});
                         return Status();
                     }};
    Result<ResponseParams> r = rig.link->data_out(OP_ECHO_UPLOAD, {}, zeros);
    ASSERT_TRUE(r.ok()) << r.error().alt();
    std::vector<PhoneRequest> phases = rig.phone.data_phases();
    ASSERT_EQ(phases.size(), 1u);
    EXPECT_EQ(phases[0].data_length_field, 0xFFFFFFFFu);
    EXPECT_EQ(phases[0].data_size, size);
    // 2^32 bytes end on a packet boundary: a zero-length packet closes them.
    EXPECT_EQ(rig.out_stats().submitted.back(), 0u);
}

// ---------------------------------------------------------------------------
// Opening the session.

TEST(OpenSession, Ladder) {
    // A SessionAlreadyOpen answer leads to CloseSession and a second OpenSession, and this
    // exchange runs at most twice before giving up with UNRESPONSIVE. A refusal with any other
    // code is told at once. After a lost answer, the link drains and sends OpenSession again, then
    // closes and reopens when that finds the session already open. A second lost answer ends with
    // UNRESPONSIVE and the timeout as context.
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::vector<uint16_t> ops;
        std::vector<std::string> chain;  // empty: success
    };
    // times says how many OpenSession commands the fault answers; -1 answers every one.
    auto already_open = [](int times) {
        Fault f = fault(FaultKind::Respond, op::OpenSession, rc::SessionAlreadyOpen);
        f.times = times;
        return f;
    };
    auto no_reply = [](int times) {
        Fault f = fault(FaultKind::WithholdReply, op::OpenSession);
        f.times = times;
        return f;
    };
    const uint16_t OPEN = op::OpenSession, CLOSE = op::CloseSession;
    const Case cases[] = {
        {"opened at once", {}, {OPEN}, {}},
        {"session already open: close and open again", {already_open(1)}, {OPEN, CLOSE, OPEN}, {}},
        {"still open after closing: the whole exchange once more",
         {already_open(2)},
         {OPEN, CLOSE, OPEN, OPEN},
         {}},
        {"never opens", {already_open(-1)}, {OPEN, CLOSE, OPEN, OPEN, CLOSE, OPEN}, {UNRESPONSIVE}},
        {"refused", {fault(FaultKind::Respond, OPEN, 0x2002)}, {OPEN}, {"OpenSession → 0x2002"}},
        // The phone opened a session but its answer was lost.
        {"no answer once: drained and asked again", {no_reply(1)}, {OPEN, OPEN, CLOSE, OPEN}, {}},
        {"no answer twice",
         {no_reply(2)},
         {OPEN, OPEN},
         {UNRESPONSIVE, "OpenSession: timeout reading from device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const Fault& f : c.faults) rig.phone.inject(f);
        Status s = rig.link->open_session();
        if (c.chain.empty()) {
            EXPECT_TRUE(s.ok()) << s.error().alt();
            rig.expect_in_step();
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().chain(), c.chain);
        }
        std::vector<uint16_t> ops = rig.phone.codes();
        // A successful open is followed by the GetStorageIDs of expect_in_step, which is not part
        // of the ladder.
        if (c.chain.empty()) ops.pop_back();  // the in-step check
        EXPECT_EQ(ops, c.ops);
        // In every case the first OpenSession asks for session id 1.
        EXPECT_THAT(rig.phone.commands()[0].params, ElementsAre(1u));
    }
}

// After the first attempt times out, the IN read it left queued is cancelled once, and blocking
// reads drain the endpoint before the second attempt.
TEST(OpenSession, TimeoutDrainsBeforeTheSecondAttempt) {
    Rig rig;
    rig.phone.inject(fault(FaultKind::WithholdReply, op::OpenSession));
    ASSERT_TRUE(rig.link->open_session().ok());
    EndpointStats in = rig.in_stats();
    EXPECT_EQ(in.cancel_calls, 1u);  // the read left queued by the time-out
    EXPECT_FALSE(in.blocking.empty());
}

TEST(OpenSession, LateAnswerToTheFirstAttemptIsNotTakenForTheSecond) {
    Rig rig;
    // The first OpenSession is answered only when the next command arrives:
    // the phone has opened a session, and its late OK lands in front of the
    // answer to the second attempt.
    rig.phone.inject(fault(FaultKind::LateReply, op::OpenSession));
    ASSERT_TRUE(rig.link->open_session().ok());
    rig.expect_in_step();
    // Had the late OK been taken as the second attempt's answer, the sequence would stop after two
    // OpenSessions. Instead, the link closes and reopens.
    EXPECT_THAT(rig.phone.codes(), ElementsAre(op::OpenSession, op::OpenSession, op::CloseSession,
                                               op::OpenSession, op::GetStorageIDs));
}

// Three stale pieces sit on the IN endpoint before any session: 100 bytes, a 12-byte container and
// 70000 bytes. Draining reads them as 100, 12, 65536 and 70000 - 65536 = 4464, then a read that
// times out ends the drain.
TEST(DrainIn, ThrowsAwayStaleBytesBeforeASession) {
    Rig rig;
    rig.phone.queue_stale(numbered(100));
    rig.phone.queue_stale(korvel_testing::ptp::container(3, 0x2001, 41, {}));
    rig.phone.queue_stale(numbered(70000));
    rig.link->drain_in();
    EXPECT_EQ(rig.phone.device().unread_in(rig.phone.config().bulk_in), 0u);
    EndpointStats in = rig.in_stats();
    EXPECT_EQ(in.blocking.size(), 5u);  // 100, 12, 65536, 4464, then the time-out
    rig.open();
    rig.expect_in_step();
}

// read_raw_timeout fails after 300 ms and leaves its read queued. drain_in cancels that read
// first, then takes the 100 stale bytes, after which a normal transaction still gets its own
// reply.
TEST(DrainIn, CancelsAQueuedReadFirst) {
    Rig rig;
    rig.open();
    ASSERT_FALSE(rig.link->read_raw_timeout(milliseconds(300)).ok());
    rig.phone.queue_stale(numbered(100));
    rig.link->drain_in();
    EndpointStats in = rig.in_stats();
    EXPECT_EQ(in.cancel_calls, 1u);
    EXPECT_EQ(rig.link->interface().info().number, 0);
    EXPECT_EQ(rig.phone.device().unread_in(rig.phone.config().bulk_in), 0u);
    rig.expect_in_step();
}

// ---------------------------------------------------------------------------
// Replies of transactions given up on.

TEST(LateReply, IsNeverTakenForALaterTransaction) {
    // Each case gives up on a transaction whose reply the phone holds until the next command
    // arrives, then runs another kind of exchange. That exchange must get its own reply and data,
    // never the late one.
    enum class Next { Transact, TransactNoData, Stream };
    struct Case {
        const char* name;
        uint16_t late_op;
        bool late_has_data;
        Next next;
    };
    const Case cases[] = {
        {"late data phase, then a transaction with data", op::GetStorageIDs, true, Next::Transact},
        {"late data phase, then one without", op::GetStorageIDs, true, Next::TransactNoData},
        {"late data phase, then a download", op::GetStorageIDs, true, Next::Stream},
        {"late response, then a transaction with data", op::CloseSession, false, Next::Transact},
        {"late response, then a download", op::CloseSession, false, Next::Stream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
        rig.open();
        std::vector<uint8_t> content = numbered(150000);
        uint32_t handle = rig.add_file(content);
        rig.phone.inject(fault(FaultKind::LateReply, c.late_op));
        if (!c.late_has_data) {
            // CloseSession would end the session: answer it with a code only.
            rig.phone.inject(fault(FaultKind::Respond, c.late_op, rc::OK));
        }
        // The given-up transaction fails, and its reply now sits in front of the next one's.
        ASSERT_FALSE(rig.link->transact(c.late_op, {}, c.late_has_data).ok());
        switch (c.next) {
            case Next::Transact: {
                Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, true);
                ASSERT_TRUE(t.ok()) << t.error().alt();
                EXPECT_EQ(t->code, rc::OK);
                EXPECT_TRUE(t->data == content);
                break;
            }
            case Next::TransactNoData: {
                // The phone answers GetObject with code 0x2019 and no data, matching a transaction
                // that expects none.
                rig.phone.inject(fault(FaultKind::Respond, op::GetObject, 0x2019));
                Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, false);
                ASSERT_TRUE(t.ok()) << t.error().alt();
                EXPECT_EQ(t->code, 0x2019);
                break;
            }
            case Next::Stream: {
                Download d = stream(rig, handle);
                ASSERT_TRUE(d.response.ok()) << d.response.error().alt();
                EXPECT_EQ(d.response->code, rc::OK);
                EXPECT_TRUE(d.data == content);
                break;
            }
        }
        rig.expect_in_step();
    }
}

// The late reply is a data container whose length field promises 200000 bytes, far more than the
// phone sends before its short packet. The next transaction or queued download must still receive
// all 5000 bytes of its own object.
TEST(LateReply, ALatePhaseThatEndsShortOfItsLengthFieldSwallowsNothingAfterIt) {
    const bool streamed[] = {true, false};
    for (bool stream_it : streamed) {
        SCOPED_TRACE(stream_it ? "then a queued download" : "then a transaction with data");
        Rig rig;
        rig.env.set("KORVEL_MTP_CHUNK_KB", "64");
        rig.open();
        std::vector<uint8_t> content = numbered(5000);
        uint32_t handle = rig.add_file(content);
        // A GetObjectInfo given up on is answered late, by a data container
        // that promises far more than the phone sends before its short
        // packet.
        rig.phone.inject(fault(FaultKind::LateReply, op::GetObjectInfo));
        rig.phone.inject(fault(FaultKind::DataLength, op::GetObjectInfo, 200000));
        ASSERT_FALSE(rig.link->transact(op::GetObjectInfo, {handle}, true).ok());
        if (stream_it) {
            Download d = stream(rig, handle);
            ASSERT_TRUE(d.response.ok()) << d.response.error().alt();
            EXPECT_EQ(d.response->code, rc::OK);
            EXPECT_TRUE(d.data == content) << d.data.size() << " of 5000 bytes";
        } else {
            Result<Transaction> t = rig.link->transact(op::GetObject, {handle}, true);
            ASSERT_TRUE(t.ok()) << t.error().alt();
            EXPECT_EQ(t->code, rc::OK);
            EXPECT_TRUE(t->data == content) << t->data.size() << " of 5000 bytes";
        }
        rig.expect_in_step();
    }
}

// For the transaction in progress, a short phase is an error. A length field of 9012 promises 9000
// bytes after the header, and only the file's 5000 arrive.
TEST(StreamIn, APhaseOfTheCurrentTransactionEndingShortOfItsLengthIsAnError) {
    Rig rig;
    rig.open();
    uint32_t handle = rig.add_file(numbered(5000));
    rig.phone.inject(fault(FaultKind::DataLength, op::GetObject, 9012));
    Download d = stream(rig, handle);
    ASSERT_FALSE(d.response.ok());
    EXPECT_EQ(d.response.error().alt(), "MTP data phase ended early (5000 of 9000 bytes)");
}

// ---------------------------------------------------------------------------
// Tear-down.

TEST(UsbLinkTeardown, SendsCloseSessionWithTheCurrentIdAndReadsNothing) {
    // Destroying the link sends CloseSession with no parameters as transaction 3, after
    // OpenSession and the in-step GetStorageIDs. It waits 800 ms on bulk OUT and starts no IN
    // read.
    Rig rig;
    rig.open();
    rig.expect_in_step();
    // IN waits before the tear-down; the count must not grow.
    size_t in_waits = rig.in_stats().waits.size();
    rig.link.reset();
    EXPECT_EQ(rig.phone.commands().back(),
              (korvel_testing::CommandRecord{op::CloseSession, 3, {}}));
    EXPECT_FALSE(rig.phone.session_open());
    EXPECT_EQ(rig.out_stats().waits.back(), milliseconds(800));
    EXPECT_EQ(rig.in_stats().waits.size(), in_waits);
}

// When the phone never takes CloseSession, the fake clock shows the link waiting exactly 800 ms
// before giving up, and the phone's session stays open.
TEST(UsbLinkTeardown, UnansweredCloseSessionIsGivenUpAfter800Milliseconds) {
    Rig rig;
    rig.open();
    rig.phone.inject(fault(FaultKind::WithholdCommand, op::CloseSession));
    auto before = rig.clock.now();
    rig.link.reset();
    EXPECT_EQ(rig.clock.now() - before, milliseconds(800));
    EXPECT_TRUE(rig.phone.session_open());
}

TEST(UsbLinkTeardown, EndpointsThenListenerThenInterfaceThenDevice) {
    Rig rig;
    rig.open();
    // Shared with the listener; live is read after tear-down to show the listener stopped.
    auto events = std::make_shared<DeviceEvents>();
    rig.link->set_listener(EventListener::start(rig.link->interface(),
                                                rig.phone.config().interrupt_in, events, rig.env));
    ASSERT_TRUE(rig.link->has_listener());
    rig.link.reset();
    EXPECT_FALSE(events->live.load());
    std::vector<std::string> lifecycle = rig.phone.device().lifecycle();
    ASSERT_GE(lifecycle.size(), 5u);
    // The last five lifecycle entries must come in exactly this order: three endpoints closed,
    // interface 0 released, then the device closed.
    EXPECT_THAT(std::vector<std::string>(lifecycle.end() - 5, lifecycle.end()),
                ElementsAre("close endpoint 0x81", "close endpoint 0x01", "close endpoint 0x82",
                            "release 0", "close device"));
}

}  // namespace
}  // namespace korvel_core::mtp
