// Reply lines from the device host agent: whatever the client accepts, the
// agent's own writer writes back to a line the client reads as the same
// reply.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "ipc/protocol.hpp"
#include "testing/agent/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel_core;
    auto reply = ipc::read_response(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply.ok()) return 0;
    std::string line = korvel_testing::write_response(*reply);
    KORVEL_FUZZ_CHECK(line.ends_with('\n'));
    KORVEL_FUZZ_CHECK(line.find('\n') == line.size() - 1);
    auto again = ipc::read_response(line);
    KORVEL_FUZZ_CHECK(again.ok() && *again == *reply);
    return 0;
}
