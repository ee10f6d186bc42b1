// The simulated phone's checks of the host, which every test that uses the
// phone relies on: each breach of the protocol is seen, nothing within it is
// taken for one, and what is left when the phone goes fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/phone/ptp_wire.hpp"
#include "testing/phone/sim_phone.hpp"

namespace korvel_testing {
namespace {

using namespace ptp;
using std::chrono::milliseconds;

constexpr milliseconds kWait{1000};
constexpr size_t kRead = 64 * 1024;

// A host that sends whatever containers a case gives it, through its own
// claim of the phone's interface (one claim: one link).
class RawHost {
  public:
    RawHost(SimBus& bus, SimPhone& phone) {
        const PhoneConfig& c = phone.config();
        claim_ = std::move(
            claim_sim_device(bus, phone.device().info(), c.interface_number, c.bulk_in, c.bulk_out)
                .value());
    }

    void command(uint16_t code, uint32_t tid, std::vector<uint32_t> params) {
        std::vector<uint8_t> bytes = container(KIND_COMMAND, code, tid, params);
        const size_t length = bytes.size();
        ASSERT_TRUE(claim_.out->transfer(std::move(bytes), length, kWait).ok());
    }
    // Reads up to and with the response container.
    void read_reply() {
        for (int i = 0; i < 8; ++i) {
            usb::Completion c = claim_.in->transfer({}, kRead, kWait);
            ASSERT_TRUE(c.ok());
            std::optional<Header> h = parse_header({c.buffer.data(), c.actual});
            if (h && h->kind == KIND_RESPONSE) return;
        }
        FAIL() << "no response";
    }

  private:
    SimClaim claim_;
};

struct Step {
    uint16_t code;
    uint32_t tid;
    std::vector<uint32_t> params = {};
    bool read = true;       // the host reads the reply
    bool new_link = false;  // sent on a fresh claim; the old one is dropped first
};

TEST(SimPhoneChecks, SeesEachBreachOfTheProtocolAndNothingElse) {
    constexpr uint16_t kDelete = OP_DELETE_OBJECT;
    const struct Case {
        const char* behaviour;
        std::vector<Step> steps;
        std::vector<std::string> breaches;
    } cases[] = {
        {"a session in order",
         {{OP_OPEN_SESSION, 1, {1}}, {OP_GET_STORAGE_IDS, 2}, {OP_CLOSE_SESSION, 3}},
         {}},
        {"GetDeviceInfo needs no session", {{OP_GET_DEVICE_INFO, 0}}, {}},
        {"a command outside a session", {{OP_GET_STORAGE_IDS, 1}}, {"op 0x1004 outside a session"}},
        {"an id that does not rise",
         {{OP_OPEN_SESSION, 1, {1}}, {OP_GET_STORAGE_IDS, 2}, {OP_GET_STORAGE_IDS, 2}},
         {"transaction id 2 after 2"}},
        {"a second OpenSession on the link that opened the session",
         {{OP_OPEN_SESSION, 1, {1}}, {OP_OPEN_SESSION, 2, {1}}},
         {"OpenSession inside the session this link opened"}},
        {"a new link finds the session an earlier one kept, and starts its ids again",
         {{OP_OPEN_SESSION, 5, {1}},
          {OP_OPEN_SESSION, 1, {1}, true, true},
          {OP_CLOSE_SESSION, 2},
          {OP_OPEN_SESSION, 3, {1}}},
         {}},
        {"DeleteObject of handle 0",
         {{OP_OPEN_SESSION, 1, {1}}, {kDelete, 2, {0, 0}}},
         {"DeleteObject of handle 0x00000000"}},
        {"DeleteObject of every object",
         {{OP_OPEN_SESSION, 1, {1}}, {kDelete, 2, {0xFFFFFFFF, 0}}},
         {"DeleteObject of handle 0xffffffff"}},
        {"a command while the last reply lies unread",
         {{OP_OPEN_SESSION, 1, {1}}, {OP_GET_STORAGE_IDS, 2, {}, false}, {OP_GET_STORAGE_IDS, 3}},
         {"op 0x1004 sent while the reply to op 0x1004 lay unread"}},
        {"a new link may find a reply an earlier one left",
         {{OP_OPEN_SESSION, 1, {1}},
          {OP_GET_STORAGE_IDS, 2, {}, false},
          {OP_CLOSE_SESSION, 3, {}, false, true}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        SimBus bus;
        SimPhone phone(bus);
        auto host = std::make_unique<RawHost>(bus, phone);
        for (const Step& s : c.steps) {
            if (s.new_link) {
                host.reset();
                host = std::make_unique<RawHost>(bus, phone);
            }
            ASSERT_NO_FATAL_FAILURE(host->command(s.code, s.tid, s.params));
            if (s.read) {
                ASSERT_NO_FATAL_FAILURE(host->read_reply());
            }
        }
        EXPECT_EQ(phone.take_violations(), c.breaches);
    }
}

TEST(SimPhoneChecks, BreachesLeftWhenThePhoneGoesFailTheTestUnlessItOptedOut) {
    EXPECT_NONFATAL_FAILURE(
        {
            SimBus bus;
            SimPhone phone(bus);
            phone.violation("a breach");
        },
        "the host broke the protocol with simulated phone SIMPHONE0001: a breach");

    SimBus bus;
    SimPhone phone(bus);
    phone.violation("a breach the test made on purpose");
    phone.skip_protocol_check("this test breaks the protocol on purpose");
}

}  // namespace
}  // namespace korvel_testing
