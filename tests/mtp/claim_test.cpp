/*
 * Tests three pieces of phone claiming: whether a USB interface counts as MTP, the busy message
 * built from the names of holding processes, and seize_interface's escalation. In that escalation
 * a claim callback is retried after a release request is posted and the camera daemon stopped,
 * with fixed sleeps between tries. When another process of this program holds the phone it gets a
 * longer grace period, and at the end a message names the holders. ClaimRig wires a recording
 * notifier, camera daemon, scripted holder probe and fake clock into one Platform, so every side
 * effect lands in one ordered log and sleeps are recorded instead of waited. The release tests
 * cover the notification name built from a serial and the Watch that hears requests for its
 * serial.
 */
#include "mtp/claim.hpp"

#include <gtest/gtest.h>

#include "mtp/release.hpp"
#include "testing/lib/fake_clock.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/phone/system_fakes.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace std::chrono_literals;
using korvel_testing::EventLog;

namespace {

// The message used when a holder is another process of this program; the busy-message cases show
// it wins over every other holder and matches that name in any letter case.
const char* const kKorvelBusy =
    "the phone is busy in another Korvel window (Finder or the explorer); try again when its "
    "transfer finishes";
// The generic message used when no holder other than the camera daemon is known.
const char* const kOtherApp =
    "the phone is in use by another app (Image Capture, Photos, Android File Transfer, "
    "OpenMTP\xE2\x80\xA6); quit it, then unplug and replug the phone";

// What the escalation talks to, each part logging into one list.
struct ClaimRig {
    // Each entry in holders answers one read of the phone's holders, in order; the probe logs each
    // read as holders followed by the serial.
    explicit ClaimRig(std::deque<std::vector<std::string>> holders)
        : probe(&log, std::move(holders)) {}

    korvel_testing::TempFolder dir;
    EventLog log;
    korvel_testing::RecordingNotify notify{&log, dir.path() + "/notify"};
    korvel_testing::RecordingCameraDaemon camera{&log};
    korvel_testing::ScriptedHolderProbe probe;
    korvel_testing::FakeClock clock;
    // Declared last, so the temp folder, log and fakes whose addresses it takes are built before
    // it and destroyed after it.
    Platform platform{nullptr, &notify, &camera, &probe, &clock, nullptr, 1};
};

// n copies of d, for writing expected sleep lists.
std::vector<Clock::Duration> repeat(Clock::Duration d, int n) {
    return std::vector<Clock::Duration>(static_cast<size_t>(n), d);
}

// a followed by b, for sleep lists with two phases.
std::vector<Clock::Duration> concat(std::vector<Clock::Duration> a,
                                    const std::vector<Clock::Duration>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// An interface is MTP if its class is 6, or if its name equals MTP ignoring ASCII case; a longer
// name that merely contains MTP does not count.
TEST(Claim, MtpInterfaceIsStillImageClassOrNamedMtp) {
    struct Case {
        const char* behaviour;
        uint8_t klass;
        std::string name;
        bool mtp;
    } cases[] = {
        {"still-image class", 6, "", true},
        {"vendor class named MTP", 255, "MTP", true},
        {"the name in any ASCII case", 255, "mtp", true},
        {"a longer name is not MTP", 255, "MTP device", false},
        {"vendor class without a name", 255, "", false},
        {"mass storage", 8, "ADB", false},
    };
    for (const Case& c : cases) {
        usb::InterfaceInfo info;
        info.interface_class = c.klass;
        info.name = c.name;
        EXPECT_EQ(is_mtp_interface(info), c.mtp) << c.behaviour;
    }
}

// busy_message uses the own-program text if any holder is exactly korvel ignoring case; otherwise
// it lists the holders in their order, drops only the exact lower-case camera daemon name, and
// falls back to the generic text when nothing is left.
TEST(Claim, BusyMessageNamesTheHolder) {
    struct Case {
        const char* behaviour;
        std::vector<std::string> holders;
        std::string text;
    } cases[] = {
        {"a Korvel process wins over everything", {"gvfsd-mtp", "korvel"}, kKorvelBusy},
        {"Korvel's name in capitals is still Korvel", {"KORVEL"}, kKorvelBusy},
        {"only the camera daemon", {"ptpcamerad"}, kOtherApp},
        {"nobody known", {}, kOtherApp},
        {"the camera daemon is left out of the names",
         {"ptpcamerad", "gvfsd-mtp"},
         "the phone is in use by gvfsd-mtp; quit it, then unplug and replug the phone"},
        {"several names in list order",
         {"shotwell", "ptpcamerad", "gvfsd-mtp"},
         "the phone is in use by shotwell, gvfsd-mtp; quit it, then unplug and replug the phone"},
        {"only the exact daemon name is dropped",
         {"PTPCAMERAD"},
         "the phone is in use by PTPCAMERAD; quit it, then unplug and replug the phone"},
        {"a name that only contains korvel is someone else",
         {"korvel-agent"},
         "the phone is in use by korvel-agent; quit it, then unplug and replug the phone"},
    };
    for (const Case& c : cases) EXPECT_EQ(busy_message(c.holders), c.text) << c.behaviour;
}

// After the first failed claim the release request is posted once, then the camera daemon is
// stopped before each retry, and a 150 ms sleep follows every failed claim that came after a stop.
// Three failures thus give four claims, three stops and two sleeps; endless failure ends after six
// claims, five stops and five sleeps, reads the holders, and wraps the last claim's error in the
// busy message.
TEST(Claim, SeizeEscalatesInOrder) {
    const std::string kPost = "post dev.korvel.mtp.release.SER";
    struct Case {
        const char* behaviour;
        int failures;  // claims that fail before one succeeds (-1: all fail)
        std::deque<std::vector<std::string>> holders;
        std::vector<std::string> log;
        std::vector<Clock::Duration> sleeps;
        std::string context;  // empty when the claim succeeds
    } cases[] = {
        {"a free interface is simply claimed", 0, {}, {"claim"}, {}, ""},
        {"the release request goes out once, before the first daemon stop",
         3,
         {},
         {"claim", kPost, "stop", "claim", "stop", "claim", "stop", "claim"},
         repeat(150ms, 2),
         ""},
        {"an app that keeps the phone is named after five rounds",
         -1,
         {{"gvfsd-mtp"}},
         {"claim", kPost, "stop", "claim", "stop", "claim", "stop", "claim", "stop", "claim",
          "stop", "claim", "holders SER"},
         repeat(150ms, 5),
         "the phone is in use by gvfsd-mtp; quit it, then unplug and replug the phone"},
    };
    for (const Case& c : cases) {
        ClaimRig rig(c.holders);
        EventLog& log = rig.log;

        int claims = 0;
        auto claim = [&]() -> Result<std::unique_ptr<usb::Interface>> {
            log.push_back("claim");
            // With failures 3, calls 1 to 3 fail and the fourth returns an empty interface; -1
            // makes every call fail.
            if (c.failures < 0 || claims++ < c.failures) return Error("LIBUSB_ERROR_BUSY");
            return std::unique_ptr<usb::Interface>();
        };
        auto r = seize_interface(claim, "SER", rig.platform);
        EXPECT_EQ(r.ok(), c.context.empty()) << c.behaviour;
        if (!r.ok()) {
            // The chain holds the busy message with the claim's own error beneath it.
            EXPECT_EQ(r.error().chain(), (std::vector<std::string>{c.context, "LIBUSB_ERROR_BUSY"}))
                << c.behaviour;
        }
        EXPECT_EQ(log, c.log) << c.behaviour;
        EXPECT_EQ(rig.clock.sleeps(), c.sleeps) << c.behaviour;
    }
}

// When the holder read after the sixth failed claim names this program, claiming goes on for up to
// 40 more tries with 100 ms before each, 4 seconds in all. In the first case claims 7 to 16 fail
// and the 17th succeeds after 11 grace sleeps; in the others all 40 fail, the holders are read
// again, and the message follows that second read.
TEST(Claim, AnotherKorvelProcessGetsFourSecondsMore) {
    struct Case {
        const char* behaviour;
        int grace_failures;  // claims in the grace period that fail (-1: all)
        std::deque<std::vector<std::string>> holders;
        int claims;
        int holder_reads;
        std::vector<Clock::Duration> sleeps;
        std::string context;
    } cases[] = {
        {"the other window lets go after a second",
         10,
         {{"korvel"}},
         6 + 11,
         1,
         concat(repeat(150ms, 5), repeat(100ms, 11)),
         ""},
        {"it never lets go: holders are read again for the message",
         -1,
         {{"korvel"}, {"korvel", "gvfsd-mtp"}},
         6 + 40,
         2,
         concat(repeat(150ms, 5), repeat(100ms, 40)),
         kKorvelBusy},
        {"it let go but someone else took the phone",
         -1,
         {{"Korvel"}, {"shotwell"}},
         6 + 40,
         2,
         concat(repeat(150ms, 5), repeat(100ms, 40)),
         "the phone is in use by shotwell; quit it, then unplug and replug the phone"},
    };
    for (const Case& c : cases) {
        ClaimRig rig(c.holders);
        EventLog& log = rig.log;

        int claims = 0;
        auto claim = [&]() -> Result<std::unique_ptr<usb::Interface>> {
            ++claims;
            // Claims 1 to 6 cover the ordinary escalation; grace_failures counts only the claims
            // after them.
            if (c.grace_failures < 0 || claims <= 6 + c.grace_failures) return Error("busy");
            return std::unique_ptr<usb::Interface>();
        };
        auto r = seize_interface(claim, "SER", rig.platform);
        EXPECT_EQ(r.ok(), c.context.empty()) << c.behaviour;
        if (!r.ok()) {
            EXPECT_EQ(r.error().message(), c.context) << c.behaviour;
        }
        EXPECT_EQ(claims, c.claims) << c.behaviour;
        EXPECT_EQ(std::count(log.begin(), log.end(), "holders SER"), c.holder_reads) << c.behaviour;
        EXPECT_EQ(rig.clock.sleeps(), c.sleeps) << c.behaviour;
    }
}

// The release name is a fixed prefix plus the serial; a serial with an embedded NUL gives no name
// at all.
TEST(Release, NameCarriesTheSerialUnlessItHasANul) {
    EXPECT_EQ(release::name("R58M123"), "dev.korvel.mtp.release.R58M123");
    EXPECT_EQ(release::name(std::string("R5\0X", 4)), std::nullopt);
}

TEST(Release, WatchSeesRequestsFromOthersOnly) {
    korvel_testing::TempFolder dir;
    sys::FileNotify notify(dir.path() + "/notify");
    auto watch = release::Watch::create("SER", notify);
    ASSERT_TRUE(watch.has_value());
    EXPECT_FALSE(watch->requested()) << "registering is not a request";

    release::request("OTHER", notify);
    EXPECT_FALSE(watch->requested()) << "another phone's request";
    release::request("SER", notify);
    EXPECT_TRUE(watch->requested());
    EXPECT_FALSE(watch->requested()) << "one request answers once";

    release::Watch moved = std::move(*watch);
    release::request("SER", notify);
    EXPECT_TRUE(moved.requested()) << "a moved watch keeps its registration";

    // A serial with a NUL gives no watch, and neither does a notify file whose parent folder is
    // missing.
    EXPECT_FALSE(release::Watch::create(std::string("S\0R", 3), notify).has_value());
    sys::FileNotify unusable(dir.path() + "/missing/parent/notify");
    EXPECT_FALSE(release::Watch::create("SER", unusable).has_value())
        << "a failed registration gives no watch";
}
