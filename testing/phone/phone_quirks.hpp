// Behaviours of real phones that the object layer and the opening of a phone
// must cope with, put onto a simulated phone: a locked phone that offers no
// storage, property lists that are incomplete or malformed, and a phone held
// by another process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mtp/release.hpp"
#include "platform/usb/usb.hpp"
#include "testing/phone/sim_phone.hpp"

namespace korvel_testing {

// GetStorageIDs answers an empty list the first `times` times (-1: always),
// as a phone does until its owner unlocks it and allows access.
void lock_storages(SimPhone& phone, int times);

// Ways a phone's GetObjectPropList answer goes wrong. Each applies to the
// object `victim` where it names one object.
enum class PropListFault {
    MissingName,  // the victim has no ObjectFileName element
    MissingSize,  // the victim has no ObjectSize element
    TextSize,     // the victim's size is a string
    TextFormat,   // the victim's format is a string
    Int8Size,     // the victim's size is an INT8 of -1
    Int128Size,   // the victim's size is a 128-bit integer
    NoDates,      // DateModified is refused
    NoNames,      // ObjectFileName is refused
    Truncated,    // every list loses its last four bytes
};

// Replaces GetObjectPropList with one built here from the phone's store
// (depth 0 and 1, one property at a time), with `fault` applied.
void break_prop_lists(SimPhone& phone, PropListFault fault, uint32_t victim = 0);

// Refuses GetObjectPropList altogether, as phones without it do.
void refuse_prop_lists(SimPhone& phone);

// Another process holding the phone's MTP interface, so that claims through
// `host()` fail while it does: for the first `times` claims, until a release
// request for the phone is posted (it watches the notification like a Korvel
// process), or forever.
class PhoneHolder {
  public:
    enum class Mode { Times, UntilRelease, Forever };

    PhoneHolder(SimBus& bus, SimPhone& phone, Mode mode, int times = 0,
                korvel_core::sys::Notify* notify = nullptr);
    ~PhoneHolder();

    // A USB host in front of the bus whose devices consult the holder on
    // every claim.
    korvel_core::usb::UsbHost& host();
    int claims() const { return claims_; }

  private:
    class Host;
    class Device;
    void before_claim();

    SimBus& bus_;
    SimPhone& phone_;
    Mode mode_;
    int times_;
    int claims_ = 0;
    bool held_ = true;
    std::optional<korvel_core::mtp::release::Watch> watch_;
    std::unique_ptr<Host> host_;
};

}  // namespace korvel_testing
