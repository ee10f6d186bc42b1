// The USB host on libusb-1.0, for programs that reach real phones. Nothing
// below a program picks it: the MTP driver is handed a UsbHost.
//
// What it does:
// - lists the bus; serial, product and interface names come from sysfs where
//   the device has a node there (no permission on the device needed), else
//   from its string descriptors;
// - opens a device and claims an interface in the alternate setting the
//   kernel reports active; a kernel driver bound to it is set aside while
//   we hold it;
// - bulk and interrupt endpoints: queued transfers that complete in
//   submission order, cancel, and a blocking transfer; one libusb context
//   and one event thread for the whole process.
// What it does not do:
// - no hotplug callbacks: a caller lists the bus again to see a phone come
//   or go;
// - no isochronous endpoints, no control transfers beyond reading string
//   descriptors, no change of alternate setting, no halt clearing or reset;
// - no udev rule of its own: a device node the user may not open fails with
//   libusb's access error.
#pragma once

#include "platform/usb/usb.hpp"

namespace korvel_core::usb {

// The libusb-1.0 host; process-wide and never destroyed.
UsbHost& libusb_host();

}  // namespace korvel_core::usb
