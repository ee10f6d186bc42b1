// Opening a simulated phone: finding it, claiming it against other holders,
// the session, the listener, and releasing everything when a step fails.
#include <gtest/gtest.h>

#include <thread>

#include "mtp/codes.hpp"
#include "mtp/device.hpp"
#include "testing/phone/phone_quirks.hpp"
#include "testing/phone/sim_rig.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;
using namespace std::chrono_literals;

namespace {

// Same text as in the claim tests; connect passes it up as its error message when the other holder
// is this program.
const char* const kKorvelBusy =
    "the phone is busy in another Korvel window (Finder or the explorer); try again when its "
    "transfer finishes";

// Builds an endpoint with 512-byte packets whose direction follows bit 0x80 of the address: 0x81
// is IN, 0x01 is OUT.
usb::EndpointDescriptor ep(uint8_t address, usb::TransferType type) {
    return {address, type, (address & 0x80) ? usb::Direction::In : usb::Direction::Out, 512};
}

// A device on the bus with an MTP interface but no phone behind it.
SimDevice& plug_bare(SimBus& bus, const std::string& serial,
                     std::vector<usb::EndpointDescriptor> endpoints) {
    // Class 6 makes this an MTP interface, and the endpoints given decide which connect steps can
    // succeed.
    usb::DeviceInfo info;
    info.serial = serial;
    SimInterface iface;
    iface.info.interface_class = 6;
    iface.endpoints = std::move(endpoints);
    return bus.plug(info, {iface});
}

}  // namespace

// link_endpoints keeps the last endpoint of each wanted kind. Bulk IN 0x81 then 0x83 gives 0x83,
// bulk OUT 0x01 then 0x02 gives 0x02, and interrupt IN 0x82 then 0x84 gives 0x84, while the
// interrupt OUT 0x05 is ignored. A kind with no endpoint stays empty.
TEST(MtpConnect, EndpointsAreTheLastOfEachKind) {
    using T = usb::TransferType;
    LinkEndpoints picked = link_endpoints({ep(0x81, T::Bulk), ep(0x01, T::Bulk), ep(0x83, T::Bulk),
                                           ep(0x82, T::Interrupt), ep(0x02, T::Bulk),
                                           ep(0x84, T::Interrupt), ep(0x05, T::Interrupt)});
    ASSERT_TRUE(picked.bulk_in && picked.bulk_out && picked.interrupt_in);
    EXPECT_EQ(picked.bulk_in->address, 0x83) << "the second bulk IN is used";
    EXPECT_EQ(picked.bulk_out->address, 0x02);
    EXPECT_EQ(picked.interrupt_in->address, 0x84) << "an interrupt OUT is not an event source";
    EXPECT_FALSE(link_endpoints({ep(0x81, T::Bulk)}).bulk_out.has_value());
}

TEST(MtpConnect, OpensTheSessionStartsTheListenerAndCountsTheSession) {
    SimRig rig;
    rig.phone.store().add_folder(ROOT_PARENT, "DCIM");
    // Connect must get past bytes already queued on the phone and still send only OpenSession and
    // GetStorageIDs.
    rig.phone.queue_stale({0xDE, 0xAD, 0xBE, 0xEF});  // left over from an earlier session
    rig.env.set("KORVEL_MTP_DEBUG", "");
    {
        testing::internal::CaptureStderr();
        auto dev = rig.connect();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(dev.ok()) << dev.error().alt();
        // 130 is the decimal form of 0x82.
        EXPECT_NE(log.find("[mtp] interrupt endpoint: Some(130)\n"), std::string::npos) << log;
        EXPECT_EQ(rig.phone.codes(), (std::vector<uint16_t>{op::OpenSession, op::GetStorageIDs}));
        EXPECT_EQ(dev->session().storage(), STORAGE_INTERNAL);
        EXPECT_EQ(dev->session().partial(), PartialSupport::Unknown);
        EXPECT_TRUE(dev->paths().entries().empty());
        EXPECT_FALSE(dev->index().held());
        EXPECT_TRUE(rig.events->live.load());
        EXPECT_EQ(rig.events->changes.load(), 1u);

        // A USB session registers a release watch, so a request posted under the phone's serial
        // reaches it.
        ASSERT_TRUE(dev->has_release_watch());
        release::request(rig.phone.config().serial, rig.notify);
        EXPECT_TRUE(dev->release_requested()) << "the watch hears other processes' requests";

        rig.phone.send_event(event::ObjectAdded, {5});
        // The listener counts on its own thread, so the test polls up to 200 times at 5 ms, about
        // one second, for the count to reach 2.
        for (int i = 0; i < 200 && rig.events->changes.load() < 2; ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(rig.events->changes.load(), 2u) << "the listener counts the phone's events";
    }
    EXPECT_FALSE(rig.events->live.load());
    EXPECT_FALSE(rig.phone.session_open()) << "dropping the device closes the session";

    // Reconnecting after the first device was dropped opens a fresh session, which raises the
    // count from 2 to 3.
    auto again = rig.connect();
    ASSERT_TRUE(again.ok()) << again.error().alt();
    EXPECT_EQ(rig.events->changes.load(), 3u) << "a new session counts as a change";
}

TEST(MtpConnect, APhoneWithoutInterruptEndpointHasNoListener) {
    PhoneConfig config;
    config.interrupt = false;
    SimRig rig(config);
    rig.env.set("KORVEL_MTP_DEBUG", "");
    testing::internal::CaptureStderr();
    auto dev = rig.connect();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dev.ok()) << dev.error().alt();
    EXPECT_NE(log.find("[mtp] interrupt endpoint: None\n"), std::string::npos) << log;
    // Without an interrupt endpoint no listener starts, yet the new session still counts one
    // change.
    EXPECT_FALSE(rig.events->live.load());
    EXPECT_EQ(rig.events->changes.load(), 1u);
}

TEST(MtpConnect, FindsThePhoneByItsMtpInterface) {
    struct Case {
        const char* behaviour;
        uint8_t klass;
        std::string name;
        std::string serial;  // empty: the phone's own
        bool found;
    } cases[] = {
        {"still-image class", 6, "", "", true},
        {"vendor class with the interface string mtp", 255, "mtp", "", true},
        {"vendor class without the string", 255, "", "", false},
        {"another serial", 6, "MTP", "SIMPHONE", false},
    };
    // The last case asks for a serial no phone has, so nothing is found whatever the interface
    // looks like.
    for (const Case& c : cases) {
        PhoneConfig config;
        config.interrupt = false;
        config.interface_class = c.klass;
        config.interface_name = c.name;
        SimRig rig(config);
        std::string serial = c.serial.empty() ? config.serial : c.serial;
        auto dev = MtpDevice::connect(serial, rig.events, rig.platform());
        EXPECT_EQ(dev.ok(), c.found) << c.behaviour;
        if (!dev.ok()) {
            EXPECT_EQ(dev.error().chain(),
                      std::vector<std::string>{"MTP device " + serial + " not found"})
                << c.behaviour;
            // A phone that was not found is never opened, so its lifecycle log stays empty.
            EXPECT_TRUE(rig.phone.device().lifecycle().empty()) << c.behaviour;
        }
    }
}

// Each setup makes one step of connect fail; the lifecycle log must show everything taken before
// that step released in reverse order, and no change may be counted.
TEST(MtpConnect, AFailedStepReleasesEverythingTakenInReverse) {
    enum class Setup {
        EnumerateFails,
        OpenFails,
        SessionRefused,
        NoBulkOut,
        NoBulkIn,
        HeldForever
    };
    using T = usb::TransferType;
    struct Case {
        const char* behaviour;
        Setup setup;
        std::vector<std::string> chain;
        std::vector<std::string> lifecycle;
    } cases[] = {
        {"the device list cannot be read", Setup::EnumerateFails, {"USB enumerate"}, {}},
        {"the device cannot be opened", Setup::OpenFails, {"open USB device"}, {}},
        {"the phone refuses the session",
         Setup::SessionRefused,
         {"OpenSession → 0x2002"},
         {"open device", "claim 0", "open endpoint 0x01", "open endpoint 0x81",
          "close endpoint 0x81", "close endpoint 0x01", "release 0", "close device"}},
        {"no bulk OUT endpoint",
         Setup::NoBulkOut,
         {"no bulk OUT"},
         {"open device", "claim 0", "release 0", "close device"}},
        {"no bulk IN endpoint",
         Setup::NoBulkIn,
         {"no bulk IN"},
         {"open device", "claim 0", "open endpoint 0x01", "close endpoint 0x01", "release 0",
          "close device"}},
        {"another app keeps the phone",
         Setup::HeldForever,
         {"the phone is in use by gvfsd-mtp; quit it, then unplug and replug the phone",
          "LIBUSB_ERROR_BUSY"},
         {"open device", "close device"}},
    };
    for (const Case& c : cases) {
        PhoneConfig config;
        config.interrupt = false;
        SimRig rig(config);
        std::string serial = config.serial;
        SimDevice* device = &rig.phone.device();
        std::optional<PhoneHolder> holder;
        usb::UsbHost* host = nullptr;
        switch (c.setup) {
            case Setup::EnumerateFails:
                rig.bus.set_enumerate_fails(true);
                break;
            case Setup::OpenFails:
                device->set_open_fails(true);
                break;
            case Setup::SessionRefused:
                rig.phone.inject(Fault{FaultKind::Respond, op::OpenSession, 0x2002, 0, {}, 1});
                break;
            case Setup::NoBulkOut:
                serial = "BARE";
                // With no bulk OUT, connect fails right after the claim, before any endpoint is
                // opened.
                device = &plug_bare(rig.bus, serial, {ep(0x81, T::Bulk), ep(0x82, T::Interrupt)});
                break;
            case Setup::NoBulkIn:
                serial = "BARE";
                // With no bulk IN, the OUT endpoint is already open, and it is closed before the
                // release.
                device = &plug_bare(rig.bus, serial, {ep(0x01, T::Bulk), ep(0x82, T::Interrupt)});
                break;
            case Setup::HeldForever:
                // The holder keeps the phone for good and its host is handed to connect, so every
                // claim is refused and the device is only opened and closed.
                holder.emplace(rig.bus, rig.phone, PhoneHolder::Mode::Forever);
                rig.probe.script({{"gvfsd-mtp"}});
                host = &holder->host();
                break;
        }
        auto dev = MtpDevice::connect(serial, rig.events, rig.platform(host));
        ASSERT_FALSE(dev.ok()) << c.behaviour;
        std::vector<std::string> chain = dev.error().chain();
        // Only the leading contexts are compared, so deeper causes in the chain may vary.
        chain.resize(std::min(chain.size(), c.chain.size()));
        EXPECT_EQ(chain, c.chain) << c.behaviour << ": " << dev.error().alt();
        std::vector<std::string> lifecycle = device->lifecycle();
        EXPECT_EQ(lifecycle, c.lifecycle) << c.behaviour;
        EXPECT_EQ(rig.events->changes.load(), 0u) << c.behaviour;
    }
}

// Two refusals give three claims and two daemon stops after one posted request. A holder that lets
// go on request yields on the second claim. One that never lets go is read twice as this program,
// and connect fails with kKorvelBusy after 46 claims and five stops.
TEST(MtpConnect, ClaimsAPhoneThatAnotherHolderLetsGo) {
    const std::string kPost = "post dev.korvel.mtp.release.SIMPHONE0001";
    struct Case {
        const char* behaviour;
        PhoneHolder::Mode mode;
        int times;
        std::deque<std::vector<std::string>> holders;
        int claims;
        std::vector<std::string> log;
        std::string error;  // empty when the phone is opened
    } cases[] = {
        {"busy for two claims", PhoneHolder::Mode::Times, 2, {}, 3, {kPost, "stop", "stop"}, ""},
        {"a Korvel process lets go when asked",
         PhoneHolder::Mode::UntilRelease,
         0,
         {},
         2,
         {kPost, "stop"},
         ""},
        {"a Korvel process that never lets go",
         PhoneHolder::Mode::Forever,
         0,
         {{"korvel"}, {"korvel"}},
         6 + 40,
         {kPost, "stop", "stop", "stop", "stop", "stop", "holders SIMPHONE0001",
          "holders SIMPHONE0001"},
         kKorvelBusy},
    };
    for (const Case& c : cases) {
        PhoneConfig config;
        config.interrupt = false;
        SimRig rig(config);
        PhoneHolder holder(rig.bus, rig.phone, c.mode, c.times, &rig.notify);
        rig.probe.script(c.holders);
        auto dev = rig.connect(&holder.host());
        EXPECT_EQ(dev.ok(), c.error.empty()) << c.behaviour;
        if (!dev.ok()) {
            EXPECT_EQ(dev.error().message(), c.error) << c.behaviour;
        }
        EXPECT_EQ(holder.claims(), c.claims) << c.behaviour;
        EXPECT_EQ(rig.log, c.log) << c.behaviour;
    }
}
