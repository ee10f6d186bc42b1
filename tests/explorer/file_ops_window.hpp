// The real `korvel` under Xvfb with fake zenity, xdg-open and gdbus first on
// PATH, answering from a script and logging their arguments.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "testing/explorer/fake_tools.hpp"
#include "testing/lib/local_files.hpp"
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

    // Lets a held dialog answer, and gives korvel the time to see that: its
    // nested run loop looks at its next event or timer (the cursor blink, at
    // most 0.265 s on), and a click that comes before is one more made while
    // the dialog was up, and dropped.
    void release_held_dialog() {
        tools_.wait_until_open("zenity");
        tools_.release("zenity");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    // The files of expect_replacing_asks_first on this side, and its zenity
    // script: a download of a.txt into home/chosen and an upload of
    // home/b.txt, each answered Cancel once and then OK.
    void prepare_replacing() {
        std::filesystem::create_directory(home_ / "chosen");
        write_file(home_ / "chosen/a.txt", "local a");
        write_file(home_ / "b.txt", "local b");
        const std::string chosen = home_ / "chosen";
        const std::string upload = home_ / "b.txt";
        tools_.answer("zenity", {
                                    {0, chosen + "\n"},  // download panel
                                    {1, "", true},       // replace: held, then Cancel
                                    {0, chosen + "\n"},  // download panel
                                    {0, ""},             // replace: OK
                                    {0, upload + "\n"},  // upload panel
                                    {1, "", true},       // replace: held, then Cancel
                                    {0, upload + "\n"},  // upload panel
                                    {0, ""},             // replace: OK
                                });
    }

    using Listing =
        std::function<Inner&(std::optional<std::size_t> row, const std::string& status)>;

    // With the phone's /sdcard holding a.txt ("phone a") and b.txt ("phone
    // b") in rows 0 and 1, after prepare_replacing: a download onto a local
    // file and an upload onto a phone file each ask first; Cancel leaves the
    // bytes on both sides as they were and starts nothing, OK replaces.
    // `listing` is the window's expected frame (an empty status: the item
    // count), `phone_file` reads a file of the phone's /sdcard.
    void expect_replacing_asks_first(
        const Listing& listing,
        const std::function<std::optional<std::string>(const char*)>& phone_file, seconds timeout) {
        const std::string local_a = home_ / "chosen/a.txt";
        click_at(500, row_mid(0));
        press(korvel::Btn::Download);
        release_held_dialog();
        expect_window_shows(listing(0, ""), timeout);
        EXPECT_EQ(read_file(local_a), "local a");
        EXPECT_EQ(phone_file("a.txt"), "phone a");
        const ToolCall asked = tools_.calls_of("zenity").at(1);
        EXPECT_TRUE(has_arg(asked, "--question"));
        EXPECT_TRUE(has_arg(asked, "--title=Replace"));
        EXPECT_TRUE(has_arg(asked, "--text=Replace \u201Ca.txt\u201D in \u201C" +
                                       (home_ / "chosen") + "\u201D? This cannot be undone."));
        EXPECT_TRUE(has_arg(asked, "--attach=" + std::to_string(win_))) << "modal for our window";

        press(korvel::Btn::Download);
        const std::string downloaded = "Downloaded a.txt \u2014 revealed in Finder";
        expect_window_shows(listing(0, downloaded), timeout);
        EXPECT_EQ(read_file(local_a), "phone a");

        press(korvel::Btn::Upload);
        release_held_dialog();
        expect_window_shows(listing(0, downloaded), timeout);
        EXPECT_EQ(phone_file("b.txt"), "phone b");
        EXPECT_EQ(read_file(home_ / "b.txt"), "local b");
        EXPECT_TRUE(has_arg(tools_.calls_of("zenity").at(5),
                            "--text=Replace \u201Cb.txt\u201D in \u201C/sdcard\u201D on the "
                            "device? This cannot be undone."));

        press(korvel::Btn::Upload);
        EXPECT_TRUE(eventually([&] { return phone_file("b.txt") == "local b"; }, timeout));
        // The phone deletes the set-aside copy after the new one has the
        // name: its folder is read again until the window agrees.
        expect_window_shows([&]() -> Inner& { return listing(std::nullopt, "Uploaded b.txt"); },
                            timeout);
        EXPECT_EQ(tools_.calls_of("zenity").size(), 8u);
    }

    FakeTools tools_;
};

}  // namespace korvel_testing
