// The explorer: one window, "Korvel", run by the toolkit until it is closed.
#include <atomic>
#include <csignal>

#include "lib/process.hpp"
#include "platform/libusb/libusb.hpp"
#include "platform/posix/end_request.hpp"
#include "src/app/explorer_app.hpp"
#include "window/window.hpp"

namespace {

// Set by the first interrupt, termination or hang-up.
std::atomic<bool> END_ASKED{false};

// The first one asks the run loop to end the program as closing the window
// does, without the question: every child stopped, the work given a little
// time to clean up, what it leaves removed. A second one, or a quit signal,
// ends it at once. Each child leads a process group of its own, out of the
// terminal's reach, so that ending stops them first.
extern "C" void end_korvel(int signal) {
    if (signal != SIGQUIT && !END_ASKED.exchange(true)) {
        quenta::request_end(signal);
        return;
    }
    korvel_core::stop_children(SIGTERM);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(signal, &plain, nullptr);
    ::raise(signal);
}

void end_on_signals() {
    struct sigaction end {};
    end.sa_handler = end_korvel;
    // The handler only sets a flag and writes a byte: the calls it breaks
    // into on other threads go on.
    end.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &end, nullptr);
}

}  // namespace

int main() {
    // A write to an `adb` pipe or the agent's socket whose reader has gone
    // must fail with an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    end_on_signals();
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
