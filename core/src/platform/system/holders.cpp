/*
 * Finds which other processes have a phone's USB device node open, by reading text files under the
 * sysfs and procfs roots. device_nodes turns each sysfs device whose serial file matches exactly
 * into a dev_t built from its busnum and devnum. holders then walks the numeric entries of the
 * proc root in pid order, stats every descriptor link and asks the injected matcher whether it
 * points at one of those nodes. Each matching process adds its comm name once. An unreadable
 * folder, file or number is skipped rather than reported, so a failed probe yields an empty list.
 */
#include "platform/system/holders.hpp"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>

namespace korvel_core::sys {
namespace {

// The kernel's major number for USB device nodes (/dev/bus/usb/BBB/DDD).
constexpr unsigned kUsbDeviceMajor = 189;

// Entry names in readdir order, without "." and ".."; a folder that cannot be opened gives an
// empty list.
std::vector<std::string> list_folder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(dir);
    return names;
}

// The file's first line, without its newline; none when unreadable.
std::optional<std::string> read_line(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (in.bad()) return std::nullopt;
    return line;
}

std::optional<uint32_t> parse_u32(const std::string& text) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits: a sign, a space or trailing text gives none, and so does a
    // value above 4294967295, through result_out_of_range.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

}  // namespace

bool is_char_device_node(const struct stat& target, dev_t node) {
    return S_ISCHR(target.st_mode) && target.st_rdev == node;
}

std::vector<dev_t> ProcHolderProbe::device_nodes(const std::string& serial) const {
    std::vector<dev_t> nodes;
    std::string devices = roots_.sys + "/bus/usb/devices";
    std::vector<std::string> names = list_folder(devices);
    // Sorting makes the order of the nodes independent of readdir order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string dir = devices + "/" + name;
        auto s = read_line(dir + "/serial");
        if (!s || *s != serial) continue;
        auto bus = read_line(dir + "/busnum");
        auto dev = read_line(dir + "/devnum");
        auto b = bus ? parse_u32(*bus) : std::nullopt;
        auto d = dev ? parse_u32(*dev) : std::nullopt;
        // A zero bus or device number is skipped, since subtracting 1 from it would wrap around.
        if (!b || !d || *b == 0 || *d == 0) continue;
        // Example: busnum 3 and devnum 5 give minor (3 - 1) * 128 + (5 - 1) = 260.
        nodes.push_back(makedev(kUsbDeviceMajor, (*b - 1) * 128 + (*d - 1)));
    }
    return nodes;
}

std::vector<std::string> ProcHolderProbe::holders(const std::string& serial, uint32_t own_pid) {
    std::vector<std::string> out;
    std::vector<dev_t> nodes = device_nodes(serial);
    if (nodes.empty()) return out;

    std::vector<uint32_t> pids;
    for (const std::string& name : list_folder(roots_.proc)) {
        if (auto pid = parse_u32(name)) pids.push_back(*pid);
    }
    std::sort(pids.begin(), pids.end());

    for (uint32_t pid : pids) {
        if (pid == own_pid) continue;
        std::string base = roots_.proc + "/" + std::to_string(pid);
        bool holds = false;
        for (const std::string& fd : list_folder(base + "/fd")) {
            struct stat st {};
            // stat follows the fd link to its target; a descriptor that closed meanwhile or may
            // not be read is passed over.
            if (::stat((base + "/fd/" + fd).c_str(), &st) != 0) continue;
            holds = std::any_of(nodes.begin(), nodes.end(),
                                [&](dev_t node) { return match_(st, node); });
            if (holds) break;
        }
        if (!holds) continue;
        auto comm = read_line(base + "/comm");
        // Names are compared as text, so two processes with the same comm appear once, at the
        // place of the lower pid.
        if (!comm || comm->empty()) continue;
        if (std::find(out.begin(), out.end(), *comm) == out.end()) out.push_back(*comm);
    }
    return out;
}

HolderProbe& HolderProbe::system() {
    static HolderProbe* probe = new ProcHolderProbe();  // never destroyed
    return *probe;
}

}  // namespace korvel_core::sys
