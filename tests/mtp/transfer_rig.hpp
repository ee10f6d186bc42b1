// A simulated phone that takes downloads in parts, uploads, deletions,
// renames and moves, with a local folder for the files that go back and
// forth, for the tests of transfers, moves, search and the backend.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "mtp/device.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/phone/phone_changes.hpp"
#include "testing/phone/sim_rig.hpp"

namespace korvel_testing {

// The change counters live in one process-wide table keyed by serial: each
// phone of a test gets a serial no other test uses.
inline std::string fresh_serial() {
    static int next = 0;
    return korvel_core::strf("SIMXFER%04d", ++next);
}

inline PhoneConfig transfer_phone(bool events = false) {
    PhoneConfig c;
    c.serial = fresh_serial();
    c.interrupt = events;
    return c;
}

struct TransferRig : SimRig {
    explicit TransferRig(PhoneConfig config = transfer_phone()) : SimRig(std::move(config)) {}

    // This process's id, not the rig's 1: move temp files carry it in their
    // names, and tests run side by side in separate processes.
    korvel_core::mtp::Platform platform() {
        korvel_core::mtp::Platform p = SimRig::platform();
        p.own_pid = static_cast<uint32_t>(::getpid());
        p.upload_tokens = upload_tokens;
        return p;
    }
    // Scripts the tokens of uploads' hidden names for the phones opened
    // from now on; random when unset.
    std::function<uint64_t()> upload_tokens;
    korvel_core::mtp::MtpDevice open() {
        auto dev = korvel_core::mtp::MtpDevice::connect(phone.config().serial, events, platform());
        EXPECT_TRUE(dev.ok()) << dev.error().alt();
        return std::move(dev).value();
    }
    // Operation codes the phone received from index `from` on.
    std::vector<uint16_t> codes_since(size_t from) const {
        std::vector<uint16_t> all = phone.codes();
        return std::vector<uint16_t>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                     all.end());
    }
    size_t commands() const { return phone.codes().size(); }
    std::string local(const std::string& name) const { return files / name; }

    PhoneChanges changes{phone};
    TempFolder files;
};

// A fault on the next command `op`.
inline Fault fault(FaultKind kind, uint16_t op, uint16_t code = 0) {
    Fault f;
    f.kind = kind;
    f.op = op;
    f.code = code;
    return f;
}
inline Fault answer(uint16_t op, uint16_t code) {
    return fault(FaultKind::Respond, op, code);
}

inline std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The first `size` bytes of the phone's pattern, as a downloaded copy of a
// pattern file holds them.
inline std::string pattern_text(uint64_t size) {
    std::string out(size, '\0');
    pattern_fill(0, reinterpret_cast<uint8_t*>(out.data()), size);
    return out;
}

inline std::string text_of(const PhoneObject& o) {
    return o.content ? std::string(o.content->begin(), o.content->end()) : std::string();
}

// The whole chain of an error, or "ok".
inline std::string outcome(const korvel_core::Status& s) {
    return s.ok() ? "ok" : s.error().alt();
}

}  // namespace korvel_testing
