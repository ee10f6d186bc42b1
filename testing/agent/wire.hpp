// The agent's side of the line protocol: reading request lines and writing
// reply lines, as the device host agent does. Korvel itself only writes
// requests and reads replies, so these live with the test agent.
#pragma once

#include <string>
#include <string_view>

#include "ipc/protocol.hpp"

namespace korvel_testing {

korvel_core::Result<korvel_core::ipc::Request> read_request(std::string_view line);

// One compact reply line, line feed included; entries in their object form.
std::string write_response(const korvel_core::ipc::Response& response);

}  // namespace korvel_testing
