/*
 * Drives the explorer's phone file operations: make folder, delete, upload, download and open.
 * Each operation splits into a start step and a work or job step. The start step asks through the
 * dialogs and returns an OperationStart (a status line plus a work function) or nothing. The work
 * step talks to the backend and returns a Finished message: a folder to relist, a status text, a
 * failed flag and a detail chain. The fixture builds a FakeBackend with phone "s1" holding an
 * 11-byte /sdcard/a.txt and a /sdcard/DCIM folder, plus scripted dialogs, a recording launcher and
 * a temporary folder. The tests then check dialog calls, backend calls and what is left on disk.
 */
#include "src/files/operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "src/files/local_paths.hpp"
#include "src/platform/xdg_launcher.hpp"
#include "testing/backend/fake_backend.hpp"
#include "testing/explorer/fake_tools.hpp"
#include "testing/explorer/recording_launcher.hpp"
#include "testing/explorer/scripted_dialogs.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

using namespace korvel;
using korvel_core::BackendMsg;
using korvel_core::Entry;
using korvel_core::EntryKind;
using korvel_core::Error;
using korvel_core::MapEnvironment;
using Vars = std::map<std::string, std::string>;
using korvel_testing::BackendOp;
using korvel_testing::DialogCall;
using korvel_testing::FakeBackend;
using korvel_testing::read_file;
using korvel_testing::RecordingLauncher;
using korvel_testing::ScriptedDialogs;
using korvel_testing::TempFolder;
using korvel_testing::write_file;
namespace fs = std::filesystem;

namespace {

// Members are initialized in declaration order, so `backend` must stay declared before `phone`,
// which copies it; swapping them would hand the phone an empty pointer.
class Operations : public ::testing::Test {
  protected:
    Operations() {
        // "phone bytes" is 11 bytes long, the size the tests give the a.txt entry so cached copies
        // match.
        backend->add_phone("s1", "Pixel");
        backend->add_file("s1", "/sdcard/a.txt", "phone bytes");
        backend->add_dir("s1", "/sdcard/DCIM");
    }

    // Builds a file entry with no modification time, named after the text following the last
    // slash: "/sdcard/a.txt" gives "a.txt". For a path with no slash, rfind's npos plus one wraps
    // to 0 and the whole path is the name.
    Entry file(const std::string& path, uint64_t size) {
        return {path.substr(path.rfind('/') + 1), path, EntryKind::File, size, std::nullopt};
    }
    // Turns recorded backend calls into their text form, such as "delete s1 /sdcard/cam false", so
    // whole call lists compare at once.
    std::vector<std::string> calls_of(BackendOp op) {
        std::vector<std::string> texts;
        for (const auto& call : backend->calls_of(op)) texts.push_back(call.text());
        return texts;
    }
    // A failure's `text` is the status line; `detail`, when given, the whole
    // chain behind it.
    static void expect_finished(const BackendMsg::Finished& got, std::optional<std::string> relist,
                                const std::string& text, bool failed,
                                const std::string& detail = "") {
        EXPECT_EQ(got.relist, relist);
        EXPECT_EQ(got.text, text);
        EXPECT_EQ(got.failed, failed);
        // An empty `detail` skips the detail check rather than demanding an empty chain.
        if (!detail.empty()) {
            EXPECT_EQ(got.detail, detail);
        }
    }

    // Starts an operation (`start`, true when it started) twice, its panel
    // choosing `chosen`: once answering Cancel to a further alert, once OK.
    // With a `question`, the operation asks "Replace" with it and only OK
    // starts it; without one, it shows the panel alone and starts.
    static void expect_replace_question(const std::string& chosen, const std::string& question,
                                        const std::function<bool(ScriptedDialogs&)>& start) {
        // Cancel runs first, then OK, each round with fresh dialogs so the call count covers one
        // start only.
        for (AlertAnswer answer : {AlertAnswer::Cancel, AlertAnswer::Ok}) {
            ScriptedDialogs asked;
            asked.answer_panel(chosen);
            asked.answer_alert(answer);
            const bool started = start(asked);
            // With no question, the first round decides and the helper returns, so the OK round
            // never runs and the queued alert answer goes unused.
            if (question.empty()) {
                EXPECT_EQ(asked.calls().size(), 1u) << "only the panel";
                EXPECT_TRUE(started);
                return;
            }
            ASSERT_EQ(asked.calls().size(), 2u);
            // Call 0 is the panel; call 1 must be the Replace alert carrying the exact question.
            EXPECT_EQ(asked.calls()[1], (DialogCall{DialogCall::Kind::Alert, "Replace", question}));
            EXPECT_EQ(started, answer == AlertAnswer::Ok);
        }
    }

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    Phone phone{backend, "s1"};
    ScriptedDialogs dialogs;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    TempFolder tmp;
};

// A phone counts as connected only with both a backend and a serial.
TEST_F(Operations, NothingHappensWithoutAConnectedPhone) {
    EXPECT_FALSE(connected_phone(nullptr, "s1"));
    EXPECT_FALSE(connected_phone(backend, std::nullopt));
    EXPECT_TRUE(connected_phone(backend, "s1"));
}

// Making a folder asks nothing and always tries the fixed name "New Folder" in the starting
// folder.
TEST_F(Operations, MakeFolderCreatesNewFolderAndRelistsTheStartingFolder) {
    OperationStart start = start_make_folder(phone, "/sdcard");
    EXPECT_EQ(start.status, "Creating folder…");
    expect_finished(start.work(), "/sdcard", "Created “New Folder”", false);
    EXPECT_TRUE(backend->exists("s1", "/sdcard/New Folder"));

    // A second one is whatever the phone answers; the folder is relisted all the same.
    backend->fail_once(BackendOp::Mkdir, Error("the name is taken"));
    // The same work run again reports the backend's error after "Couldn't create “New Folder”: ",
    // marks it failed, and still relists "/sdcard".
    expect_finished(start.work(), "/sdcard",
                    "Couldn't create \u201CNew Folder\u201D: the name is taken", true);
}

// Cancel returns no start and leaves no Delete call on the backend; the alert is the only dialog
// shown.
TEST_F(Operations, DeleteAsksFirstAndGoesOnOnlyForOk) {
    Entry entry = file("/sdcard/a.txt", 11);
    dialogs.answer_alert(AlertAnswer::Cancel);
    EXPECT_FALSE(start_delete(dialogs, phone, entry, "/sdcard"));
    ASSERT_EQ(dialogs.calls().size(), 1u);
    EXPECT_EQ(dialogs.calls()[0],
              (DialogCall{DialogCall::Kind::Alert, "Delete",
                          "Delete “a.txt” from the device? This cannot be undone."}));
    EXPECT_TRUE(backend->calls_of(BackendOp::Delete).empty());

    dialogs.answer_alert(AlertAnswer::Ok);
    auto start = start_delete(dialogs, phone, entry, "/sdcard");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, "Deleting a.txt…");
    expect_finished(start->work(), "/sdcard", "Deleted a.txt", false);
    EXPECT_FALSE(backend->exists("s1", "/sdcard/a.txt"));
}

// Per the expected calls, the trailing flag is false for a symlink and true for a folder.
TEST_F(Operations, ASymbolicLinkIsDeletedAsAFileAndAFolderAsAFolder) {
    Entry link{"cam", "/sdcard/cam", EntryKind::Symlink, 0, std::nullopt};
    Entry folder{"DCIM", "/sdcard/DCIM", EntryKind::Dir, 0, std::nullopt};
    for (const Entry& entry : {link, folder}) {
        dialogs.answer_alert(AlertAnswer::Ok);
        // The OK answer is queued before each start, so the returned optional is dereferenced
        // without a check.
        start_delete(dialogs, phone, entry, "/sdcard")->work();
    }
    EXPECT_EQ(
        calls_of(BackendOp::Delete),
        (std::vector<std::string>{"delete s1 /sdcard/cam false", "delete s1 /sdcard/DCIM true"}));
}

// The chosen local file is pushed under its own base name into the current folder; a base name
// that is not valid UTF-8 is pushed as "file". Both cases relist the target folder.
TEST_F(Operations, UploadPushesTheChosenFileUnderItsOwnNameOrFile) {
    MapEnvironment env(Vars{{"HOME", "/Users/x"}});
    struct Case {
        const char* name;
        std::string local_name;
        std::string phone_name;
    } cases[] = {
        {"a UTF-8 name", "photo é.jpg", "photo é.jpg"},
        {"a name that is not UTF-8", "bad\xff.jpg", "file"},
    };
    for (const auto& c : cases) {
        std::string local = tmp / c.local_name;
        write_file(local, "local bytes");
        dialogs.answer_panel(local);
        // The empty listing means no row can clash, so no Replace question is asked.
        auto start = start_upload(dialogs, phone, "/sdcard/DCIM", {}, env);
        ASSERT_TRUE(start) << c.name;
        EXPECT_EQ(start->status, "Uploading " + c.phone_name + "…") << c.name;
        expect_finished(start->work(), "/sdcard/DCIM", "Uploaded " + c.phone_name, false);
        EXPECT_EQ(backend->file("s1", "/sdcard/DCIM/" + c.phone_name), "local bytes") << c.name;
    }
    // The file panel opens at the downloads folder derived from HOME.
    EXPECT_EQ(dialogs.calls()[0],
              (DialogCall{DialogCall::Kind::File, "Upload a file to this folder…",
                          "/Users/x/Downloads"}));

    // Closing the panel without a choice starts nothing.
    dialogs.answer_panel(std::nullopt);
    // Closing the panel, scripted as nullopt, returns no start.
    EXPECT_FALSE(start_upload(dialogs, phone, "/sdcard", {}, env));
}

// The entry is pulled into the chosen folder under its own name and then revealed. No phone folder
// changed, so nothing is relisted.
TEST_F(Operations, DownloadPullsIntoTheChosenFolderAndRevealsTheFile) {
    MapEnvironment env(Vars{{"HOME", "/Users/x"}});
    dialogs.answer_panel(tmp.path());
    auto start = start_download(dialogs, phone, file("/sdcard/a.txt", 11), launcher, env);
    ASSERT_TRUE(start);
    EXPECT_EQ(dialogs.calls()[0],
              (DialogCall{DialogCall::Kind::Folder, "Download “a.txt” to…", "/Users/x/Downloads"}));
    EXPECT_EQ(start->status, "Downloading a.txt…");
    expect_finished(start->work(), std::nullopt, "Downloaded a.txt — revealed in Finder", false);
    EXPECT_EQ(read_file(tmp / "a.txt"), "phone bytes");
    EXPECT_EQ(launcher->revealed(), std::vector<std::string>{tmp / "a.txt"});
    // The backend writes the destination through its own temporary file; a
    // second one of ours around it would be one more to leave behind.
    ASSERT_EQ(backend->calls_of(BackendOp::Pull).size(), 1u);
    // Argument 2 of the single pull is the final destination path itself.
    EXPECT_EQ(backend->calls_of(BackendOp::Pull)[0].args[2], tmp / "a.txt");

    dialogs.answer_panel(std::nullopt);
    EXPECT_FALSE(start_download(dialogs, phone, file("/sdcard/a.txt", 11), launcher, env));
}

// A file or a symlink under the entry's name triggers the question. The link points at a missing
// "elsewhere", so the check must look at the link itself. A folder of that name gets no question.
TEST_F(Operations, ADownloadOverALocalFileAsksFirstAndCancelChangesNothing) {
    MapEnvironment env(Vars{{"HOME", "/Users/x"}});
    const std::string question =
        "Replace \u201Ca.txt\u201D in \u201C" + tmp.path() + "\u201D? This cannot be undone.";
    struct Case {
        const char* name;
        std::function<void()> plant;  // what the folder holds under the name
        bool asks;
    };
    const Case cases[] = {
        {"nothing of that name", [] {}, false},
        {"a file", [&] { write_file(tmp / "a.txt", "mine"); }, true},
        {"a link, replaced itself", [&] { fs::create_symlink("elsewhere", tmp / "a.txt"); }, true},
        {"a folder, which the pull refuses", [&] { fs::create_directory(tmp / "a.txt"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case planted, whether a file, link or folder.
        fs::remove_all(tmp / "a.txt");
        c.plant();
        expect_replace_question(tmp.path(), c.asks ? question : "", [&](ScriptedDialogs& d) {
            return start_download(d, phone, file("/sdcard/a.txt", 11), launcher, env).has_value();
        });
    }
    // Only starts run here, so no pull may have happened.
    EXPECT_TRUE(backend->calls_of(BackendOp::Pull).empty()) << "the pull is the worker's";
}

// The chosen name is matched against listed rows without regard to case, including Ä/ä and ß
// against SS, but an accent is not treated as case. Folder rows never trigger the question, and
// the question quotes the listed row's spelling.
TEST_F(Operations, AnUploadOverAListedPhoneFileAsksFirstAndCancelChangesNothing) {
    MapEnvironment env(Vars{{"HOME", "/Users/x"}});
    Entry folder_of_that_name{"a.txt", "/sdcard/a.txt", EntryKind::Dir, 0, std::nullopt};
    Entry link_of_that_name{"a.txt", "/sdcard/a.txt", EntryKind::Symlink, 0, std::nullopt};
    Entry folder_of_that_name_in_capitals{"A.TXT", "/sdcard/A.TXT", EntryKind::Dir, 0,
                                          std::nullopt};
    struct Case {
        const char* name;
        std::string upload;  // the chosen local file's name
        std::vector<Entry> listed;
        std::string asked;  // the listed file the question names; empty: none
    };
    const Case cases[] = {
        {"no rows", "a.txt", {}, ""},
        {"other names", "a.txt", {file("/sdcard/b.txt", 1), file("/sdcard/a.txt.bak", 1)}, ""},
        {"a file of that name",
         "a.txt",
         {file("/sdcard/b.txt", 1), file("/sdcard/a.txt", 11)},
         "a.txt"},
        {"a link of that name", "a.txt", {link_of_that_name}, "a.txt"},
        {"a folder of that name, which the push refuses", "a.txt", {folder_of_that_name}, ""},
        {"the name in other case", "photo.jpg", {file("/sdcard/Photo.JPG", 1)}, "Photo.JPG"},
        {"the name in other case, the other way round",
         "PHOTO.JPG",
         {file("/sdcard/photo.jpg", 1)},
         "photo.jpg"},
        {"an umlaut in other case",
         "\u00C4rger.txt",
         {file("/sdcard/\u00E4rger.txt", 1)},
         "\u00E4rger.txt"},
        {"sharp s against SS", "Stra\u00DFe.txt", {file("/sdcard/STRASSE.TXT", 1)}, "STRASSE.TXT"},
        {"a folder of that name in other case", "a.txt", {folder_of_that_name_in_capitals}, ""},
        {"an accent is not case", "e.txt", {file("/sdcard/\u00E9.txt", 1)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = tmp / c.upload;
        write_file(local, "local bytes");
        // The question is built from the listed row's name, e.g. "Photo.JPG" for an upload of
        // "photo.jpg".
        const std::string question = c.asked.empty()
                                         ? ""
                                         : "Replace \u201C" + c.asked +
                                               "\u201D in \u201C/sdcard\u201D on the device? This "
                                               "cannot be undone.";
        expect_replace_question(local, question, [&](ScriptedDialogs& d) {
            return start_upload(d, phone, "/sdcard", c.listed, env).has_value();
        });
    }
    // The phone's a.txt keeps its bytes, since the start never pushes.
    EXPECT_EQ(backend->file("s1", "/sdcard/a.txt"), "phone bytes") << "the push is the worker's";
}

// Each name is one that download_destination refuses. The job fails without relisting, before any
// pull, write or reveal.
TEST_F(Operations, ARefusedDownloadNameWritesNothing) {
    for (const std::string& name :
         std::vector<std::string>{"..", ".", "", "a/b", std::string("a\0b", 3)}) {
        Entry entry{name, "/sdcard/" + name, EntryKind::File, 11, std::nullopt};
        auto done = download_job(*backend, "s1", entry, tmp.path(), *launcher);
        EXPECT_TRUE(done.failed) << name;
        EXPECT_FALSE(done.relist) << name;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(backend->calls_of(BackendOp::Pull).empty());
    EXPECT_TRUE(launcher->revealed().empty());
}

// A failed pull reports "Couldn't download a.txt: " plus the backend's message, leaves the folder
// empty and reveals nothing.
TEST_F(Operations, AFailedDownloadLeavesNoFileAndRevealsNothing) {
    backend->fail_once(BackendOp::Pull, Error("phone unplugged"));
    auto done = download_job(*backend, "s1", file("/sdcard/a.txt", 11), tmp.path(), *launcher);
    expect_finished(done, std::nullopt, "Couldn't download a.txt: phone unplugged", true);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(launcher->revealed().empty());
}

// A real XdgLauncher runs on a PATH without xdg-open or gdbus, with a bus address set so the
// reveal tries gdbus. The download is still reported as revealed, since reveal failures do not
// reach the result.
TEST_F(Operations, ADownloadSucceedsEvenWhenNothingCanRevealIt) {
    korvel_testing::FakeTools tools;
    tools.remove("xdg-open");
    tools.remove("gdbus");
    MapEnvironment env(Vars{{"PATH", tools.bin()}, {"DBUS_SESSION_BUS_ADDRESS", "x"}});
    XdgLauncher real(korvel_core::ProcessRunner::system(), env);
    fs::create_directory(tmp / "out");
    auto done = download_job(*backend, "s1", file("/sdcard/a.txt", 11), tmp / "out", real);
    expect_finished(done, std::nullopt, "Downloaded a.txt — revealed in Finder", false);
    EXPECT_EQ(read_file(tmp / "out/a.txt"), "phone bytes");
}

// The copy lies at cache plus phone path. Trace: open(11) pulls (1 pull), open(11) reuses it, the
// phone file becomes 20 bytes and open(20) pulls (2), then the empty file is pulled at both
// open(0) calls (3, 4). That makes five opens in all.
TEST_F(Operations, OpenGoesThroughTheCacheAndReusesOnlyAnEqualNonZeroSize) {
    std::string cache = tmp / "Library/Caches/Pelliot";
    std::string cached = cache + "/sdcard/a.txt";
    auto open = [&](uint64_t size) {
        OperationStart start = start_open_file(phone, file("/sdcard/a.txt", size), launcher, cache);
        EXPECT_EQ(start.status, "Opening a.txt…");
        expect_finished(start.work(), std::nullopt, "Opened a.txt", false);
    };

    open(11);
    open(11);  // the copy has the entry's size: no second pull
    EXPECT_EQ(backend->calls_of(BackendOp::Pull).size(), 1u);

    backend->add_file("s1", "/sdcard/a.txt", "changed on the phone");
    open(20);  // the phone's copy changed size
    EXPECT_EQ(backend->calls_of(BackendOp::Pull).size(), 2u);
    EXPECT_EQ(read_file(cached), "changed on the phone");

    backend->add_file("s1", "/sdcard/a.txt", "");
    open(0);
    open(0);  // an empty entry is fetched at every open
    EXPECT_EQ(backend->calls_of(BackendOp::Pull).size(), 4u);

    auto opened = launcher->opened();
    ASSERT_EQ(opened.size(), 5u);
    EXPECT_EQ(opened[0].path, cached);
    EXPECT_EQ(opened[0].contents, "phone bytes");
    EXPECT_EQ(opened[2].contents, "changed on the phone");
    // The cached copy must carry no execute bit for owner, group or others.
    EXPECT_EQ(fs::status(cached).permissions() &
                  (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    // Only a.txt may remain in the folder after the five opens.
    EXPECT_EQ(korvel_testing::files_in(cache + "/sdcard"), std::vector<std::string>{"a.txt"})
        << "a temporary file was left behind";
}

// The pulled copy takes the phone's modification time. With a time on the entry, both size and
// time must match; with none, only size decides.
TEST_F(Operations, ACopyIsReusedOnlyWhileSizeAndPhoneTimeBothMatch) {
    const std::string cache = tmp / "cache";
    const std::string cached = cache + "/sdcard/a.txt";
    auto open = [&](std::optional<int64_t> modified) {
        Entry entry = file("/sdcard/a.txt", 11);
        entry.modified = modified;
        expect_finished(open_file_job(*backend, "s1", entry, cache, *launcher), std::nullopt,
                        "Opened a.txt", false);
        // Returns the contents the launcher saw at this open.
        return launcher->opened().back().contents;
    };
    backend->add_file("s1", "/sdcard/a.txt", "phone bytes", 1700000000);
    EXPECT_EQ(open(1700000000), "phone bytes");
    struct stat st {};
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000) << "the copy carries the phone's time";
    EXPECT_EQ(open(1700000000), "phone bytes");
    EXPECT_EQ(backend->calls_of(BackendOp::Pull).size(), 1u);

    // Edited on the phone to the same length.
    backend->add_file("s1", "/sdcard/a.txt", "PHONE BYTES", 1700000100);
    // "PHONE BYTES" keeps the 11-byte length but has a new time, so a second pull happens.
    EXPECT_EQ(open(1700000100), "PHONE BYTES");
    EXPECT_EQ(backend->calls_of(BackendOp::Pull).size(), 2u);

    // Without a date from the phone only the size can tell.
    EXPECT_EQ(open(std::nullopt), "PHONE BYTES");
    EXPECT_EQ(backend->calls_of(BackendOp::Pull).size(), 2u);
}

// The backend's message is carried verbatim into the status line, and neither a cached file nor an
// open remains.
TEST_F(Operations, AFailedPullNeverOpens) {
    backend->fail_once(BackendOp::Pull, Error("MTP response 0x2009"));
    auto done = open_file_job(*backend, "s1", file("/sdcard/a.txt", 11), tmp / "cache", *launcher);
    expect_finished(done, std::nullopt, "Couldn't open a.txt: MTP response 0x2009", true);
    EXPECT_TRUE(launcher->opened().empty());
    EXPECT_FALSE(fs::exists(tmp / "cache/sdcard/a.txt"));
}

// The status line gives the system's reason in lower case, while detail keeps the launcher's full
// message.
TEST_F(Operations, AnOpenerThatCannotStartIsTheError) {
    launcher->fail_open(Error("xdg-open: No such file or directory"));
    auto done = open_file_job(*backend, "s1", file("/sdcard/a.txt", 11), tmp / "cache", *launcher);
    expect_finished(done, std::nullopt, "Couldn't open a.txt: no such file or directory", true,
                    "xdg-open: No such file or directory");
}

// The phone path is refused before any cache folder is made, so the temporary folder stays empty
// and nothing is pulled.
TEST_F(Operations, APhonePathWithDotDotCreatesNothing) {
    backend->add_file("s1", "/etc/passwd", "x");
    auto done = open_file_job(*backend, "s1", file("/sdcard/../../etc/passwd", 1), tmp / "cache",
                              *launcher);
    EXPECT_TRUE(done.failed);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(backend->calls_of(BackendOp::Pull).empty());
    EXPECT_TRUE(launcher->opened().empty());
}

// A plain file where the cache folder belongs makes creating cache/sdcard fail. Detail names that
// folder with the system's text, and the pull is never tried.
TEST_F(Operations, CacheFoldersThatCannotBeMadeAreTheSystemsError) {
    write_file(tmp / "cache", "a file where the cache folder should be");
    auto done = open_file_job(*backend, "s1", file("/sdcard/a.txt", 11), tmp / "cache", *launcher);
    expect_finished(done, std::nullopt, "Couldn't open a.txt: not a directory", true,
                    "create folder " + (tmp / "cache/sdcard") + ": Not a directory");
    EXPECT_TRUE(backend->calls_of(BackendOp::Pull).empty());
}

}  // namespace
