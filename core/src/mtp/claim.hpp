// Taking a phone's MTP interface for this process, even when someone else
// holds it. The claim escalates: ask other Korvel processes to let go, stop
// the camera daemon between attempts, look up who holds the phone, give a
// Korvel holder a few seconds more, and finally fail with a message that
// names the holder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "mtp/platform.hpp"
#include "platform/usb/usb.hpp"

namespace korvel_core::mtp {

namespace claim_timing {
using std::chrono::milliseconds;
inline constexpr int CAMERA_ROUNDS = 5;
inline constexpr milliseconds CAMERA_ROUND_SLEEP{150};
inline constexpr milliseconds KORVEL_GRACE{4000};
inline constexpr milliseconds KORVEL_GRACE_SLEEP{100};
}  // namespace claim_timing

// Still-image class (6), or an interface string "MTP" in any ASCII case.
bool is_mtp_interface(const usb::InterfaceInfo& interface);

// Stops the camera daemon so that it lets go of the phone; never fails.
void kill_ptpcamerad(sys::CameraDaemon& camera);

// Names of the processes other than this one that hold the phone; empty when
// unknown.
std::vector<std::string> interface_holders(const std::string& serial, const Platform& platform);

// True for Korvel's own process name, in any ASCII case.
bool is_korvel_process(const std::string& name);

// The message for a phone that stays claimed by `holders`.
std::string busy_message(const std::vector<std::string>& holders);

using ClaimFn = std::function<Result<std::unique_ptr<usb::Interface>>()>;

// Claims with the whole escalation; on failure the last claim error with the
// busy message as its context. Blocks for about a second, or five while
// another Korvel process holds the phone.
Result<std::unique_ptr<usb::Interface>> seize_interface(const ClaimFn& claim,
                                                        const std::string& serial,
                                                        const Platform& platform);
Result<std::unique_ptr<usb::Interface>> seize_interface(usb::Device& device, uint8_t number,
                                                        const std::string& serial,
                                                        const Platform& platform);

}  // namespace korvel_core::mtp
