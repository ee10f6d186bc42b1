/*
 * Installs handlers on a SimPhone that make it act like misbehaving phones: storage ID lists that
 * stay empty for a number of requests, and GetObjectPropList answers that are refused, drop or
 * mistype elements, or arrive cut short. PhoneHolder sits between the host code and a SimBus. Its
 * Host wraps each opened device, and the wrapper calls before_claim when the held phone's
 * interface is claimed, which decides by Mode whether the phone reports that interface as claimed
 * elsewhere. The interface is marked as held from construction until before_claim lets it go or
 * the holder is destroyed.
 */
#include "testing/phone/phone_quirks.hpp"

#include "testing/phone/ptp_wire.hpp"

namespace korvel_testing {

using namespace ptp;
namespace usb = korvel_core::usb;
using korvel_core::Result;

namespace {

constexpr uint16_t TYPE_INT8 = 0x0001;
constexpr uint16_t TYPE_INT128 = 0x0009;

// The objects a GetObjectPropList request names; none for a bad request.
std::optional<std::vector<uint32_t>> prop_list_objects(const PhoneStore& store, uint32_t handle,
                                                       uint32_t depth) {
    if (depth == 0) {
        if (!store.find(handle)) return std::nullopt;
        return std::vector<uint32_t>{handle};
    }
    if (depth == 1) {
        if (handle != 0 && !store.find(handle)) return std::nullopt;
        return store.children(0xFFFFFFFF, handle == 0 ? ROOT_PARENT : handle);
    }
    return std::nullopt;
}

// Appends the element for `o`, unless the fault drops it; gives how many.
// What the fault leaves alone is encoded as the phone itself sends it. Only
// the properties a folder listing asks for are answered.
uint32_t put_elements(Packer& p, const PhoneObject& o, uint16_t prop, PropListFault fault,
                      bool victim) {
    if (prop != PROP_OBJECT_FILE_NAME && prop != PROP_OBJECT_FORMAT && prop != PROP_OBJECT_SIZE &&
        prop != PROP_DATE_MODIFIED)
        return 0;
    const bool size = prop == PROP_OBJECT_SIZE;
    if (victim && ((fault == PropListFault::MissingName && prop == PROP_OBJECT_FILE_NAME) ||
                   (fault == PropListFault::MissingSize && size)))
        return 0;
    p.u32(o.handle).u16(prop);
    if (victim && fault == PropListFault::TextFormat && prop == PROP_OBJECT_FORMAT)
        p.u16(TYPE_STR).str("folder");
    else if (victim && fault == PropListFault::TextSize && size)
        p.u16(TYPE_STR).str(std::to_string(o.size));
    else if (victim && fault == PropListFault::Int8Size && size)
        p.u16(TYPE_INT8).u8(0xFF);
    else if (victim && fault == PropListFault::Int128Size && size)
        p.u16(TYPE_INT128).u64(o.size).u64(0);
    else
        pack_prop_value(p, o, prop);
    return 1;
}

}  // namespace

void lock_storages(SimPhone& phone, int times) {
    // The count sits behind a shared_ptr so it persists across calls of the copied handler. A
    // positive times answers that many empty lists, a negative one answers empty lists
    // indefinitely, and 0 answers normally from the start.
    auto left = std::make_shared<int>(times);
    phone.set_operation(OP_GET_STORAGE_IDS,
                        {false, [&phone, left](const PhoneRequest&) {
                             if (*left != 0) {
                                 if (*left > 0) --*left;
                                 return PhoneReply::with_data(u32_array({}));
                             }
                             return PhoneReply::with_data(u32_array(phone.store().storages()));
                         }});
}

void break_prop_lists(SimPhone& phone, PropListFault fault, uint32_t victim) {
    phone.set_operation(
        OP_GET_OBJECT_PROP_LIST,
        {false, [&phone, fault, victim](const PhoneRequest& r) {
             // Params are read as 0 the object, 2 the property, 3 the group and 4 the depth; any
             // group request is refused.
             const uint32_t prop = r.param(2);
             if (r.param(3) != 0) return PhoneReply::rc(RC_SPECIFICATION_BY_GROUP_UNSUPPORTED);
             if ((fault == PropListFault::NoDates && prop == PROP_DATE_MODIFIED) ||
                 (fault == PropListFault::NoNames && prop == PROP_OBJECT_FILE_NAME))
                 return PhoneReply::rc(RC_INVALID_OBJECT_PROP_CODE);
             const PhoneStore& store = phone.store();
             auto objects = prop_list_objects(store, r.param(0), r.param(4));
             if (!objects) return PhoneReply::rc(RC_INVALID_OBJECT_HANDLE);

             Packer body;
             uint32_t count = 0;
             // A count of zero still goes out as a well-formed empty list, for example when the
             // property asked for is one put_elements does not answer.
             for (uint32_t h : *objects)
                 count += put_elements(body, *store.find(h), static_cast<uint16_t>(prop), fault,
                                       h == victim);
             // The count leads the data, so the body is packed first and the count prepended once
             // it is known.
             std::vector<uint8_t> bytes = Packer().u32(count).raw(body.take()).take();
             // Truncated cuts off the last four bytes, leaving the count claiming more than
             // follows; a list holding only its 4-byte count becomes empty.
             if (fault == PropListFault::Truncated)
                 bytes.resize(bytes.size() > 4 ? bytes.size() - 4 : 0);
             return PhoneReply::with_data(std::move(bytes));
         }});
}

void refuse_prop_lists(SimPhone& phone) {
    phone.set_operation(
        OP_GET_OBJECT_PROP_LIST,
        {false, [](const PhoneRequest&) { return PhoneReply::rc(RC_OPERATION_NOT_SUPPORTED); }});
}

// ---------------------------------------------------------------------------
// PhoneHolder.

class PhoneHolder::Device final : public usb::Device {
  public:
    Device(PhoneHolder& holder, std::unique_ptr<usb::Device> inner)
        : holder_(holder), inner_(std::move(inner)) {}
    const usb::DeviceInfo& info() const override { return inner_->info(); }
    Result<std::unique_ptr<usb::Interface>> claim(uint8_t number) override {
        // Only the held phone's serial triggers before_claim, so other devices on the bus claim
        // normally. The flag is updated before the inner claim runs, so it already governs this
        // claim.
        if (info().serial == holder_.phone_.config().serial) holder_.before_claim();
        return inner_->claim(number);
    }

  private:
    PhoneHolder& holder_;
    std::unique_ptr<usb::Device> inner_;
};

class PhoneHolder::Host final : public usb::UsbHost {
  public:
    explicit Host(PhoneHolder& holder) : holder_(holder) {}
    Result<std::vector<usb::DeviceInfo>> enumerate() override { return holder_.bus_.enumerate(); }
    // Enumeration passes straight through; every opened device is wrapped, whichever phone it is.
    Result<std::unique_ptr<usb::Device>> open(const usb::DeviceInfo& info) override {
        std::unique_ptr<usb::Device> inner = KTRY(holder_.bus_.open(info));
        return std::unique_ptr<usb::Device>(new Device(holder_, std::move(inner)));
    }

  private:
    PhoneHolder& holder_;
};

PhoneHolder::PhoneHolder(SimBus& bus, SimPhone& phone, Mode mode, int times,
                         korvel_core::sys::Notify* notify)
    : bus_(bus), phone_(phone), mode_(mode), times_(times), host_(new Host(*this)) {
    // A release watch exists only in UntilRelease mode with a notify; without one, before_claim
    // never changes held_ in that mode.
    if (mode_ == Mode::UntilRelease && notify)
        watch_ = korvel_core::mtp::release::Watch::create(phone.config().serial, *notify);
    phone_.device().set_claimed_elsewhere(phone_.config().interface_number, true);
}

PhoneHolder::~PhoneHolder() {
    // Clears the flag whatever the mode, so the phone is free once the holder is gone.
    phone_.device().set_claimed_elsewhere(phone_.config().interface_number, false);
}

usb::UsbHost& PhoneHolder::host() {
    return *host_;
}

// Decides whether this claim finds the interface taken. Times holds the first times claims: with
// times 2, claims 0 and 1 find it taken and the third gets through. UntilRelease holds until the
// watch reports a release request and, once it has let go, never holds again. Forever always
// holds.
void PhoneHolder::before_claim() {
    switch (mode_) {
        case Mode::Times:
            held_ = claims_ < times_;
            break;
        case Mode::UntilRelease:
            held_ = held_ && !(watch_ && watch_->requested());
            break;
        case Mode::Forever:
            held_ = true;
            break;
    }
    ++claims_;
    phone_.device().set_claimed_elsewhere(phone_.config().interface_number, held_);
}

}  // namespace korvel_testing
