#include "platform/usb/usb.hpp"

namespace korvel_core::usb {

// libusb's own names, so a failure reads the same whichever host produced it.
const char* transfer_status_name(TransferStatus status) {
    switch (status) {
        case TransferStatus::Completed:
            return "LIBUSB_TRANSFER_COMPLETED";
        case TransferStatus::Error:
            return "LIBUSB_TRANSFER_ERROR";
        case TransferStatus::TimedOut:
            return "LIBUSB_TRANSFER_TIMED_OUT";
        case TransferStatus::Stall:
            return "LIBUSB_TRANSFER_STALL";
        case TransferStatus::NoDevice:
            return "LIBUSB_TRANSFER_NO_DEVICE";
        case TransferStatus::Overflow:
            return "LIBUSB_TRANSFER_OVERFLOW";
        case TransferStatus::Cancelled:
            return "LIBUSB_TRANSFER_CANCELLED";
    }
    return "LIBUSB_TRANSFER_UNKNOWN";
}

void cancel_and_collect(Endpoint& endpoint, std::chrono::milliseconds timeout) {
    endpoint.cancel_all();
    while (endpoint.pending() > 0) {
        if (!endpoint.wait(timeout)) break;
    }
}

}  // namespace korvel_core::usb
