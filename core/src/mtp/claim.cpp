/*
 * Decides whether a USB interface is the phone's MTP interface, and takes that interface for this
 * process through escalating attempts. The escalation goes from a plain claim, to one release
 * request to other Korvel processes, to rounds that stop the camera daemon and retry, to a longer
 * grace while a Korvel process holds the phone. If all of these fail, it returns the last claim
 * error with a message naming the holders. The claim is passed in as a callable, so the device
 * overload only wraps device.claim. All waiting goes through the platform's clock, with the limits
 * from claim_timing.
 */
#include "mtp/claim.hpp"

#include <algorithm>

#include "mtp/release.hpp"

namespace korvel_core::mtp {
namespace {

// USB still-image class, which PTP and MTP phones use.
constexpr uint8_t kStillImageClass = 6;

// Only A–Z are lowered, and the match holds only when both strings end together: "mtp" matches
// "MTP", but "MTPX" and "MT" do not. `b` must be NUL-terminated.
bool equals_ascii_nocase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

}  // namespace

bool is_mtp_interface(const usb::InterfaceInfo& interface) {
    return interface.interface_class == kStillImageClass ||
           equals_ascii_nocase(interface.name, "MTP");
}

void kill_ptpcamerad(sys::CameraDaemon& camera) {
    camera.stop();
}

std::vector<std::string> interface_holders(const std::string& serial, const Platform& platform) {
    return platform.holders->holders(serial, platform.own_pid);
}

bool is_korvel_process(const std::string& name) {
    return equals_ascii_nocase(name, "korvel");
}

// A Korvel holder takes precedence over every other name. Otherwise ptpcamerad is left out of the
// list, e.g. {"ptpcamerad", "Photos"} gives "in use by Photos". When no name remains, including
// when the holders are unknown, the generic message is used.
std::string busy_message(const std::vector<std::string>& holders) {
    if (std::any_of(holders.begin(), holders.end(), is_korvel_process))
        return "the phone is busy in another Korvel window (Finder or the explorer); try again "
               "when "
               "its transfer finishes";
    std::string others;
    for (const std::string& h : holders) {
        if (h == "ptpcamerad") continue;
        if (!others.empty()) others += ", ";
        others += h;
    }
    if (others.empty())
        return "the phone is in use by another app (Image Capture, Photos, Android File Transfer, "
               "OpenMTP…); quit it, then unplug and replug the phone";
    return "the phone is in use by " + others + "; quit it, then unplug and replug the phone";
}

Result<std::unique_ptr<usb::Interface>> seize_interface(const ClaimFn& claim,
                                                        const std::string& serial,
                                                        const Platform& platform) {
    using namespace claim_timing;
    auto first = claim();
    if (first.ok()) return first;
    Error last = std::move(first).error();

    // Another Korvel process lets go when asked; ask once, before anything
    // harsher.
    release::request(serial, *platform.notify);

    Clock& clock = *platform.clock;
    // Each round stops the daemon before claiming, so one that restarts gets stopped again: 5
    // rounds with 150 ms sleeps wait about 750 ms.
    for (int round = 0; round < CAMERA_ROUNDS; ++round) {
        kill_ptpcamerad(*platform.camera);
        auto r = claim();
        if (r.ok()) return r;
        last = std::move(r).error();
        clock.sleep_for(CAMERA_ROUND_SLEEP);
    }

    std::vector<std::string> holders = interface_holders(serial, platform);
    // A Korvel holder may be in the middle of a transfer and lets go at its
    // end: give it longer.
    if (std::any_of(holders.begin(), holders.end(), is_korvel_process)) {
        auto start = clock.now();
        // Time is measured through clock.now, so the loop retries in 100 ms steps for 4000 ms,
        // about 40 claims. Afterwards the holders are read again so the message names whoever
        // holds the phone now.
        while (clock.now() - start < KORVEL_GRACE) {
            clock.sleep_for(KORVEL_GRACE_SLEEP);
            auto r = claim();
            if (r.ok()) return r;
            last = std::move(r).error();
        }
        holders = interface_holders(serial, platform);
    }
    return std::move(last).with_context(busy_message(holders));
}

Result<std::unique_ptr<usb::Interface>> seize_interface(usb::Device& device, uint8_t number,
                                                        const std::string& serial,
                                                        const Platform& platform) {
    return seize_interface([&] { return device.claim(number); }, serial, platform);
}

}  // namespace korvel_core::mtp
