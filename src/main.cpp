// The explorer: one window, "Korvel", run by the toolkit until it is closed.
#include <csignal>

#include "platform/libusb/libusb.hpp"
#include "src/app/explorer_app.hpp"
#include "window/window.hpp"

int main() {
    // A write to an `adb` pipe or the agent's socket whose reader has gone
    // must fail with an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The toolkit keeps the application for the whole run and ends the
    // process with exit() while workers may still be running. The state,
    // the backends and the channel stay reachable from the application it
    // never frees, and the core's process-wide objects are never destroyed,
    // so no detached worker or watcher meets a destroyed object.
    quenta::Window("Korvel")
        .size(1000, 700)
        .min_size(720, 480)
        .resizable(true)
        .decorations(true)
        .run(korvel::ExplorerApp::with_real_backends(
            korvel_core::mtp::Platform::local(korvel_core::usb::libusb_host())));
}
