// The device scan: every phone both backends can see, ADB first.
#include "src/app/inner.hpp"
#include "src/app/status_text.hpp"

namespace korvel {

namespace {

// A backend that cannot enumerate (no `adb` installed, no USB access)
// contributes nothing; the other may still find the phone.
void append_found(std::vector<Conn>& out, const std::shared_ptr<DeviceBackend>& backend,
                  const char* label) {
    if (!backend) return;
    auto found = backend->list_devices();
    if (!found.ok()) return;
    for (korvel_core::DeviceInfo& d : *found) {
        out.push_back(Conn{std::move(d.serial), std::move(d.name), label, backend});
    }
}

}  // namespace

void Inner::spawn_scan() {
    status.scan_started();
    status.show(status_text::kScanning);
    auto job = [tx = tx, wake = wake, adb = adb, mtp = mtp] {
        std::vector<Conn> found;
        append_found(found, adb, "ADB");
        append_found(found, mtp, "MTP");
        deliver(tx, *wake, BackendMsg{BackendMsg::Devices{std::move(found)}});
    };
    if (!start(std::move(job), status_text::error)) status.scan_ended();
}

std::vector<DeviceGroup> Inner::device_groups() const {
    std::vector<DeviceGroup> groups;
    for (const Conn& c : conns) {
        DeviceGroup* group = nullptr;
        for (DeviceGroup& g : groups) {
            if (g.serial == c.serial) group = &g;
        }
        if (!group) {
            groups.push_back(DeviceGroup{c.serial, c.name, {c}});
            continue;
        }
        // ADB names a phone by its model, which reads better than the USB
        // product string MTP offers.
        if (std::string_view(c.label) == "ADB") group->name = c.name;
        group->conns.push_back(c);
    }
    return groups;
}

}  // namespace korvel
