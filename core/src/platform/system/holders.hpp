// Who holds a phone: the names of the processes that have its USB device node
// open. Used only to word the message when a phone cannot be claimed, so every
// failure of the probe is an empty answer, never an error.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel_core::sys {

class HolderProbe {
  public:
    virtual ~HolderProbe() = default;

    // Process names holding the phone with this USB serial, leaving out
    // `own_pid`; in the order first seen, without repeats; empty when unknown.
    virtual std::vector<std::string> holders(const std::string& serial, uint32_t own_pid) = 0;

    // The /proc and /sys probe of this machine; never destroyed.
    static HolderProbe& system();
};

// True when `target` (the stat of what an open descriptor points at) is the
// character device `node`.
bool is_char_device_node(const struct stat& target, dev_t node);

// Where the probe reads the kernel's views of processes and devices.
struct ProbeRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
};

// Finds the phone in <sys>/bus/usb/devices by its serial (busnum, devnum),
// then scans <proc>/[0-9]*/fd for descriptors on its device node, major 189,
// minor (bus - 1) * 128 + (dev - 1); names come from <proc>/<pid>/comm.
// Processes are visited in increasing pid order. Descriptors of other users'
// processes are unreadable without privileges and are passed over.
class ProcHolderProbe final : public HolderProbe {
  public:
    using NodeMatch = std::function<bool(const struct stat& target, dev_t node)>;

    explicit ProcHolderProbe(ProbeRoots roots = {}, NodeMatch match = is_char_device_node)
        : roots_(std::move(roots)), match_(std::move(match)) {}

    std::vector<std::string> holders(const std::string& serial, uint32_t own_pid) override;

    // The device nodes of every USB device whose serial is exactly `serial`.
    std::vector<dev_t> device_nodes(const std::string& serial) const;

  private:
    ProbeRoots roots_;
    NodeMatch match_;
};

}  // namespace korvel_core::sys
