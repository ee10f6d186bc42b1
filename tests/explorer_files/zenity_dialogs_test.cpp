/*
 * Checks the zenity-backed dialogs. zenity_panel_args and zenity_alert_args build the command
 * lines. ZenityDialogs runs zenity with a window-id source, a modal wait, the process runner, the
 * environment and a sink for diagnostic lines. A panel yields a choice only for status 0 with an
 * absolute path; other outcomes write one line and, except for Cancel, leave a failure that
 * take_failure hands out once. The modal wait receives a done predicate, and the answer comes from
 * zenity whether the wait returns early or late.
 */
#include "src/platform/zenity_dialogs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/posix/run_loop.hpp"
#include "testing/explorer/fake_tools.hpp"

using namespace korvel;
using korvel_core::MapEnvironment;
using Vars = std::map<std::string, std::string>;
using korvel_testing::FakeTools;
using korvel_testing::ToolAnswer;
using Args = std::vector<std::string>;

namespace {

// Every text goes in one "--option=value" argument, so titles like "--help" or text like "-x" stay
// values. Alerts pass --no-markup, so "<b>" and a line break stay literal. The window id is
// written in decimal: 0x3a00007 becomes --attach=60817415. Without an id, --attach is left out.
TEST(ZenityCommandLine, KeepsEveryPhoneTextInsideOneOption) {
    struct Case {
        const char* name;
        Args args;
        Args expected;
    } cases[] = {
        {"file panel for our window",
         zenity_panel_args(PanelKind::File, "Upload a file to this folder…", "/home/u/Downloads/",
                           0x3a00007),
         {"--file-selection", "--title=Upload a file to this folder…",
          "--filename=/home/u/Downloads/", "--modal", "--attach=60817415"}},
        {"folder panel before the window exists",
         zenity_panel_args(PanelKind::Folder, "Download “a.jpg” to…", "/home/u/Downloads/",
                           std::nullopt),
         {"--file-selection", "--directory", "--title=Download “a.jpg” to…",
          "--filename=/home/u/Downloads/", "--modal"}},
        {"a phone name that is an option",
         zenity_panel_args(PanelKind::Folder, "Download “--help” to…", "/d/", 7),
         {"--file-selection", "--directory", "--title=Download “--help” to…", "--filename=/d/",
          "--modal", "--attach=7"}},
        {"alert with a name that is a short option",
         zenity_alert_args("Delete", "-x", 7),
         {"--question", "--title=Delete", "--text=-x", "--no-markup",
          "--icon-name=dialog-information", "--ok-label=OK", "--cancel-label=Cancel", "--modal",
          "--attach=7"}},
        {"alert with markup and a line break in the name",
         zenity_alert_args("Delete",
                           "Delete “<b>x</b>\n--help” from the device? This cannot be undone.",
                           std::nullopt),
         {"--question", "--title=Delete",
          "--text=Delete “<b>x</b>\n--help” from the device? This cannot be undone.", "--no-markup",
          "--icon-name=dialog-information", "--ok-label=OK", "--cancel-label=Cancel", "--modal"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.args, c.expected) << c.name;
}

// A ready-made ZenityDialogs reporting window 42, with a fake PATH and its diagnostic lines
// collected.
struct Rig {
    FakeTools tools;
    MapEnvironment env{Vars{{"PATH", tools.bin()}}};
    std::vector<std::string> lines;
    // The empty second argument gives the dialogs no modal wait.
    ZenityDialogs dialogs{[] { return std::optional<unsigned long>(42); },
                          {},
                          korvel_core::ProcessRunner::system(),
                          env,
                          [this](const std::string& line) { lines.push_back(line); }};
};

// The relative start folder "Downloads" is made absolute and given a trailing slash before it
// reaches --filename.
TEST(ZenityDialogs, RunsZenityWithTheCommandLineQuietlyAndWithoutInput) {
    Rig rig;
    rig.tools.answer("zenity", {{0, "/home/u/a.jpg\n"}});
    testing::internal::CaptureStderr();
    auto chosen = rig.dialogs.choose_file("Upload a file to this folder…", "Downloads");
    std::string our_stderr = testing::internal::GetCapturedStderr();

    EXPECT_EQ(chosen, "/home/u/a.jpg");
    auto calls = rig.tools.calls_of("zenity");
    ASSERT_EQ(calls.size(), 1u);
    std::string start = std::filesystem::current_path().string() + "/Downloads/";
    EXPECT_EQ(calls[0].args,
              zenity_panel_args(PanelKind::File, "Upload a file to this folder…", start, 42));
    // Besides the arguments, stdin must be null and nothing may reach our stderr or the diagnostic
    // lines.
    EXPECT_TRUE(calls[0].stdin_null);
    EXPECT_EQ(our_stderr, "") << "zenity's GTK warnings leaked into ours";
    EXPECT_TRUE(rig.lines.empty());
}

// For status 0, exactly one trailing newline is dropped, so "/home/u/a\n\n" yields "/home/u/a\n".
// Cancel (status 1) writes a line but is no failure. Every other outcome is a failure with its
// reason.
TEST(ZenityDialogs, OnlyAnAbsolutePathWithStatusZeroIsAChoice) {
    struct Case {
        const char* name;
        std::optional<ToolAnswer> answer;  // none: no zenity on PATH
        std::optional<std::string> chosen;
        const char* why;     // in the diagnostic line
        bool failed = true;  // rather than the user's Cancel
    } cases[] = {
        {"a chosen file", ToolAnswer{0, "/home/u/a b.jpg\n"}, "/home/u/a b.jpg", nullptr},
        {"only one trailing newline is dropped", ToolAnswer{0, "/home/u/a\n\n"}, "/home/u/a\n",
         nullptr},
        {"no trailing newline", ToolAnswer{0, "/x"}, "/x", nullptr},
        {"cancel or escape", ToolAnswer{1, ""}, std::nullopt, "closed without a choice", false},
        {"GTK gave no file name", ToolAnswer{0, "(null)\n"}, std::nullopt,
         "zenity answered “(null)”"},
        {"no output", ToolAnswer{0, ""}, std::nullopt, "zenity answered “”"},
        {"a relative answer", ToolAnswer{0, "a.jpg\n"}, std::nullopt, "zenity answered “a.jpg”"},
        {"a failed zenity with a path", ToolAnswer{255, "/x\n"}, std::nullopt,
         "zenity ended with status 255"},
        {"no zenity", std::nullopt, std::nullopt,
         "zenity, which shows the dialogs, is not installed"},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.answer)
            rig.tools.answer("zenity", {*c.answer});
        else
            rig.tools.remove("zenity");
        EXPECT_EQ(rig.dialogs.choose_folder("Download “a” to…", "/d"), c.chosen) << c.name;
        // The second take_failure must be empty, since the failure is handed out once.
        std::optional<std::string> failure = rig.dialogs.take_failure();
        EXPECT_FALSE(rig.dialogs.take_failure()) << c.name << ": taken once";
        if (!c.why) {
            EXPECT_TRUE(rig.lines.empty()) << c.name;
            EXPECT_FALSE(failure) << c.name;
            continue;
        }
        ASSERT_EQ(rig.lines.size(), 1u) << c.name;
        if (!c.failed) {
            // Cancel's line reads "korvel: dialog “<title>”: " followed by the reason and a
            // newline.
            EXPECT_EQ(rig.lines[0],
                      std::string("korvel: dialog “Download “a” to…”: ") + c.why + "\n")
                << c.name;
            EXPECT_FALSE(failure) << c.name;
            continue;
        }
        // A failure reads "couldn't show the dialog “<title>”: " plus the reason, and its line is
        // "korvel: " plus the same text.
        std::string told = std::string("couldn't show the dialog “Download “a” to…”: ") + c.why;
        EXPECT_EQ(failure, told) << c.name;
        EXPECT_EQ(rig.lines[0], "korvel: " + told + "\n") << c.name;
    }
}

// Only status 0 is OK. Anything else cancels and writes one line, but only a status other than 0
// and 1 counts as a failure. A missing zenity compares nullopt against 0 and 1, both unequal, so
// it counts as a failure.
TEST(ZenityDialogs, TheAlertIsOkOnlyForStatusZero) {
    struct Case {
        const char* name;
        std::optional<int> status;  // none: no zenity
        AlertAnswer answer;
    } cases[] = {
        {"OK", 0, AlertAnswer::Ok},
        {"Cancel", 1, AlertAnswer::Cancel},
        {"zenity failed", 255, AlertAnswer::Cancel},
        {"no zenity", std::nullopt, AlertAnswer::Cancel},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.status)
            rig.tools.answer("zenity", {{*c.status, ""}});
        else
            rig.tools.remove("zenity");
        EXPECT_EQ(rig.dialogs.alert("Delete", "Delete “a” from the device? This cannot be undone."),
                  c.answer)
            << c.name;
        EXPECT_EQ(rig.lines.size(), c.answer == AlertAnswer::Ok ? 0u : 1u) << c.name;
        EXPECT_EQ(rig.dialogs.take_failure().has_value(), c.status != 0 && c.status != 1)
            << c.name << ": only a failed alert is a failure";
    }
}

// The held zenity stays running until released. The wait runs once, finds done() false while the
// dialog is open, releases it and spins until done.
TEST(ZenityDialogs, WaitsInTheModalLoopWhileTheDialogIsUp) {
    FakeTools tools;
    tools.answer("zenity", {{0, "/d/a\n", /*hold=*/true}});
    MapEnvironment env(Vars{{"PATH", tools.bin()}});
    int waits = 0;
    bool done_while_open = true;
    ZenityDialogs dialogs(
        {},
        [&](const std::function<bool()>& done) {
            ++waits;
            tools.wait_until_open("zenity");
            done_while_open = done();
            tools.release("zenity");
            while (!done()) std::this_thread::yield();
        },
        korvel_core::ProcessRunner::system(), env, [](const std::string&) {});

    EXPECT_EQ(dialogs.choose_file("m", "/d"), "/d/a");
    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(done_while_open);
}

// The wait returns at once, and the choice still arrives because the dialogs wait for zenity
// themselves.
TEST(ZenityDialogs, StillAnswersWhenTheModalLoopReturnsEarly) {
    FakeTools tools;
    tools.answer("zenity", {{0, "/d/a\n"}});
    MapEnvironment env(Vars{{"PATH", tools.bin()}});
    // No run loop is running (or the window was closed): the wait returns
    // at once, and the dialog waits for zenity all the same.
    ZenityDialogs dialogs(
        {}, [](const std::function<bool()>&) {}, korvel_core::ProcessRunner::system(), env,
        [](const std::string&) {});
    EXPECT_EQ(dialogs.choose_file("m", "/d"), "/d/a");
}

// A real run loop serves as the nested modal wait. A one-shot timer opens the dialog like a click
// handler. A repeating timer counts ticks only while the dialog is open and releases zenity on the
// first one, which can fire only if timers run inside the nested loop.
TEST(ZenityDialogs, TheToolkitsTimersKeepRunningWhileTheDialogIsUp) {
    FakeTools tools;
    tools.answer("zenity", {{0, "/d/a\n", /*hold=*/true}});
    MapEnvironment env(Vars{{"PATH", tools.bin()}});
    quenta::RunLoop loop;
    ZenityDialogs dialogs(
        {}, [&](const std::function<bool()>& done) { loop.run_nested_until(done); },
        korvel_core::ProcessRunner::system(), env, [](const std::string&) {});

    int ticks_while_open = 0;
    bool dialog_open = false;
    std::optional<std::string> chosen;
    auto tick = quenta::seconds_to_ticks(0.01);
    // A click handler that opens the dialog, and the toolkit's repeating
    // timer, which lets the user answer once it has seen the dialog up.
    loop.timers().add_once(loop.now(), {}, [&] {
        dialog_open = true;
        chosen = dialogs.choose_file("m", "/d");
        dialog_open = false;
        // Stopping the outer loop after the choice returns is what lets loop.run() end.
        loop.stop();
    });
    loop.timers().add_repeating(loop.now(), tick, [&] {
        if (!dialog_open) return;
        if (++ticks_while_open == 1) {
            tools.wait_until_open("zenity");
            tools.release("zenity");
        }
    });
    loop.run();

    EXPECT_EQ(chosen, "/d/a");
    EXPECT_GE(ticks_while_open, 1);
}

}  // namespace
