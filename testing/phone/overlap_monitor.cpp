#include "testing/phone/overlap_monitor.hpp"

#include "lib/error.hpp"

namespace korvel_testing {

void watch_for_overlaps(const std::vector<SimPhone*>& phones) {
    for (SimPhone* phone : phones) {
        phone->add_command_hook([phone, phones](const PhoneRequest& r) {
            for (SimPhone* other : phones) {
                if (other == phone) continue;
                // A phone busy on another thread this very moment is caught
                // at a later command; waiting for it could deadlock.
                std::optional<bool> busy = other->in_transaction();
                if (!busy || !*busy) continue;
                phone->violation(korvel_core::strf(
                    "op 0x%04x reached %s while %s was in a transaction", r.code,
                    phone->config().serial.c_str(), other->config().serial.c_str()));
            }
        });
    }
}

}  // namespace korvel_testing
