#include "src/app/deps.hpp"

#include <system_error>
#include <thread>

#include "platform/x11/event_loop.hpp"
#include "src/platform/xdg_launcher.hpp"
#include "src/platform/zenity_dialogs.hpp"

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

std::shared_ptr<Dialogs> desktop_dialogs() {
    auto window = []() -> std::optional<unsigned long> {
        if (auto id = quenta::main_window_id()) return static_cast<unsigned long>(*id);
        return std::nullopt;
    };
    auto wait = [](const std::function<bool()>& done) { quenta::run_nested_until(done); };
    return std::make_shared<ZenityDialogs>(window, wait);
}

std::shared_ptr<Launcher> desktop_launcher() {
    return std::make_shared<XdgLauncher>();
}

std::shared_ptr<const korvel_core::Environment> process_environment() {
    // The process environment is never destroyed, so the pointer owns nothing.
    return std::shared_ptr<const korvel_core::Environment>(&korvel_core::Environment::process(),
                                                           [](const korvel_core::Environment*) {});
}

}  // namespace korvel
