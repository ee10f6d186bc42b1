// The executor: what a request means, run against any DeviceBackend. The
// shared-device client runs it in-process when the agent is not there, and the
// agent must answer exactly as it would.
#pragma once

#include "ipc/protocol.hpp"
#include "lib/device_backend.hpp"
#include "lib/model.hpp"

namespace korvel_core::ipc {

// Runs `request` on `backend`. Failures come back as Response::Failed with
// the error's whole chain, outermost first, joined by ": ".
Response run(DeviceBackend& backend, const Request& request);

}  // namespace korvel_core::ipc
