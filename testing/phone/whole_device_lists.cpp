/*
 * Replaces the phone's GetObjectPropList handler with one that spots whole-device requests by
 * their handle and depth parameters, refuses forms missing from the config, and packs one property
 * for every stored object, bending the reply as the configured fault says. The earlier handler is
 * captured once, at install time, so requests of no whole-device form still reach it; installing
 * twice chains the wrappers.
 */
#include "testing/phone/whole_device_lists.hpp"

#include <optional>

#include "testing/phone/ptp_wire.hpp"

namespace korvel_testing {

using namespace ptp;

namespace {

std::optional<WholeDeviceForm> form_of(uint32_t handle, uint32_t depth) {
    // Parameter 0 is the object handle and parameter 4 the depth; any other pair, such as handle 5
    // with depth 0, is no whole-device form.
    if (handle == 0 && depth == 0xFFFFFFFF) return WholeDeviceForm::Handle0Deep;
    if (handle == 0xFFFFFFFF && depth == 0xFFFFFFFF) return WholeDeviceForm::RootDeep;
    if (handle == 0xFFFFFFFF && depth == 0) return WholeDeviceForm::RootFlat;
    return std::nullopt;
}

// A list of the one object `handle`; the storage root when it names none.
PhoneReply describe_itself(const PhoneStore& store, uint32_t handle, uint16_t prop) {
    PhoneObject root;
    root.handle = handle;
    root.name = "/";
    root.format = FORMAT_ASSOCIATION;
    // Both 0 and 0xFFFFFFFF resolve to a made-up folder named "/", so those handles never fail;
    // any other handle fails when the store has no such object.
    const PhoneObject* o = handle == 0 || handle == 0xFFFFFFFF ? &root : store.find(handle);
    if (!o) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);
    Packer p;
    // Element count 1, then the handle and the property code, followed by whatever pack_prop_value
    // writes for the value.
    p.u32(1).u32(handle).u16(prop);
    pack_prop_value(p, *o, prop);
    return PhoneReply::with_data(p.take());
}

}  // namespace

void serve_whole_device_lists(SimPhone& phone, WholeDeviceConfig config) {
    std::optional<PhoneOperation> previous = phone.operation(OP_GET_OBJECT_PROP_LIST);
    PhoneStore* store = &phone.store();
    phone.set_operation(
        OP_GET_OBJECT_PROP_LIST,
        {false, [store, previous, config](const PhoneRequest& r) {
             std::optional<WholeDeviceForm> form = form_of(r.param(0), r.param(4));
             // OnlyItself also catches depth-1 requests, which would otherwise go to the previous
             // handler; a form not in `answered` still gets the configured refusal first.
             if (config.fault == WholeDeviceFault::OnlyItself && (form || r.param(4) == 1)) {
                 if (form && !config.answered.count(*form)) return PhoneReply::rc(config.refusal);
                 return describe_itself(*store, r.param(0), static_cast<uint16_t>(r.param(2)));
             }
             if (!form) {
                 return previous ? previous->run(r) : PhoneReply::rc(RC_OPERATION_NOT_SUPPORTED);
             }
             if (!config.answered.count(*form)) return PhoneReply::rc(config.refusal);
             uint32_t prop = r.param(2);
             if ((config.fault == WholeDeviceFault::NoStorageIds && prop == PROP_STORAGE_ID) ||
                 (config.fault == WholeDeviceFault::NoParents && prop == PROP_PARENT_OBJECT))
                 return PhoneReply::rc(RC_INVALID_OBJECT_PROP_CODE);
             switch (prop) {
                 case PROP_STORAGE_ID:
                 case PROP_OBJECT_FORMAT:
                 case PROP_OBJECT_SIZE:
                 case PROP_OBJECT_FILE_NAME:
                 case PROP_DATE_MODIFIED:
                 case PROP_PARENT_OBJECT:
                     break;
                 default:
                     return PhoneReply::rc(RC_INVALID_OBJECT_PROP_CODE);
             }

             std::vector<uint32_t> objects;
             // Empty still passes the form and property checks, and answers a count of 0 with no
             // elements.
             if (config.fault != WholeDeviceFault::Empty) objects = store->all();
             Packer p;
             p.u32(static_cast<uint32_t>(objects.size()));
             for (uint32_t h : objects) {
                 p.u32(h).u16(static_cast<uint16_t>(prop));
                 bool text_parent =
                     config.fault == WholeDeviceFault::TextParent && h == config.victim;
                 if (text_parent)
                     p.u16(TYPE_STR).str("parent");
                 else
                     pack_prop_value(p, *store->find(h), static_cast<uint16_t>(prop));
             }
             std::vector<uint8_t> bytes = p.take();
             // Dropping the final byte cuts into the last element's value; with no objects it cuts
             // the 4-byte count itself.
             if (config.fault == WholeDeviceFault::Unparseable) bytes.pop_back();
             return PhoneReply::with_data(std::move(bytes));
         }});
}

}  // namespace korvel_testing
