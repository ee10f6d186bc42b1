// The real `korvel` under Xvfb with fake zenity, xdg-open and gdbus first on
// PATH, answering from a script and logging their arguments.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "testing/explorer/fake_tools.hpp"
#include "tests/explorer/explorer_window.hpp"

namespace korvel_testing {

inline bool has_arg(const ToolCall& call, const std::string& arg) {
    return std::find(call.args.begin(), call.args.end(), arg) != call.args.end();
}

class ExplorerToolsWindow : public ExplorerWindow {
  protected:
    // korvel with the fake tools first on PATH and a session bus address, so
    // a reveal goes through gdbus.
    void start_with_tools(const std::string& devices,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
        const char* path = std::getenv("PATH");
        env.push_back({"PATH", tools_.bin() + ":" + (path ? path : "/usr/bin:/bin")});
        env.push_back({"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"});
        start(devices, fake_adb_path(), std::move(env));
    }

    quenta::Point button(korvel::Btn which) {
        for (const korvel::ButtonSlot& b : expected().buttons())
            if (b.button == which) return {b.rect.mid_x(), b.rect.mid_y()};
        throw std::logic_error("no such button");
    }
    void press(korvel::Btn which) {
        const quenta::Point p = button(which);
        click_at(p.x, p.y);
    }
    static float row_mid(std::size_t row) { return 78 + static_cast<float>(row) * 30 + 15; }

    FakeTools tools_;
};

}  // namespace korvel_testing
