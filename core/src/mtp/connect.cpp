// Opening a phone: from a serial number to an open MTP session.
#include <optional>

#include "mtp/bridge.hpp"
#include "mtp/claim.hpp"
#include "mtp/device.hpp"
#include "mtp/usb_link.hpp"

namespace korvel_core::mtp {
namespace {

// The phone's count of arrived events, kept alive with its change state.
std::shared_ptr<const std::atomic<uint64_t>> arrival_count(
    const std::shared_ptr<DeviceEvents>& events) {
    return {events, &events->arrived};
}

}  // namespace

LinkEndpoints link_endpoints(const std::vector<usb::EndpointDescriptor>& endpoints) {
    LinkEndpoints picked;
    for (const usb::EndpointDescriptor& ep : endpoints) {
        if (ep.type == usb::TransferType::Bulk && ep.direction == usb::Direction::Out)
            picked.bulk_out = ep;
        else if (ep.type == usb::TransferType::Bulk && ep.direction == usb::Direction::In)
            picked.bulk_in = ep;
        else if (ep.type == usb::TransferType::Interrupt && ep.direction == usb::Direction::In)
            picked.interrupt_in = ep;
    }
    return picked;
}

Result<MtpDevice> MtpDevice::connect(const std::string& serial,
                                     std::shared_ptr<DeviceEvents> events,
                                     const Platform& platform) {
    // A camera daemon that already holds the phone is asked first, so the
    // phone is shared instead of taken away from it. This program installs
    // no bridge, so the USB path below is the one that runs.
    if (std::unique_ptr<icc::IccLink> shared = icc::IccLink::open(serial, events)) {
        MtpDevice dev(std::make_unique<BridgeTransport>(std::move(shared)), std::nullopt, platform);
        dev.session().follow_events(arrival_count(events));
        dev.session().refresh_storage();
        events->changes.fetch_add(1);
        debug_log(strf("%s: sharing the phone through ptpcamerad", serial.c_str()), *platform.env);
        return dev;
    }

    std::vector<usb::DeviceInfo> devices = KTRY_CTX(platform.usb->enumerate(), "USB enumerate");

    const usb::DeviceInfo* found = nullptr;
    uint8_t number = 0;
    for (const usb::DeviceInfo& d : devices) {
        if (d.serial != serial) continue;
        for (const usb::InterfaceInfo& i : d.interfaces) {
            if (is_mtp_interface(i)) {
                found = &d;
                number = i.number;
                break;
            }
        }
        if (found) break;
    }
    if (!found) return Error("MTP device " + serial + " not found");

    // Declared in the order they are taken, so that a failure releases them
    // in reverse: endpoints, then the interface, then the device.
    std::unique_ptr<usb::Device> device = KTRY_CTX(platform.usb->open(*found), "open USB device");
    std::unique_ptr<usb::Interface> interface =
        KTRY(seize_interface(*device, number, serial, platform));

    LinkEndpoints eps = link_endpoints(interface->endpoints());
    if (!eps.bulk_out) return Error("no bulk OUT");
    std::unique_ptr<usb::Endpoint> bulk_out =
        KTRY_CTX(interface->open_endpoint(eps.bulk_out->address), "open bulk OUT");
    if (!eps.bulk_in) return Error("no bulk IN");
    std::unique_ptr<usb::Endpoint> bulk_in =
        KTRY_CTX(interface->open_endpoint(eps.bulk_in->address), "open bulk IN");

    auto link =
        std::make_unique<UsbLink>(std::move(device), std::move(interface), std::move(bulk_in),
                                  std::move(bulk_out), 1, *platform.env);
    // Whatever a previous session left on bulk IN would be read as the reply
    // to OpenSession.
    link->drain_in();
    // On failure the link goes with the error, sending CloseSession.
    KTRY(link->open_session());

    debug_log(eps.interrupt_in ? strf("interrupt endpoint: Some(%u)", eps.interrupt_in->address)
                               : std::string("interrupt endpoint: None"),
              *platform.env);
    if (eps.interrupt_in)
        link->set_listener(EventListener::start(link->interface(), eps.interrupt_in->address,
                                                events, *platform.env));

    MtpDevice dev(std::make_unique<UsbTransport>(std::move(link)),
                  release::Watch::create(serial, *platform.notify), platform);
    dev.session().follow_events(arrival_count(events));
    // A locked phone offers no storage yet; list_dir asks again later.
    dev.session().refresh_storage();
    // Every new session counts as a change: the phone may have changed while
    // no listener ran.
    events->changes.fetch_add(1);
    return dev;
}

}  // namespace korvel_core::mtp
