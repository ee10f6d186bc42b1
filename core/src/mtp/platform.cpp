/*
 * Builds the Platform for this machine from the given USB host and process-wide system objects,
 * with this process's id as own_pid; upload_tokens stays unset.
 */
#include "mtp/platform.hpp"

#include <unistd.h>

namespace korvel_core::mtp {

Platform Platform::local(usb::UsbHost& usb) {
    return Platform{&usb,
                    &sys::Notify::system(),
                    &sys::CameraDaemon::system(),
                    &sys::HolderProbe::system(),
                    &Clock::system(),
                    &Environment::process(),
                    static_cast<uint32_t>(::getpid())};
}

}  // namespace korvel_core::mtp
