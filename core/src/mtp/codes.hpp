// PTP/MTP protocol constants, one table each, so that debug lines and errors
// can print a name next to a code. Names follow the MTP 1.1 standard.
#pragma once

#include <cstdint>
#include <string>

namespace korvel_core::mtp {

// Container types (the 16-bit field at offset 4 of every container).
#define KORVEL_MTP_CONTAINER_TYPES(X) \
    X(Command, 1)                     \
    X(Data, 2)                        \
    X(Response, 3)                    \
    X(Event, 4)

#define KORVEL_MTP_OPERATIONS(X)       \
    X(GetDeviceInfo, 0x1001)           \
    X(OpenSession, 0x1002)             \
    X(CloseSession, 0x1003)            \
    X(GetStorageIDs, 0x1004)           \
    X(GetStorageInfo, 0x1005)          \
    X(GetObjectHandles, 0x1007)        \
    X(GetObjectInfo, 0x1008)           \
    X(GetObject, 0x1009)               \
    X(DeleteObject, 0x100B)            \
    X(SendObjectInfo, 0x100C)          \
    X(SendObject, 0x100D)              \
    X(MoveObject, 0x1019)              \
    X(GetPartialObject, 0x101B)        \
    X(GetObjectPropsSupported, 0x9801) \
    X(GetObjectPropValue, 0x9803)      \
    X(SetObjectPropValue, 0x9804)      \
    X(GetObjectPropList, 0x9805)       \
    X(GetPartialObject64, 0x95C1)

#define KORVEL_MTP_RESPONSES(X)      \
    X(OK, 0x2001)                    \
    X(GeneralError, 0x2002)          \
    X(SessionNotOpen, 0x2003)        \
    X(InvalidTransactionID, 0x2004)  \
    X(OperationNotSupported, 0x2005) \
    X(ParameterNotSupported, 0x2006) \
    X(IncompleteTransfer, 0x2007)    \
    X(InvalidStorageID, 0x2008)      \
    X(InvalidObjectHandle, 0x2009)   \
    X(StoreFull, 0x200C)             \
    X(AccessDenied, 0x200F)          \
    X(StoreNotAvailable, 0x2013)     \
    X(DeviceBusy, 0x2019)            \
    X(InvalidParentObject, 0x201A)   \
    X(InvalidParameter, 0x201D)      \
    X(SessionAlreadyOpen, 0x201E)    \
    X(TransactionCancelled, 0x201F)  \
    X(InvalidObjectPropCode, 0xA801) \
    X(SpecificationByGroupUnsupported, 0xA807)

#define KORVEL_MTP_EVENTS(X)      \
    X(CancelTransaction, 0x4001)  \
    X(ObjectAdded, 0x4002)        \
    X(ObjectRemoved, 0x4003)      \
    X(StoreAdded, 0x4004)         \
    X(StoreRemoved, 0x4005)       \
    X(DeviceInfoChanged, 0x4006)  \
    X(ObjectInfoChanged, 0x4007)  \
    X(StorageInfoChanged, 0x400C) \
    X(ObjectPropChanged, 0xC801)  \
    X(ObjectPropDescChanged, 0xC802)

#define KORVEL_MTP_OBJECT_PROPERTIES(X) \
    X(StorageID, 0xDC01)                \
    X(ObjectFormat, 0xDC02)             \
    X(ObjectSize, 0xDC04)               \
    X(ObjectFileName, 0xDC07)           \
    X(DateModified, 0xDC09)             \
    X(ParentObject, 0xDC0B)

#define KORVEL_MTP_OBJECT_FORMATS(X) \
    X(Undefined, 0x3000)             \
    X(Association, 0x3001)

#define KORVEL_MTP_CONSTANT(name, code) inline constexpr uint16_t name = code;

namespace container {
KORVEL_MTP_CONTAINER_TYPES(KORVEL_MTP_CONSTANT)
}
namespace op {
KORVEL_MTP_OPERATIONS(KORVEL_MTP_CONSTANT)
}
namespace rc {
KORVEL_MTP_RESPONSES(KORVEL_MTP_CONSTANT)
}
namespace event {
KORVEL_MTP_EVENTS(KORVEL_MTP_CONSTANT)
}
namespace prop {
KORVEL_MTP_OBJECT_PROPERTIES(KORVEL_MTP_CONSTANT)
}
namespace format {
KORVEL_MTP_OBJECT_FORMATS(KORVEL_MTP_CONSTANT)
}

#undef KORVEL_MTP_CONSTANT

// An object handle that stands for every object (DeleteObject, property
// lists); it is also the storage root's handle as a parent.
inline constexpr uint32_t ALL_OBJECTS = 0xFFFFFFFF;
// The depth of a property list that reaches every level below the object.
inline constexpr uint32_t ALL_DEPTHS = 0xFFFFFFFF;

// The name of a code from the tables above, or nullptr when it is not there.
const char* operation_name(uint16_t code);
const char* response_name(uint16_t code);

// Codes as debug lines and errors write them where no wording is fixed:
// an operation by its name ("GetObject"), a response by its name and code
// ("InvalidObjectHandle (0x2009)"); a code not in the tables as four
// lower-case hexadecimal digits ("0x95c4").
std::string operation_text(uint16_t code);
std::string response_text(uint16_t code);

}  // namespace korvel_core::mtp
