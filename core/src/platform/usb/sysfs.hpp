// The kernel's record of attached USB devices under /sys/bus/usb/devices. Its
// string files are readable without opening the device, so they need no
// permission on the device node and cause no USB traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel_core::usb {

inline constexpr const char* kSysfsUsbDevices = "/sys/bus/usb/devices";

// The kernel's name for a device: "usb<bus>" for a root hub (no ports),
// else "<bus>-<port>.<port>…".
std::string sysfs_device_name(uint8_t bus, const std::vector<uint8_t>& ports);

class SysfsDevice {
  public:
    // The node of the device at `bus`/`ports` under `root`, when there is one
    // and it is that very device: its busnum and devnum must match, since a
    // port path names whatever is plugged in there now.
    static std::optional<SysfsDevice> find(const std::string& root, uint8_t bus,
                                           const std::vector<uint8_t>& ports, uint8_t address);

    // An attribute file of the device without its trailing newline; none when
    // the file is absent (the kernel writes "serial" only for a device that
    // has one).
    std::optional<std::string> attribute(const std::string& name) const;
    // An attribute of interface `number` in configuration `config`, from the
    // node "<device>:<config>.<number>".
    std::optional<std::string> interface_attribute(uint8_t config, uint8_t number,
                                                   const std::string& name) const;

  private:
    SysfsDevice(std::string root, std::string name, std::string interface_prefix);

    std::string root_;
    std::string name_;
    std::string interface_prefix_;  // root hubs name their interfaces "<bus>-0:…"
};

}  // namespace korvel_core::usb
