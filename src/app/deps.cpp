#include "app/deps.hpp"

#include <system_error>
#include <thread>

namespace korvel {

using korvel_core::Error;
using korvel_core::Status;

Status start_detached(std::function<void()> job) {
    try {
        // Detached on purpose: a worker blocked on a phone that never answers
        // must not hold up the window, and at exit the process simply ends
        // with it. Everything it touches is held by shared pointers or lives
        // for the whole run.
        std::thread(std::move(job)).detach();
        return {};
    } catch (const std::system_error& e) {
        return Error(std::string("couldn't start a worker thread: ") + e.what());
    }
}

std::shared_ptr<korvel_core::Clock> system_clock() {
    // The steady clock is process-wide and never destroyed, so the pointer
    // owns nothing.
    return std::shared_ptr<korvel_core::Clock>(&korvel_core::Clock::system(),
                                               [](korvel_core::Clock*) {});
}

}  // namespace korvel
