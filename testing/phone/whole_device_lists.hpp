// Whole-device object property lists on the simulated phone: GetObjectPropList
// for every object at once, in the three forms phones answer (object 0 with
// full depth, the root with full depth, the root with depth 0), each of which
// a phone may refuse, and the ways such lists come back broken. Requests of
// any other form go to the phone's own handler, unless the fault is one that
// changes them too.
#pragma once

#include <cstdint>
#include <set>

#include "testing/phone/sim_phone.hpp"

namespace korvel_testing {

enum class WholeDeviceForm { Handle0Deep, RootDeep, RootFlat };

enum class WholeDeviceFault {
    None,
    Empty,         // every whole-device list has no elements
    NoStorageIds,  // StorageID is refused
    NoParents,     // ParentObject is refused
    TextParent,    // the victim's ParentObject is a string
    Unparseable,   // every list loses its last byte
    // The depth is ignored, here and in depth-1 lists: every list describes
    // only the object asked about, handles 0 and 0xFFFFFFFF as a folder "/".
    OnlyItself,
};

struct WholeDeviceConfig {
    std::set<WholeDeviceForm> answered{WholeDeviceForm::Handle0Deep, WholeDeviceForm::RootDeep,
                                       WholeDeviceForm::RootFlat};
    WholeDeviceFault fault = WholeDeviceFault::None;
    uint32_t victim = 0;
    uint16_t refusal = 0xA808;  // Specification_By_Depth_Unsupported
};

// Installs the whole-device forms on `phone`, in front of its handler.
void serve_whole_device_lists(SimPhone& phone, WholeDeviceConfig config);

}  // namespace korvel_testing
