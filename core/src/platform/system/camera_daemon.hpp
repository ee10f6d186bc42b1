// The desktop's own camera/MTP service, which may grab a phone the moment it
// is plugged in. Korvel stops it between claim attempts where that is ours to
// do.
#pragma once

namespace korvel_core::sys {

class CameraDaemon {
  public:
    virtual ~CameraDaemon() = default;
    // Never fails and never reports: a daemon that keeps running only means
    // the next claim may fail too.
    virtual void stop() = 0;

    // On Linux this does nothing: the desktop's MTP services (gvfs, KIO) run
    // per session under their own management and are not ours to kill; a
    // phone they hold is reported by name instead. Never destroyed.
    static CameraDaemon& system();
};

}  // namespace korvel_core::sys
