/*
 * Checks the freedesktop launcher. file_uri percent-encodes paths, and open_command and
 * reveal_command build the command lines. XdgLauncher runs those commands through the system
 * process runner against FakeTools placed first on PATH. Opening reports only a tool that cannot
 * start, not its exit status, and revealing reports nothing at all.
 */
#include "src/platform/xdg_launcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/explorer/fake_tools.hpp"

using namespace korvel;
using korvel_core::MapEnvironment;
using Vars = std::map<std::string, std::string>;
using korvel_testing::FakeTools;
using Args = std::vector<std::string>;

namespace {

// Letters, digits, "-", "_", ".", "~" and "/" are kept. Every other byte becomes %XX in upper-case
// hex, so UTF-8 é gives %C3%A9 and a lone 0xFF byte gives %FF.
TEST(FileUri, PercentEncodesEverythingButUnreservedBytesAndSlashes) {
    struct Case {
        const char* name;
        std::string path;
        std::string uri;
    } cases[] = {
        {"plain", "/home/u/Downloads/a-b_c.d~e", "file:///home/u/Downloads/a-b_c.d~e"},
        {"blank", "/home/u/a b.jpg", "file:///home/u/a%20b.jpg"},
        {"quotes, commas and brackets of a gdbus argument", "/d/it's,[1]\".txt",
         "file:///d/it%27s%2C%5B1%5D%22.txt"},
        {"percent and hash", "/d/100%#1", "file:///d/100%25%231"},
        {"UTF-8", "/d/é", "file:///d/%C3%A9"},
        {"a byte that is not UTF-8", "/d/\xff", "file:///d/%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.name;
}

// A relative path is joined to the current directory, so "-x/a.txt" reaches xdg-open starting with
// "/". With a bus address, the reveal calls ShowItems over gdbus with the file's URI and an empty
// second argument. Without one, xdg-open opens the parent folder.
TEST(LaunchCommands, OpenAndRevealWithAndWithoutASessionBus) {
    MapEnvironment with_bus(Vars{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}});
    MapEnvironment without_bus;
    std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* name;
        LaunchCommand command;
        LaunchCommand expected;
    } cases[] = {
        {"open an absolute path",
         open_command("/c/sdcard/a.txt"),
         {"xdg-open", {"/c/sdcard/a.txt"}}},
        {"open a relative path made absolute",
         open_command("-x/a.txt"),
         {"xdg-open", {cwd + "/-x/a.txt"}}},
        {"reveal through the file manager's bus interface",
         reveal_command("/home/u/Downloads/a b.jpg", with_bus),
         {"gdbus",
          {"call", "--session", "--dest=org.freedesktop.FileManager1",
           "--object-path=/org/freedesktop/FileManager1",
           "--method=org.freedesktop.FileManager1.ShowItems", "--timeout=10",
           "['file:///home/u/Downloads/a%20b.jpg']", "''"}}},
        {"reveal without a bus opens the folder",
         reveal_command("/home/u/Downloads/a.jpg", without_bus),
         {"xdg-open", {"/home/u/Downloads"}}},
    };
    // LaunchCommand must compare equal on both tool and arguments.
    for (const auto& c : cases) EXPECT_EQ(c.command, c.expected) << c.name;
}

// xdg-open exits with status 4 here, yet open() succeeds. It is run once with the path as its only
// argument and with stdin null.
TEST(XdgLauncher, OpensThroughXdgOpenAndIgnoresItsStatus) {
    FakeTools tools;
    tools.answer("xdg-open", {{4, ""}});
    MapEnvironment env(Vars{{"PATH", tools.bin()}});
    XdgLauncher launcher(korvel_core::ProcessRunner::system(), env);

    auto opened = launcher.open("/c/sdcard/a.txt");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "xdg-open");
    EXPECT_EQ(calls[0].args, Args{"/c/sdcard/a.txt"});
    EXPECT_TRUE(calls[0].stdin_null);
}

// The error text is the tool name followed by the system's message.
TEST(XdgLauncher, AnOpenerThatCannotStartIsAnErrorWithTheSystemsText) {
    FakeTools tools;
    tools.remove("xdg-open");
    MapEnvironment env(Vars{{"PATH", tools.bin()}});
    XdgLauncher launcher(korvel_core::ProcessRunner::system(), env);
    auto opened = launcher.open("/c/a.txt");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "xdg-open: No such file or directory");
}

// The gdbus arguments expected are taken from reveal_command itself, so this checks that
// XdgLauncher runs what that function builds.
TEST(XdgLauncher, RevealsThroughTheBusOrTheFolder) {
    struct Case {
        const char* name;
        bool bus;
        std::string tool;
        Args args;
    } cases[] = {
        {"with a session bus", true, "gdbus",
         reveal_command("/d/a.jpg", MapEnvironment(Vars{{"DBUS_SESSION_BUS_ADDRESS", "x"}})).args},
        {"without one", false, "xdg-open", {"/d"}},
    };
    for (const auto& c : cases) {
        FakeTools tools;
        MapEnvironment env(Vars{{"PATH", tools.bin()}});
        if (c.bus) env.set("DBUS_SESSION_BUS_ADDRESS", "x");
        XdgLauncher(korvel_core::ProcessRunner::system(), env).reveal("/d/a.jpg");
        auto calls = tools.calls();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].tool, c.tool) << c.name;
        EXPECT_EQ(calls[0].args, c.args) << c.name;
    }
}

// The refused gdbus call is the only recorded run. The later reveals, with gdbus gone and then
// with no bus and no xdg-open, add no calls and raise nothing.
TEST(XdgLauncher, EveryRevealFailureIsIgnored) {
    FakeTools tools;
    tools.answer("gdbus", {{1, ""}});
    MapEnvironment env(Vars{{"PATH", tools.bin()}, {"DBUS_SESSION_BUS_ADDRESS", "x"}});
    XdgLauncher launcher(korvel_core::ProcessRunner::system(), env);
    launcher.reveal("/d/a.jpg");  // the file manager refused
    tools.remove("gdbus");
    launcher.reveal("/d/a.jpg");  // no gdbus at all
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    tools.remove("xdg-open");
    launcher.reveal("/d/a.jpg");  // no xdg-open either
    EXPECT_EQ(tools.calls().size(), 1u);
}

}  // namespace
