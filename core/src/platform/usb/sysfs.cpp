/*
 * Locates a USB device's folder under a sysfs root and reads its text attributes. find builds the
 * kernel's name from the bus and port path and accepts it only when busnum and devnum read back as
 * the expected bus and address. The resulting SysfsDevice keeps the root, that name and the prefix
 * its interface folders use. Every attribute read opens the file, reads at most 4096 bytes and
 * drops one trailing newline.
 */
#include "platform/usb/sysfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace korvel_core::usb {
namespace {

// Attribute files are small; a larger one is not what we look for.
constexpr size_t kMaxAttributeBytes = 4096;

std::optional<std::string> read_attribute(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // An absent file gives none, which callers can tell apart from a present but empty one.
    if (!fd.valid()) return std::nullopt;
    // One that is there but will not be read counts as empty.
    std::string text = read_all(fd.get(), kMaxAttributeBytes).value_or("");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::optional<unsigned long> read_number(const std::string& path) {
    auto text = read_attribute(path);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text->c_str(), &end, 10);
    // Anything left after the digits, even a space, makes the value none.
    if (*end != '\0') return std::nullopt;
    return value;
}

}  // namespace

std::string sysfs_device_name(uint8_t bus, const std::vector<uint8_t>& ports) {
    if (ports.empty()) return strf("usb%u", bus);
    std::string name = strf("%u-", bus);
    // Example: bus 1 with ports {2, 3} gives "1-2.3".
    for (size_t i = 0; i < ports.size(); ++i) name += strf(i ? ".%u" : "%u", ports[i]);
    return name;
}

SysfsDevice::SysfsDevice(std::string root, std::string name, std::string interface_prefix)
    : root_(std::move(root)),
      name_(std::move(name)),
      interface_prefix_(std::move(interface_prefix)) {}

std::optional<SysfsDevice> SysfsDevice::find(const std::string& root, uint8_t bus,
                                             const std::vector<uint8_t>& ports, uint8_t address) {
    std::string name = sysfs_device_name(bus, ports);
    std::string dir = root + "/" + name + "/";
    // An optional that holds nothing compares unequal to any number, so a missing or non-numeric
    // busnum or devnum rejects the device.
    if (read_number(dir + "busnum") != bus || read_number(dir + "devnum") != address) {
        return std::nullopt;
    }
    // Example: the root hub of bus 2 is "usb2", but its interface folders are named like
    // "2-0:1.0".
    std::string prefix = ports.empty() ? strf("%u-0", bus) : name;
    return SysfsDevice(root, std::move(name), std::move(prefix));
}

std::optional<std::string> SysfsDevice::attribute(const std::string& name) const {
    return read_attribute(root_ + "/" + name_ + "/" + name);
}

std::optional<std::string> SysfsDevice::interface_attribute(uint8_t config, uint8_t number,
                                                            const std::string& name) const {
    return read_attribute(strf("%s/%s:%u.%u/%s", root_.c_str(), interface_prefix_.c_str(), config,
                               number, name.c_str()));
}

}  // namespace korvel_core::usb
