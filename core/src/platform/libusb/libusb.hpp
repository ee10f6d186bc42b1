// The USB host on libusb-1.0, for programs that reach real phones. Nothing
// below a program picks it: the MTP driver is handed a UsbHost.
#pragma once

#include "platform/usb/usb.hpp"

namespace korvel_core::usb {

// The libusb-1.0 host; process-wide and never destroyed.
UsbHost& libusb_host();

}  // namespace korvel_core::usb
