/*
 * Gives the process one CameraDaemon, whose stop does nothing, made on first use and never freed.
 */
#include "platform/system/camera_daemon.hpp"

namespace korvel_core::sys {
namespace {

class NoCameraDaemon final : public CameraDaemon {
  public:
    void stop() override {}
};

}  // namespace

CameraDaemon& CameraDaemon::system() {
    static CameraDaemon* daemon = new NoCameraDaemon;  // never destroyed
    return *daemon;
}

}  // namespace korvel_core::sys
