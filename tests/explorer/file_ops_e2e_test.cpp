// The file operations of the real `korvel` under Xvfb, with the fake `adb`
// serving a folder as the phone and fake zenity, xdg-open and gdbus first on
// PATH, answering from a script and logging their arguments.
#include <filesystem>
#include <thread>

#include "src/platform/xdg_launcher.hpp"
#include "testing/lib/local_files.hpp"
#include "tests/explorer/file_ops_window.hpp"

using namespace korvel_testing;
namespace fs = std::filesystem;

namespace {

class ExplorerFileOpsWindow : public ExplorerToolsWindow {
  protected:
    // The listing of /sdcard with `row` selected and `status` shown.
    Inner& listing(std::optional<std::size_t> row = std::nullopt, std::string status = "") {
        Inner& s = expected_listing("SER1", "Pixel 7", "/sdcard");
        s.selection = row;
        if (!status.empty()) s.status.show(std::move(status));
        return s;
    }
};

TEST_F(ExplorerFileOpsWindow, FolderUploadDownloadDeleteAndOpenFromTheWindow) {
    phone_.write("/sdcard/a.txt", "phone bytes");
    phone_.write("/sdcard/b.txt", "bbb");
    const std::string upload = home_ / "upload.bin";
    write_file(upload, "local bytes");
    const std::string chosen = home_ / "chosen";
    fs::create_directory(chosen);
    tools_.answer("zenity", {
                                {1, "", true},       // delete, held open, then Cancel
                                {0, upload + "\n"},  // upload panel
                                {0, chosen + "\n"},  // download panel
                                {0, ""},             // delete, OK
                            });
    start_with_tools(kOnePhone);
    if (HasFatalFailure()) return;
    expect_window_shows(listing());

    // Delete with Cancel; a click and a double click made while the dialog
    // is up are dropped, not done once it has gone.
    click_at(500, row_mid(0));
    expect_window_shows(listing(0));
    press(korvel::Btn::Delete);
    tools_.wait_until_open("zenity");
    const quenta::Point upload_button = button(korvel::Btn::Upload);
    click_at(upload_button.x, upload_button.y);
    click_at(500, row_mid(1), 2);
    // The clicks are with the X server now; korvel drops them when the dialog
    // ends even if it has not read them yet.
    tools_.release("zenity");
    // korvel's nested run loop sees that zenity has answered only at its
    // next event or timer (the cursor blink, at most 0.265 s on); a click
    // that comes before is one more made while the dialog was up, and is
    // dropped. The window shows nothing of it, so give it that time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    expect_window_shows(listing(0));
    EXPECT_TRUE(phone_.exists("/sdcard/a.txt"));
    const ToolCall alert = tools_.calls_of("zenity").at(0);
    EXPECT_TRUE(has_arg(alert, "--attach=" + std::to_string(win_))) << "modal for our window";
    EXPECT_TRUE(
        has_arg(alert, "--text=Delete \u201Ca.txt\u201D from the device? This cannot be undone."));

    // New folder.
    // Each change is awaited on the phone first: the expected frame lists
    // the phone as it is when the frame is made.
    press(korvel::Btn::NewFolder);
    ASSERT_TRUE(eventually([&] { return fs::is_directory(phone_.host("/sdcard/New Folder")); }));
    expect_window_shows(listing(std::nullopt, "Created \u201CNew Folder\u201D"));

    // Upload: the chosen file lands in the phone's folder.
    press(korvel::Btn::Upload);
    ASSERT_TRUE(
        eventually([&] { return read_file(phone_.host("/sdcard/upload.bin")) == "local bytes"; }));
    expect_window_shows(listing(std::nullopt, "Uploaded upload.bin"));

    // Download a.txt (row 1, after the folder): it appears in the chosen
    // folder and the file manager is asked to show it.
    click_at(500, row_mid(1));
    press(korvel::Btn::Download);
    expect_window_shows(listing(1, "Downloaded a.txt \u2014 revealed in Finder"));
    EXPECT_EQ(read_file(chosen + "/a.txt"), "phone bytes");
    const auto reveals = tools_.calls_of("gdbus");
    ASSERT_EQ(reveals.size(), 1u);
    const korvel_core::MapEnvironment with_bus(
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", "x"}});
    EXPECT_EQ(reveals[0].args, korvel::reveal_command(chosen + "/a.txt", with_bus).args);

    // Open b.txt with a double click: the launcher gets the cached copy,
    // which holds the phone's bytes.
    click_at(500, row_mid(2), 2);
    expect_window_shows(listing(2, "Opened b.txt"));
    const std::string cached = home_ / "Library/Caches/Pelliot/sdcard/b.txt";
    const auto opens = tools_.calls_of("xdg-open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, std::vector<std::string>{cached})
        << "the double click made during the dialog opened nothing";
    EXPECT_EQ(read_file(cached), "bbb");

    // Delete a.txt with OK.
    click_at(500, row_mid(1));
    press(korvel::Btn::Delete);
    ASSERT_TRUE(eventually([&] { return !phone_.exists("/sdcard/a.txt"); }));
    expect_window_shows(listing(std::nullopt, "Deleted a.txt"));
    const auto dialogs = tools_.calls_of("zenity");
    ASSERT_EQ(dialogs.size(), 4u) << "the Upload click made during the first dialog showed none";
    EXPECT_TRUE(has_arg(dialogs[1], "--file-selection"));
    EXPECT_TRUE(has_arg(dialogs[3], "--question"));
}

}  // namespace

namespace {

// A download onto a file of that name in the chosen folder, and an upload
// onto a phone file of that name, each first cancelled and then allowed.
TEST_F(ExplorerFileOpsWindow, ReplacingAFileOnEitherSideAsksFirst) {
    phone_.write("/sdcard/a.txt", "phone a");
    phone_.write("/sdcard/b.txt", "phone b");
    prepare_replacing();
    start_with_tools(kOnePhone);
    if (HasFatalFailure()) return;
    expect_window_shows(listing());
    expect_replacing_asks_first(
        [&](std::optional<std::size_t> row, const std::string& status) -> Inner& {
            return listing(row, status);
        },
        [&](const char* name) { return read_file(phone_.host(std::string("/sdcard/") + name)); },
        seconds(20));
}

// A phone's shared storage ignores case, so an upload of "photo.jpg" into a
// folder listing "Photo.JPG" would replace that file: it asks first, naming
// it. The fake phone's folder keeps both names apart, so OK shows as a
// second file; on a phone it is the one.
TEST_F(ExplorerFileOpsWindow, AnUploadOntoANameInOtherCaseAsksFirst) {
    phone_.write("/sdcard/Photo.JPG", "phone photo");
    const std::string upload = home_ / "photo.jpg";
    write_file(upload, "local photo");
    tools_.answer("zenity", {
                                {0, upload + "\n"},  // upload panel
                                {1, "", true},       // replace: held, then Cancel
                                {0, upload + "\n"},  // upload panel
                                {0, ""},             // replace: OK
                            });
    start_with_tools(kOnePhone);
    if (HasFatalFailure()) return;
    expect_window_shows(listing());

    press(korvel::Btn::Upload);
    release_held_dialog();
    expect_window_shows(listing());
    const ToolCall asked = tools_.calls_of("zenity").at(1);
    EXPECT_TRUE(has_arg(asked, "--question"));
    EXPECT_TRUE(has_arg(asked, "--title=Replace"));
    EXPECT_TRUE(has_arg(asked,
                        "--text=Replace \u201CPhoto.JPG\u201D in \u201C/sdcard\u201D on the "
                        "device? This cannot be undone."));
    EXPECT_FALSE(phone_.exists("/sdcard/photo.jpg")) << "Cancel uploads nothing";
    EXPECT_EQ(read_file(phone_.host("/sdcard/Photo.JPG")), "phone photo");

    press(korvel::Btn::Upload);
    ASSERT_TRUE(
        eventually([&] { return read_file(phone_.host("/sdcard/photo.jpg")) == "local photo"; }));
    expect_window_shows(listing(std::nullopt, "Uploaded photo.jpg"));
    EXPECT_EQ(tools_.calls_of("zenity").size(), 4u);
}

}  // namespace
