// The explorer's file operations as the window starts them: from its buttons
// and keys, with scripted dialogs, a recording launcher and the fake backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "testing/explorer/explorer_rig.hpp"
#include "testing/lib/local_files.hpp"

using namespace korvel;
using namespace korvel_testing;
using korvel_core::EntryKind;
using korvel_core::Error;
namespace fs = std::filesystem;

namespace {

// Entry names in listing order, for comparing a whole listing at once.
std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
}

// The explorer connected to phone "A" over ADB, showing /sdcard.
void connect(ExplorerRig& rig) {
    // Connects through the window's state, then waits for every pending message so the /sdcard
    // listing has arrived.
    rig.state().connect(rig.conn("A", "Pixel", "ADB"));
    ASSERT_TRUE(rig.settle());
    // Not busy means the listing finished and the status shows its item count.
    ASSERT_FALSE(rig.state().status.busy());
}

// Finds the button's centre in the laid-out slots; a button that is not laid out throws, so a test
// cannot click empty space unnoticed.
quenta::Point button_point(ExplorerRig& rig, Btn which) {
    for (const ButtonSlot& b : rig.state().buttons()) {
        if (b.button == which) return {b.rect.mid_x(), b.rect.mid_y()};
    }
    throw std::logic_error("no such button");
}

// Rows are 30 units tall from the list's top, and a click aims at the middle: row 2 is top + 60 +
// 15 = top + 75. The x coordinate 500 is fixed.
quenta::Point row_point(ExplorerRig& rig, std::size_t row) {
    return {500, rig.state().list_rect().y() + 30.0f * static_cast<float>(row) + 15};
}

// A click, as the toolkit hands it over; never a double click.
void click(ExplorerRig& rig, quenta::Point p) {
    // The clock moves on one second after each press, so two calls in a row are too far apart to
    // pair into a double click.
    rig.app().mouse_down(p.x, p.y, {}, {});
    rig.clock->advance(std::chrono::seconds(1));
}

void press(ExplorerRig& rig, Btn which) {
    click(rig, button_point(rig, which));
}

void select_row(ExplorerRig& rig, std::size_t row) {
    click(rig, row_point(rig, row));
}

// True when no backend message arrives within 100 ms, that is, nothing was started.
bool no_message_comes(ExplorerRig& rig) {
    return !rig.app().wait_for_messages(std::chrono::milliseconds(100));
}

TEST(ExplorerFileOps, NothingHappensWithoutAConnectedPhone) {
    const Entry file{"a.txt", "/sdcard/a.txt", EntryKind::File, 5, {}};
    struct Case {
        const char* name;
        std::function<void(Inner&)> start;
    };
    // Every operation the window can start, each tried both without a backend and with one that
    // has no serial.
    const Case cases[] = {
        {"new folder", [](Inner& s) { s.make_folder(); }},
        {"delete", [](Inner& s) { s.delete_selected(); }},
        {"upload", [](Inner& s) { s.upload(); }},
        {"download", [&](Inner& s) { s.download(file); }},
        {"open", [&](Inner& s) { s.open_file(file); }},
    };
    for (const Case& c : cases) {
        for (bool has_backend : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (has_backend ? ", backend without serial" : ""));
            ExplorerRig rig;
            rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "hello");
            // Dialog answers are primed, so any prompt that were shown would be answered and
            // recorded; the empty call list proves none was.
            rig.dialogs->answer_panel(rig.local.path());
            rig.dialogs->answer_alert(AlertAnswer::Ok);
            Inner& s = rig.state();
            if (has_backend) s.backend = rig.adb;
            s.entries = {file};
            s.selection = 0;
            // A marker status; if any operation started, this text would change.
            s.status.show("idle");
            c.start(s);
            EXPECT_EQ(s.status.text(), "idle");
            EXPECT_FALSE(s.status.busy());
            EXPECT_EQ(s.selection, 0u);
            EXPECT_TRUE(rig.dialogs->calls().empty());
            EXPECT_TRUE(no_message_comes(rig));
            EXPECT_TRUE(rig.adb->calls().empty());
        }
    }
}

TEST(ExplorerFileOps, DeleteWithoutAnEntrySelectedAsksNothing) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "hello");
    connect(rig);
    rig.dialogs->answer_alert(AlertAnswer::Ok);
    // No selection, and an index past the single entry; neither may raise the confirmation.
    for (std::optional<std::size_t> selection :
         {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
        rig.state().selection = selection;
        press(rig, Btn::Delete);
        EXPECT_TRUE(rig.dialogs->calls().empty());
        // The item count left by connect's listing stays untouched.
        EXPECT_EQ(rig.state().status.text(), "1 items");
    }
    EXPECT_TRUE(rig.adb->calls_of(BackendOp::Delete).empty());
}

TEST(ExplorerFileOps, CancelKeepsTheSelectionOkClearsItAtOnceAndDeletes) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel")
        .add_file("A", "/sdcard/a.txt", "a")
        .add_file("A", "/sdcard/b.txt", "b");
    connect(rig);
    select_row(rig, 0);

    // Cancel first: the selection, the status and the phone must all be left alone.
    rig.dialogs->answer_alert(AlertAnswer::Cancel);
    press(rig, Btn::Delete);
    ASSERT_EQ(rig.dialogs->calls().size(), 1u);
    EXPECT_EQ(rig.dialogs->calls()[0].detail,
              "Delete \u201Ca.txt\u201D from the device? This cannot be undone.");
    // Cancel keeps the selection at row 0.
    EXPECT_EQ(rig.state().selection, 0u);
    EXPECT_EQ(rig.state().status.text(), "2 items");
    EXPECT_FALSE(rig.state().status.busy());
    EXPECT_TRUE(no_message_comes(rig));

    rig.dialogs->answer_alert(AlertAnswer::Ok);
    // The relisting after the delete is held, so the state between "Deleted" and the new listing
    // can be checked.
    auto relisting = rig.hold_listing("A", "/sdcard");
    press(rig, Btn::Delete);
    // OK clears the selection before the delete runs, so the old row index cannot act on the
    // relisted folder.
    EXPECT_FALSE(rig.state().selection);
    EXPECT_TRUE(rig.state().status.busy());
    EXPECT_EQ(rig.state().status.text(), "Deleting a.txt\u2026");
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().status.text(), "Deleted a.txt");
    EXPECT_TRUE(rig.state().status.busy()) << "the folder is listed again";
    // Releases the held listing so the relisting completes.
    relisting->open();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(names(rig.state().entries), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(rig.state().status.text(), "Deleted a.txt") << "the result outlives the relisting";
    // The recorded delete call names the serial and the exact path of the file that was deleted.
    EXPECT_EQ(rig.adb->calls_of(BackendOp::Delete).at(0).text(), "delete A /sdcard/a.txt false");
}

TEST(ExplorerFileOps, RowsOfAFolderOrPhoneLeftBehindActOnNothing) {
    struct Case {
        const char* name;
        std::function<void(ExplorerRig&)> move_on;
        std::string serial, folder;  // where the window goes
    };
    // Moving on either to another phone with the same folder or to another folder on the same
    // phone; both hold a file named victim.txt.
    const Case cases[] = {
        {"another phone, same folder",
         [](ExplorerRig& rig) { rig.state().connect(rig.conn("B", "Galaxy", "MTP")); }, "B",
         "/sdcard"},
        {"another folder", [](ExplorerRig& rig) { rig.state().navigate_to("/sdcard/DCIM"); }, "A",
         "/sdcard/DCIM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        rig.adb->add_phone("A", "Pixel")
            .add_file("A", "/sdcard/victim.txt", "a")
            .add_file("A", "/sdcard/DCIM/victim.txt", "a");
        rig.mtp->add_phone("B", "Galaxy").add_file("B", "/sdcard/victim.txt", "b");
        connect(rig);
        // Row 1 is victim.txt, the line after checks it; the stale index could hit the other
        // victim.txt once the new listing comes.
        select_row(rig, 1);
        ASSERT_EQ(rig.state().entries.at(1).name, "victim.txt");
        // The new location's listing is held, so the window waits with no rows.
        auto held = rig.hold_listing(c.serial, c.folder);
        c.move_on(rig);
        // The listing request has reached the hold, so the move is under way.
        ASSERT_TRUE(held->wait_arrivals(1));

        // Until the new listing comes, no row is there to select, open or
        // delete, and a double click opens nothing.
        EXPECT_TRUE(rig.state().entries.empty());
        rig.dialogs->answer_alert(AlertAnswer::Ok);
        select_row(rig, 1);
        press(rig, Btn::Delete);
        // Return, then two mouse-downs with no clock advance between them, which makes a double
        // click on the stale row.
        rig.app().key_down(quenta::KeyCode::Return, {});
        rig.app().mouse_down(500, row_point(rig, 1).y, {}, {});
        rig.app().mouse_down(500, row_point(rig, 1).y, {}, {});
        press(rig, Btn::Download);
        EXPECT_TRUE(rig.dialogs->calls().empty());
        EXPECT_TRUE(rig.launcher->opened().empty());
        // The path has already switched to the new folder even though its listing has not come.
        EXPECT_EQ(rig.state().path, c.folder);

        // Releasing the listing must show the new victim.txt, and nothing may have been deleted on
        // either phone.
        held->open();
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(names(rig.state().entries), std::vector<std::string>{"victim.txt"});
        EXPECT_TRUE(rig.adb->calls_of(BackendOp::Delete).empty());
        EXPECT_TRUE(rig.mtp->calls_of(BackendOp::Delete).empty());
        EXPECT_TRUE(rig.mtp->exists("B", "/sdcard/victim.txt"));
    }
}

TEST(ExplorerFileOps, AResultOutlivesTheRelistingsUntilTheNextClickOrKey) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "a");
    connect(rig);
    // Only the next Mkdir fails, with a permission error; the relisting after it succeeds.
    rig.adb->fail_once(BackendOp::Mkdir, Error("mkdir: /sdcard/New Folder: Permission denied"));
    press(rig, Btn::NewFolder);
    // Waits until the failure has been shown and the relisting has finished.
    ASSERT_TRUE(rig.settle_until(not_busy));
    const std::string refused = "Couldn't create \u201CNew Folder\u201D: permission denied";
    EXPECT_EQ(rig.state().status.text(), refused) << "not the item count of the relisting";
    EXPECT_FALSE(rig.state().status.busy());

    // A relisting nobody asked for (the change watcher's) leaves it too.
    rig.state().handle_msg(BackendMsg{BackendMsg::Changed{"A"}});
    EXPECT_EQ(rig.state().status.text(), refused);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().status.text(), refused);

    // The user's next key is the end of it.
    rig.app().key_down(quenta::KeyCode::R, quenta::Modifiers{.command = true});
    EXPECT_EQ(rig.state().status.text(), "Opening /sdcard\u2026");
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().status.text(), "1 items");
}

TEST(ExplorerFileOps, ALinkIsEnteredWhenItListsAndOpenedAsAFileOtherwise) {
    struct Case {
        const char* name;
        const char* link;
        std::string path;  // the folder shown afterwards
        std::vector<std::string> listed;
        std::string status;
        std::string opened;  // contents handed to the launcher, "" for none
    };
    // A folder link is entered as a folder, and a link to a file is opened through the launcher
    // while the window stays in /sdcard.
    const Case cases[] = {
        {"a link to a folder", "pics", "/sdcard/pics", {"a.jpg"}, "1 items", ""},
        {"a link to a file",
         "note-link",
         "/sdcard",
         {"Pictures", "note-link", "notes.txt", "pics"},
         "Opened note-link",
         "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        // A real folder on disk is served as the phone, so its symlinks are listed as links.
        const fs::path root = rig.local / "phone";
        fs::create_directories(root / "sdcard/Pictures");
        write_file(root / "sdcard/Pictures/a.jpg", "jpeg");
        write_file(root / "sdcard/notes.txt", "hello");
        // The link targets are relative, resolved inside sdcard.
        fs::create_directory_symlink("Pictures", root / "sdcard/pics");
        fs::create_symlink("notes.txt", root / "sdcard/note-link");
        rig.adb->add_folder_phone("A", "Pixel", root);
        connect(rig);
        const auto& entries = rig.state().entries;
        auto row = std::find_if(entries.begin(), entries.end(),
                                [&](const Entry& e) { return e.name == c.link; });
        ASSERT_NE(row, entries.end());
        ASSERT_EQ(row->kind, EntryKind::Symlink);
        // The row index is the link's position in the listing, found by name rather than assumed.
        select_row(rig, static_cast<std::size_t>(row - entries.begin()));
        rig.app().key_down(quenta::KeyCode::Return, {});
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.state().path, c.path);
        EXPECT_EQ(names(rig.state().entries), c.listed);
        EXPECT_EQ(rig.state().status.text(), c.status);
        // Neither case writes to the error stream.
        EXPECT_EQ(rig.take_error_output(), "");
        auto opened = rig.launcher->opened();
        // A folder link opens nothing; a file link opens exactly once, with the target file's
        // contents.
        ASSERT_EQ(opened.size(), c.opened.empty() ? 0u : 1u);
        if (!c.opened.empty()) {
            EXPECT_EQ(opened[0].contents, c.opened);
        }
    }
}

TEST(ExplorerFileOps, InputMadeWhileADialogIsUpIsDroppedForGood) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel")
        .add_file("A", "/sdcard/a.txt", "a")
        .add_file("A", "/sdcard/b.txt", "b");
    connect(rig);
    select_row(rig, 0);
    // Worked out before: the state is in use while the dialog is up.
    const quenta::Point second_row = row_point(rig, 1);
    const quenta::Point new_folder = button_point(rig, Btn::NewFolder);
    bool blink_while_open = false;
    // Runs while the confirmation is up: a click on row 1, a click on New Folder, Return and a
    // scroll, all of which must be dropped.
    rig.dialogs->while_open([&](const DialogCall&) {
        blink_while_open = rig.app().wants_cursor_blink();
        click(rig, second_row);
        click(rig, new_folder);
        rig.app().key_down(quenta::KeyCode::Return, {});
        rig.app().scroll(0, -40, 0, 0);
    });
    rig.dialogs->answer_alert(AlertAnswer::Cancel);
    press(rig, Btn::Delete);
    // The callback is cleared so that later dialogs run without it.
    rig.dialogs->while_open({});

    EXPECT_TRUE(blink_while_open) << "the window keeps painting behind the dialog";
    // The click on row 1 during the dialog did not move the selection from row 0.
    EXPECT_EQ(rig.state().selection, 0u);
    EXPECT_EQ(rig.state().status.text(), "2 items");
    EXPECT_TRUE(no_message_comes(rig));
    EXPECT_TRUE(rig.adb->calls_of(BackendOp::Mkdir).empty());
    EXPECT_TRUE(rig.launcher->opened().empty());
}

TEST(ExplorerFileOps, NewFolderAndUploadListTheFolderTheyStartedIn) {
    struct Case {
        const char* name;
        Btn button;
        std::string running, done, added;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"new folder",
         Btn::NewFolder,
         "Creating folder\u2026",
         "Created \u201CNew Folder\u201D",
         "New Folder",
         {"New Folder", "a.txt"}},
        {"upload",
         Btn::Upload,
         "Uploading photo.jpg\u2026",
         "Uploaded photo.jpg",
         "photo.jpg",
         {"a.txt", "photo.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "a");
        connect(rig);
        // The chosen upload source, under home/Downloads; the new-folder case never reads the
        // panel answer.
        const std::string local = rig.local / "home/Downloads/photo.jpg";
        fs::create_directories(fs::path(local).parent_path());
        write_file(local, "jpeg bytes");
        rig.dialogs->answer_panel(local);

        press(rig, c.button);
        EXPECT_TRUE(rig.state().status.busy());
        EXPECT_EQ(rig.state().status.text(), c.running);
        // Waits past the relisting, so the done text checked next must have survived it.
        ASSERT_TRUE(rig.settle_until(not_busy));
        EXPECT_EQ(rig.state().status.text(), c.done) << "the result outlives the relisting";
        EXPECT_TRUE(rig.adb->exists("A", "/sdcard/" + c.added));
        // The listing is the folder the operation started in, holding the added name.
        EXPECT_EQ(names(rig.state().entries), c.listed);
    }
}

TEST(ExplorerFileOps, UploadPanelStartsInDownloadsAndDownloadRevealsTheFile) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "phone bytes");
    connect(rig);
    // No choice: the panel is dismissed, and nothing may start.
    rig.dialogs->answer_panel(std::nullopt);
    press(rig, Btn::Upload);
    // The upload panel is a file chooser whose starting folder is Downloads below the rig's home.
    EXPECT_EQ(rig.dialogs->calls().at(0),
              (DialogCall{DialogCall::Kind::File, "Upload a file to this folder\u2026",
                          rig.local / "home/Downloads"}));
    EXPECT_EQ(rig.state().status.text(), "1 items") << "no choice, nothing started";

    const std::string chosen = rig.local / "chosen";
    fs::create_directory(chosen);
    // The panel's answer becomes the folder the download is written into.
    rig.dialogs->answer_panel(chosen);
    select_row(rig, 0);
    press(rig, Btn::Download);
    EXPECT_EQ(rig.dialogs->calls().at(1).message, "Download \u201Ca.txt\u201D to\u2026");
    EXPECT_EQ(rig.state().status.text(), "Downloading a.txt\u2026");
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().status.text(), "Downloaded a.txt \u2014 revealed in Finder");
    EXPECT_FALSE(rig.state().status.busy());
    EXPECT_EQ(read_file(chosen + "/a.txt"), "phone bytes");
    // After the download, the launcher is asked to reveal the written file.
    EXPECT_EQ(rig.launcher->revealed(), std::vector<std::string>{chosen + "/a.txt"});
}

TEST(ExplorerFileOps, OpenUsesTheCacheBelowHomeOrThePrivateTemporaryFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> home;
        std::string cache_below_local;
    };
    // Only a non-empty HOME gives the Library/Caches/Pelliot cache; unset and empty both fall back
    // to tmp/Pelliot under the rig's folder.
    const Case cases[] = {
        {"HOME set", "home", "home/Library/Caches/Pelliot"},
        {"HOME unset", std::nullopt, "tmp/Pelliot"},
        {"HOME empty", "", "tmp/Pelliot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "phone bytes");
        connect(rig);
        // HOME is changed after connecting, so only the open reads it.
        if (!c.home) {
            rig.env->unset("HOME");
        } else if (c.home->empty()) {
            rig.env->set("HOME", "");
        }
        select_row(rig, 0);
        rig.app().key_down(quenta::KeyCode::Return, {});
        EXPECT_EQ(rig.state().status.text(), "Opening a.txt\u2026");
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.state().status.text(), "Opened a.txt");
        auto opened = rig.launcher->opened();
        ASSERT_EQ(opened.size(), 1u);
        // The cached copy keeps the phone path below the cache folder.
        EXPECT_EQ(opened[0].path, rig.local / (c.cache_below_local + "/sdcard/a.txt"));
        EXPECT_EQ(opened[0].contents, "phone bytes");
    }
}

TEST(ExplorerFileOps, ADialogThatCannotBeShownSaysSoInTheStatusLine) {
    const std::string why = "couldn't show the dialog: zenity is not installed";
    struct Case {
        const char* name;
        Btn button;
    } cases[] = {{"upload", Btn::Upload}, {"download", Btn::Download}, {"delete", Btn::Delete}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "a");
        connect(rig);
        select_row(rig, 0);
        // Only the next dialog fails to show, with this reason.
        rig.dialogs->fail_next(why);
        press(rig, c.button);
        EXPECT_EQ(rig.dialogs->calls().size(), 1u);
        // The reason is shown after "Error: " with nothing started and the selection kept.
        EXPECT_EQ(rig.state().status.text(), "Error: " + why);
        EXPECT_FALSE(rig.state().status.busy());
        EXPECT_TRUE(no_message_comes(rig));
        EXPECT_EQ(rig.state().selection, 0u);

        // A Cancel after it changes nothing, and leaves no stale failure.
        rig.state().status.user_acted();
        rig.state().status.show("1 items");
        // A cancelled panel or alert changes nothing, so the item count must stay.
        rig.dialogs->answer_panel(std::nullopt);
        press(rig, c.button);
        EXPECT_EQ(rig.state().status.text(), "1 items");
    }
}

TEST(ExplorerFileOps, FailuresOfOpenAreTheErrorStatusAndOneErrorLine) {
    struct Case {
        const char* name;
        std::function<void(ExplorerRig&)> arrange;
        std::string status;
        std::string detail;  // the whole chain, on the error line after it
    };
    const Case cases[] = {
        {"a launcher that cannot start",
         [](ExplorerRig& rig) {
             // The file is copied, but the launcher fails to start.
             rig.launcher->fail_open(Error("xdg-open: No such file or directory"));
         },
         "Couldn't open a.txt: no such file or directory", "xdg-open: No such file or directory"},
        {"a failed pull never opens",
         [](ExplorerRig& rig) {
             // The copy itself fails once, so nothing reaches the launcher.
             rig.adb->fail_once(BackendOp::Pull, Error("adb: device offline"));
         },
         "Couldn't open a.txt: the phone was disconnected", "adb: device offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "phone bytes");
        connect(rig);
        c.arrange(rig);
        // Opens the first entry directly through the state, not through a click or key.
        rig.state().open_file(rig.state().entries.at(0));
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.state().status.text(), c.status);
        // Two lines on the error stream: the status line, then the detail indented by two more
        // spaces, each with the "korvel: " prefix.
        EXPECT_EQ(rig.take_error_output(),
                  "korvel: " + c.status + "\nkorvel:   " + c.detail + "\n");
        // In neither case does the launcher record an opened file.
        EXPECT_TRUE(rig.launcher->opened().empty());
    }
}

}  // namespace
