// The explorer: one window, "Korvel", run by the toolkit until it is closed.
#include <csignal>

#include "lib/process.hpp"
#include "platform/libusb/libusb.hpp"
#include "src/app/explorer_app.hpp"
#include "window/window.hpp"

namespace {

// Each child leads a process group of its own, out of the terminal's reach:
// an interrupt or hang-up that ends us ends them first, as it did when they
// shared our group.
extern "C" void stop_children_and_end(int signal) {
    korvel_core::stop_children(SIGTERM);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(signal, &plain, nullptr);
    ::raise(signal);
}

void end_children_with_us() {
    struct sigaction stop {};
    stop.sa_handler = stop_children_and_end;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &stop, nullptr);
}

}  // namespace

int main() {
    // A write to an `adb` pipe or the agent's socket whose reader has gone
    // must fail with an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    end_children_with_us();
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
