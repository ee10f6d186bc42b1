#include "platform/usb/usb.hpp"

namespace korvel_core::usb {

// Words for the person who reads the error, whichever host produced it: the
// operation around them says which transfer it was.
const char* transfer_status_name(TransferStatus status) {
    switch (status) {
        case TransferStatus::Completed:
            return "completed";
        case TransferStatus::Error:
            return "the USB transfer failed";
        case TransferStatus::TimedOut:
            return "timed out";
        case TransferStatus::Stall:
            return "the phone refused the transfer (stall)";
        case TransferStatus::NoDevice:
            return "the phone was disconnected";
        case TransferStatus::Overflow:
            return "the phone sent more than was asked for";
        case TransferStatus::Cancelled:
            return "cancelled";
    }
    return "unknown USB status";
}

void cancel_and_collect(Endpoint& endpoint, std::chrono::milliseconds timeout) {
    endpoint.cancel_all();
    while (endpoint.pending() > 0) {
        if (!endpoint.wait(timeout)) break;
    }
}

}  // namespace korvel_core::usb
