// Which text the status line shows while work runs and after it ends, how
// long a listing may take, what quitting does with work still running, and
// the texts a person reads: plain reasons, shortened in the middle.
#include <gtest/gtest.h>

#include <functional>

#include "adb/backend.hpp"
#include "src/app/elide.hpp"
#include "src/app/status_line.hpp"
#include "src/files/plain_reason.hpp"
#include "testing/explorer/explorer_rig.hpp"
#include "testing/lib/gate.hpp"

using namespace korvel;
using namespace korvel_testing;
using korvel_core::Error;

namespace {

// Each case replays its events on a fresh line and checks both the text shown and busy(). Together
// the cases fix which message holds the line when listings, operations, results and failures
// overlap, and show that separate kept messages are joined with " · ".
TEST(StatusLineRules, WhichTextWins) {
    struct Case {
        const char* name;
        // Calls made on the line in the order the app would make them; only the state after the
        // last call is checked.
        std::function<void(StatusLine&)> events;
        std::string shown;
        bool busy;
    };
    const Case cases[] = {
        {"a listing's texts wait while an operation runs",
         [](StatusLine& s) {
             // While an operation runs, listing_started, show and listing_ended leave its text in
             // place. Both show calls here are held back, and busy() stays true.
             s.operation_started("Downloading big.bin\u2026", 0, "Pixel");
             s.listing_started();
             s.show("Opening /sdcard\u2026");
             s.listing_ended();
             s.show("9 items");
         },
         "Downloading big.bin\u2026", true},
        {"the listing's text once the operation has ended",
         [](StatusLine& s) {
             // operation_started returns an id that operation_ended takes back. The show at 186
             // comes while the operation still runs, so only the show after user_acted reaches the
             // line.
             uint64_t op = s.operation_started("Downloading big.bin\u2026", 0, "Pixel");
             s.show("9 items");
             s.operation_ended(op);
             s.user_acted();
             s.show("9 items");
         },
         "9 items", false},
        {"a result is kept through the relisting it causes",
         [](StatusLine& s) {
             // Unlike show, show_result keeps its text across the listing it causes, so "2 items"
             // stays hidden until the user acts.
             s.show_result("Deleted a.txt");
             s.listing_started();
             s.show("Opening /sdcard\u2026");
             s.listing_ended();
             s.show("2 items");
         },
         "Deleted a.txt", false},
        {"a click ends a kept result at the next message",
         [](StatusLine& s) {
             s.show_result("Deleted a.txt");
             // user_acted does not clear the kept result by itself, as the next case shows; it
             // lets the next show replace it.
             s.user_acted();
             s.show("Opening /sdcard\u2026");
         },
         "Opening /sdcard\u2026", false},
        {"a click leaves the kept text until something new comes",
         [](StatusLine& s) {
             s.show_result("Deleted a.txt");
             s.user_acted();
         },
         "Deleted a.txt", false},
        {"a failed relisting takes the line from a kept success",
         [](StatusLine& s) {
             // A kept success gives way to a failed listing instead of joining it, unlike the kept
             // failure in the next case.
             s.show_result("Uploaded a.bin");
             s.show_listing_failure("Couldn't open /sdcard: the phone was disconnected");
         },
         "Couldn't open /sdcard: the phone was disconnected", false},
        {"after a failed operation both failures show, the operation first",
         [](StatusLine& s) {
             // Both failures stay, in the order they came, joined by " · ".
             s.show_failure("Couldn't upload a.bin: the phone was disconnected");
             s.show_listing_failure("Couldn't open /sdcard: the phone was disconnected");
         },
         "Couldn't upload a.bin: the phone was disconnected \u00B7 "
         "Couldn't open /sdcard: the phone was disconnected",
         false},
        {"a later success does not hide an earlier failure",
         [](StatusLine& s) {
             // A later result does not hide an earlier failure; the result is placed after it.
             s.show_failure("Couldn't delete a.txt: permission denied");
             s.show_result("Uploaded b.bin");
         },
         "Couldn't delete a.txt: permission denied \u00B7 Uploaded b.bin", false},
        {"a failed listing with nothing kept gives way to the next listing",
         [](StatusLine& s) {
             // A listing failure alone is not kept, so the next plain show replaces it.
             s.show_listing_failure("Couldn't open /sdcard: permission denied");
             s.show("Opening /sdcard\u2026");
         },
         "Opening /sdcard\u2026", false},
        {"a kept result beside the operation still running",
         [](StatusLine& s) {
             s.operation_started("Uploading b.bin\u2026", 0, "Pixel");
             // The kept result comes first and the running operation's text last, and the
             // operation keeps busy() true.
             s.show_result("Deleted a.txt");
         },
         "Deleted a.txt \u00B7 Uploading b.bin\u2026", true},
        {"an operation of a phone left behind names it",
         [](StatusLine& s) {
             // The second argument is compared with the one phone_changed takes. Once they differ,
             // the operation's text gets its phone's name in front, here "Pixel 7: ".
             s.operation_started("Deleting victim.txt\u2026", 1, "Pixel 7");
             s.phone_changed(2);
         },
         "Pixel 7: Deleting victim.txt\u2026", true},
        {"a scan is work in progress",
         [](StatusLine& s) {
             // A scan counts as running work, so busy() is true with no operation.
             s.scan_started();
             s.show("Scanning for devices\u2026");
         },
         "Scanning for devices\u2026", true},
        {"abandoned listings are no longer waited for",
         [](StatusLine& s) {
             // Two listings started and never ended would keep the line waiting.
             // listings_abandoned drops both, so busy() turns false, and with no show the
             // constructor's text remains.
             s.listing_started();
             s.listing_started();
             s.listings_abandoned();
         },
         "Starting\u2026", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh line for each case, so no kept text or running count leaks between cases; the
        // constructor's text is what shows before any event.
        StatusLine line("Starting\u2026");
        c.events(line);
        EXPECT_EQ(line.text(), c.shown);
        EXPECT_EQ(line.busy(), c.busy);
    }
}

// Six units a character, about as wide as the status line's font draws one
// in points ("…", "·" and the hourglass count one character each).
constexpr float kChar = 6;
// Counts UTF-8 code points: every byte except a continuation byte (10xxxxxx) adds one. "…" is the
// three bytes E2 80 A6 and counts 1, so it is 6 units wide.
float char_width(std::string_view t) {
    float n = 0;
    for (char ch : t) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n * kChar;
}

// Splits at each StatusLine::kJoin. A line with no separator gives one part, so the result always
// has at least one element.
std::vector<std::string> split_parts(const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    // The next search starts just past the separator; wrapping kJoin in std::string gives its
    // length in bytes.
    for (std::size_t at; (at = line.find(StatusLine::kJoin, from)) != std::string::npos;
         from = at + std::string(StatusLine::kJoin).size())
        out.push_back(line.substr(from, at - from));
    out.push_back(line.substr(from));
    return out;
}

// `text`'s end of the size of `why`, as the callers pass a failure's reason.
std::string_view end_of(const std::string& text, const std::string& why) {
    // why must be no longer than text. The view points into text, so text must outlive it, as the
    // strings in the tests below do.
    return std::string_view(text).substr(text.size() - why.size());
}

// fitted takes the room in units and a measuring function. The expected lines shorten each part in
// the middle of what failed, keep its reason whole, and drop parts when even that cannot fit.
TEST(StatusLineRules, EachPartIsShortenedOnItsOwn) {
    const std::string gone = "the phone was disconnected";
    const std::string denied = "permission denied";
    // 16 + 26 + 2 + 26 = 70 characters, exactly the room in the first case, so it is shown whole.
    const std::string upload = "Couldn't upload PXL_20240115_123456789.mp4: " + gone;
    const std::string open = "Couldn't open /sdcard/DCIM/Camera: " + gone;
    const std::string removal = "Couldn't delete " + std::string(40, 'd') + ".txt: " + denied;
    struct Case {
        const char* name;
        std::function<void(StatusLine&)> events;
        float room;  // in characters
        std::string shown;
    };
    const Case cases[] = {
        {"what fits is shown whole",
         [&](StatusLine& s) { s.show_failure(upload, end_of(upload, gone)); }, 70, upload},
        {"two failures keep their reasons and the separator between them",
         [&](StatusLine& s) {
             // 53 + 3 + 53 = 109 characters, within 110. Each failure keeps 12 characters of its
             // start, "…", 12 characters before ": ", and the 26 of its reason.
             s.show_failure(upload, end_of(upload, gone));
             s.show_listing_failure(open, end_of(open, gone));
         },
         110,
         "Couldn't upl\u202623456789.mp4: the phone was disconnected \u00B7 "
         "Couldn't ope\u2026/DCIM/Camera: the phone was disconnected"},
        {"a part that needs less leaves the rest to the other",
         [&](StatusLine& s) {
             // The result takes its whole 13 characters plus 3 for the separator, leaving 54 for
             // the failure. That is one more than in the case before, so "Couldn't uplo" gains a
             // character.
             s.show_failure(upload, end_of(upload, gone));
             s.show_result("Deleted a.txt");
         },
         70, "Couldn't uplo\u202623456789.mp4: the phone was disconnected \u00B7 Deleted a.txt"},
        {"the running operation and the first failure stay where not all fit",
         [&](StatusLine& s) {
             // Room 75: the hourglass and its space take 2, the first failure 54, the separator 3
             // and "Uploading c.bin…" 16, which makes 75. The second failure is dropped.
             s.show_failure(upload, end_of(upload, gone));
             s.show_failure(removal, end_of(removal, denied));
             s.operation_started("Uploading c.bin\u2026", 0, "Pixel");
         },
         75,
         "\u23F3 Couldn't uplo\u202623456789.mp4: the phone was disconnected \u00B7 "
         "Uploading c.bin\u2026"},
        {"the running operation stays last of all",
         [&](StatusLine& s) {
             // At 20 characters the failure is dropped whole; the hourglass and the operation need
             // 18.
             s.show_failure(upload, end_of(upload, gone));
             s.operation_started("Uploading c.bin\u2026", 0, "Pixel");
         },
         20, "\u23F3 Uploading c.bin\u2026"},
        {"a part without a reason is cut in its middle",
         [&](StatusLine& s) { s.show_result("Uploaded " + std::string(100, 'x') + ".bin"); }, 21,
         "Uploaded x\u2026xxxxxx.bin"},
        {"a reason with no room for what failed: the whole cut in its middle",
         [&](StatusLine& s) { s.show_failure(upload, end_of(upload, gone)); }, 21,
         "Couldn't u\u2026sconnected"},
        {"a failure told without its reason is cut in its middle",
         [&](StatusLine& s) { s.show_failure(upload); }, 41,
         "Couldn't upload PXL_\u2026one was disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusLine line("Starting\u2026");
        c.events(line);
        // The result is also checked against the room at 359, so no case can pass by overflowing
        // it.
        const std::string shown = line.fitted(c.room * kChar, char_width);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(char_width(shown), c.room * kChar);
    }
}

// Two failures at every width from the whole line's down to one failure's
// least: each shown failure keeps its reason and a start of what failed,
// with the separator between them.
TEST(StatusLineRules, EveryShownFailureKeepsItsReasonAtAnyWidth) {
    // The whole line is 70 + 3 + 61 = 134 characters, so the widest rooms, from 140 down, show it
    // unshortened.
    const std::string gone = "the phone was disconnected";
    const std::string upload = "Couldn't upload PXL_20240115_123456789.mp4: " + gone;
    const std::string open = "Couldn't open /sdcard/DCIM/Camera: " + gone;
    StatusLine line("Starting\u2026");
    line.show_failure(upload, end_of(upload, gone));
    line.show_listing_failure(open, end_of(open, gone));
    std::size_t shown_both = 0;
    // Every whole room from 140 down to 40, which is 101 widths; stepping a float by 1 stays exact
    // at these values.
    for (float room = 140; room >= 40; room -= 1) {
        SCOPED_TRACE(room);
        const std::string shown = line.fitted(room * kChar, char_width);
        EXPECT_LE(char_width(shown), room * kChar);
        const std::vector<std::string> parts = split_parts(shown);
        // Counts the widths at which both failures still show. Below some width only the first
        // remains, and the check at 386 needs both at least once.
        shown_both += parts.size() == 2;
        // The first part is the upload failure with its full reason at every width: narrowing
        // drops the later failure, not the earlier.
        EXPECT_TRUE(parts[0].ends_with(".mp4: " + gone)) << shown;
        if (parts.size() == 2) {
            // "era: " is the end of "/Camera: ", so the listing failure keeps at least the last
            // letters of its path.
            EXPECT_TRUE(parts[1].ends_with("era: " + gone)) << shown;
        }
        // Every part begins with "Could": no part is cut at its start, and no hourglass appears
        // because no operation runs.
        for (const std::string& part : parts) EXPECT_TRUE(part.starts_with("Could")) << shown;
    }
    EXPECT_GT(shown_both, 0u);
}

// The explorer connected to phone "A" over ADB, showing /sdcard.
void connect(ExplorerRig& rig) {
    // Ends with settle and a check that nothing is busy, so each test starts from a finished
    // listing of /sdcard.
    rig.state().connect(rig.conn("A", "Pixel", "ADB"));
    ASSERT_TRUE(rig.settle());
    ASSERT_FALSE(rig.state().status.busy());
}

// A click where nothing is: the status bar.
void click_nowhere(ExplorerRig& rig) {
    // x 500 and 10 above the window's bottom; the test below treats this click as the user acting.
    rig.app().mouse_down(500, rig.state().size.height - 10, {}, {});
}

TEST(ExplorerStatus, AClickEndsAKeptResult) {
    ExplorerRig rig;
    // One file on the phone, so after the new folder the listing counts 2 items.
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "a");
    connect(rig);
    rig.state().make_folder();
    ASSERT_TRUE(rig.settle_until(not_busy));
    ASSERT_EQ(rig.state().status.text(), "Created \u201CNew Folder\u201D");
    rig.state().refresh();
    ASSERT_TRUE(rig.settle_until(not_busy));
    EXPECT_EQ(rig.state().status.text(), "Created \u201CNew Folder\u201D") << "no click yet";

    // The click alone changes nothing shown; the refresh after it replaces the result with the
    // listing's count.
    click_nowhere(rig);
    rig.state().refresh();
    ASSERT_TRUE(rig.settle_until(not_busy));
    EXPECT_EQ(rig.state().status.text(), "2 items");
}

TEST(ExplorerStatus, AFailedRelistingTakesTheLineOrFollowsAFailedOperation) {
    struct Case {
        const char* name;
        bool operation_fails;
        std::string shown;
    };
    const Case cases[] = {
        {"after a success", false, "Couldn't open /sdcard: the phone was disconnected"},
        {"after a failure", true,
         "Couldn't create \u201CNew Folder\u201D: the phone was disconnected \u00B7 "
         "Couldn't open /sdcard: the phone was disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplorerRig rig;
        rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "a");
        connect(rig);
        // with_context wraps the same offline error the listing gets, so both failures read "the
        // phone was disconnected".
        const Error unplugged =
            Error("error: device offline").with_context("adb -s A shell mkdir failed");
        if (c.operation_fails) rig.adb->fail_once(BackendOp::Mkdir, unplugged);
        // Set before make_folder, so the relisting that follows the mkdir is the call that fails,
        // whether the mkdir succeeded or not.
        rig.adb->fail_once(BackendOp::ListDir, Error("error: device offline"));
        rig.state().make_folder();
        ASSERT_TRUE(rig.settle_until(not_busy));
        EXPECT_EQ(rig.state().status.text(), c.shown);
        // In both cases the listing is marked Failed rather than shown as an empty folder.
        EXPECT_EQ(rig.state().list_state, ListState::Failed);
    }
}

// Phone "A" holding big.bin, connected; then a download of it, held inside
// its pull until the gate opens.
std::shared_ptr<Gate> start_held_download(ExplorerRig& rig) {
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/big.bin", "big");
    connect(rig);
    // Shared so the hook below and the caller hold the same gate; the lambda keeps its own copy
    // alive.
    auto copying = std::make_shared<Gate>();
    rig.adb->on_call(BackendOp::Pull, [copying] { copying->pass(); });
    // The save panel is answered with the local folder. This is the first dialog call that
    // ExplorerQuit counts.
    rig.dialogs->answer_panel(rig.local.path());
    rig.state().download(rig.state().entries.at(0));
    // Returns once the pull has reached the gate; the download then waits there until the caller
    // opens it.
    EXPECT_TRUE(copying->wait_arrivals(1));
    return copying;
}

TEST(ExplorerStatus, AnOperationStaysInTheLineWhateverListingsRun) {
    ExplorerRig rig;
    auto copying = start_held_download(rig);

    // A refresh during the held download: its listing finishes, but its text stays behind the
    // download's.
    rig.state().refresh();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().status.text(), "Downloading big.bin\u2026");
    EXPECT_TRUE(rig.state().status.busy()) << "the hourglass stays";
    EXPECT_TRUE(rig.app().wants_cursor_blink());

    copying->open();
    ASSERT_TRUE(rig.settle_until(not_busy));
    // Once the pull is let through, the download's result replaces its running text.
    EXPECT_EQ(rig.state().status.text(), "Downloaded big.bin \u2014 revealed in Finder");
}

TEST(ExplorerStatus, TheResultOfAPhoneLeftBehindNamesIt) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/victim.txt", "a");
    rig.adb->add_phone("B", "Galaxy").add_file("B", "/sdcard/victim.txt", "b");
    connect(rig);
    auto deleting = std::make_shared<Gate>();
    // The delete is held at the phone, so the switch to phone B happens while it still runs.
    rig.adb->on_call(BackendOp::Delete, [deleting] { deleting->pass(); });
    rig.state().selection = 0;
    rig.dialogs->answer_alert(AlertAnswer::Ok);
    // Entry 0 is victim.txt, the only file on A; the Ok answer to the alert lets delete_selected
    // go ahead.
    rig.state().delete_selected();
    ASSERT_TRUE(deleting->wait_arrivals(1));

    // Switching to B while A's delete runs puts A's name, "Pixel", in front of the running text.
    rig.state().connect(rig.conn("B", "Galaxy", "ADB"));
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.state().status.text(), "Pixel: Deleting victim.txt\u2026");
    deleting->open();
    ASSERT_TRUE(rig.settle_until(not_busy));
    EXPECT_EQ(rig.state().status.text(), "Pixel: Deleted victim.txt");
    // B's victim.txt is still there, so the delete went to A, the phone it began on.
    EXPECT_TRUE(rig.adb->exists("B", "/sdcard/victim.txt"));
}

TEST(ExplorerStatus, AListingThePhoneNeverAnswersEndsWithAnError) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/a.txt", "a");
    connect(rig);
    // A's listing of /sdcard is held at the phone, so only the timeout can end it.
    auto frozen = rig.hold_listing("A", "/sdcard");
    rig.state().refresh();
    ASSERT_TRUE(frozen->wait_arrivals(1));

    // One millisecond short of kListingTimeout, the line still shows the listing opening; the next
    // millisecond, seen at the next paint, makes it fail.
    rig.clock->advance(kListingTimeout - std::chrono::milliseconds(1));
    rig.paint();
    EXPECT_EQ(rig.state().status.text(), "Opening /sdcard\u2026");
    rig.clock->advance(std::chrono::milliseconds(1));
    rig.paint();
    EXPECT_EQ(rig.state().status.text(), "Couldn't open /sdcard: the phone did not answer in 30 s");
    EXPECT_FALSE(rig.state().status.busy());
    EXPECT_TRUE(rig.state().entries.empty());
    EXPECT_EQ(rig.state().list_state, ListState::Failed);
    // The same message goes to the error output with "korvel: " in front, which is what the
    // end-to-end test reads.
    EXPECT_EQ(rig.take_error_output(),
              "korvel: Couldn't open /sdcard: the phone did not answer in 30 s\n");

    // An answer that comes after all is no longer awaited.
    frozen->open();
    // The late answer arrives but is dropped, so the entries stay empty.
    ASSERT_TRUE(rig.settle());
    EXPECT_TRUE(rig.state().entries.empty());
}

TEST(ExplorerStatus, ALongLineIsShortenedInTheMiddleWithinTheWindow) {
    ExplorerRig rig;
    Inner& s = rig.state();
    // At this height the status text is drawn at y 480 − 24 + 5 = 461; the loop keeps the last
    // draw_text found there.
    s.size = {720, 480};
    const std::string failure =
        "Couldn't download " + std::string(200, 'x') + ".jpg: the phone was disconnected";
    s.status.show_failure(failure);
    RecordingDrawContext dc = rig.paint();
    const DrawCall* line = nullptr;
    for (const DrawCall& c : dc.calls) {
        if (c.op == "draw_text" && c.from.y == 480 - 24 + 5) line = &c;
    }
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->text.starts_with("Couldn't download xx")) << line->text;
    EXPECT_TRUE(line->text.ends_with("x.jpg: the phone was disconnected")) << line->text;
    EXPECT_NE(line->text.find("\u2026"), std::string::npos);
    // The text starts 14 in and must end at least 14 short of the right edge, so its measured
    // width is at most 692.
    EXPECT_LE(14 + dc.measure_text(line->text, *line->font).width, 720 - 14);
}

TEST(ExplorerQuit, ClosingAsksOnlyWhileAnOperationRuns) {
    ExplorerRig rig;
    rig.adb->add_phone("A", "Pixel").add_file("A", "/sdcard/big.bin", "big");
    connect(rig);
    // With nothing running, closing is granted and no dialog opens.
    EXPECT_TRUE(rig.app().close_requested()) << "nothing runs: no question";
    EXPECT_TRUE(rig.dialogs->calls().empty());

    ExplorerRig busy_rig;
    auto copying = start_held_download(busy_rig);

    busy_rig.dialogs->answer_alert(AlertAnswer::Cancel);
    EXPECT_FALSE(busy_rig.app().close_requested());
    // Two calls: the download's save panel, then the quit question.
    ASSERT_EQ(busy_rig.dialogs->calls().size(), 2u);
    EXPECT_EQ(busy_rig.dialogs->calls()[1].detail,
              "\u201CDownloading big.bin\u2026\u201D is not finished. Quit and stop it? A partly "
              "copied file is removed.");
    // Cancel leaves the download running and its text in place.
    EXPECT_EQ(busy_rig.state().status.text(), "Downloading big.bin\u2026") << "the work goes on";

    // OK: quitting waits for the stopped work to report, and lists nothing.
    busy_rig.dialogs->answer_alert(AlertAnswer::Ok);
    // OK is already set when the gate opens. close_requested returns after the stopped work has
    // reported, leaving no operation and the app marked quitting.
    copying->open();
    EXPECT_TRUE(busy_rig.app().close_requested());
    EXPECT_EQ(busy_rig.state().status.operations(), 0u);
    EXPECT_TRUE(busy_rig.state().quitting);
}

// adb stopped by quitting reports the phone gone; the line says it was
// stopped, and the chain on the next line keeps what adb said.
TEST(ExplorerQuit, WorkThatQuittingStopsSaysSoWithoutAMadeUpReason) {
    ExplorerRig rig;
    auto copying = start_held_download(rig);
    const Error stopped = Error(korvel_core::adb::kToolGone)
                              .with_context("adb -s A pull /sdcard/big.bin /home/u/big.bin failed");
    // Once let through, the held pull fails with this chained error instead of copying.
    rig.adb->fail_once(BackendOp::Pull, stopped);
    // The copy ends while the question is up, so its report comes once
    // quitting has begun.
    rig.dialogs->while_open([&](const DialogCall&) { copying->open(); });
    rig.dialogs->answer_alert(AlertAnswer::Ok);
    EXPECT_TRUE(rig.app().close_requested());
    EXPECT_EQ(rig.state().status.operations(), 0u);
    // The first line says "stopped on quit" instead of a reason read from the chain; the indented
    // second line keeps the chain as alt() writes it.
    EXPECT_EQ(rig.take_error_output(),
              "korvel: Couldn't download big.bin: stopped on quit\n"
              "korvel:   " +
                  stopped.alt() + "\n");
}

TEST(TextRules, PlainReasons) {
    struct Case {
        const char* name;
        std::string chain;
        std::string reason;
    };
    // Disconnection causes become "the phone was disconnected" and a USB timeout "the phone
    // stopped answering". A missing folder becomes "not found on the phone". Other causes lose
    // capitals and a final full stop, but all-capital words and codes stay; cause words inside
    // paths, names or serials are ignored.
    const Case cases[] = {
        {"adb lost the phone mid-copy",
         "adb -s SER pull /sdcard/a.jpg /home/u/a.jpg failed: the phone was disconnected or adb "
         "stopped",
         "the phone was disconnected"},
        {"adb's phone went offline", "adb -s SER shell ls failed: error: device offline",
         "the phone was disconnected"},
        {"adb no longer sees the phone", "adb -s SER shell ls failed: adb: device 'SER' not found",
         "the phone was disconnected"},
        {"the link broke",
         "adb: error: failed to copy 'a' to 'b': no response: Connection reset by peer",
         "the phone was disconnected"},
        {"the USB device went away",
         "download /sdcard/a: GetPartialObject64: LIBUSB_ERROR_NO_DEVICE",
         "the phone was disconnected"},
        {"the USB transfer timed out", "list /sdcard: GetObjectHandles: LIBUSB_ERROR_TIMEOUT",
         "the phone stopped answering"},
        {"a system error in its own words, in lower case",
         "adb: error: failed to stat remote object '/sdcard/none.bin': No such file or directory",
         "no such file or directory"},
        {"a word in capitals stays", "upload a: MTP response 0x2008", "MTP response 0x2008"},
        {"a name of the user's that looks like a cause is not one",
         "adb -s SER pull /sdcard/disconnected.txt /home/u/x failed: adb: error: Permission denied",
         "permission denied"},
        {"a final full stop goes", "create /a: Read-only file system.", "read-only file system"},
        {"a single message", "disk full", "disk full"},
        {"a name goes with the message that introduces it",
         "download /sdcard/a.txt: no such folder: a.txt", "not found on the phone"},
        {"a code goes with its message", "upload a: rename failed: 0x2002",
         "rename failed: 0x2002"},
        {"an MTP phone no longer on the bus", "list /sdcard: MTP device 01234567 not found",
         "the phone was disconnected"},
        {"a missing folder named like a cause",
         "list /sdcard/disconnected: no such folder: disconnected", "not found on the phone"},
        {"a missing folder whose name holds a colon and a cause",
         "download /sdcard/a: timed out/b.jpg: no such folder: a: timed out",
         "not found on the phone"},
        {"a path holding the words of a missing folder",
         "adb -s SER pull /sdcard/no such folder/a.jpg /home/u/a.jpg failed: adb: error: "
         "Permission denied",
         "permission denied"},
        {"an adb serial named like a cause",
         "adb -s offline shell ls failed: adb: device 'offline' not found",
         "the phone was disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plain_reason(c.chain), c.reason);
    }
}

// elide_middle keeps both ends with "…" between them; when the room left is odd, the front gets
// the extra character.
TEST(TextRules, ATooLongTextIsShortenedInTheMiddle) {
    // One unit a character (a byte here: the texts are ASCII, "…" counts 1).
    auto width = [](std::string_view t) {
        float n = 0;
        for (char ch : t) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        return n;
    };
    struct Case {
        const char* name;
        std::string text;
        float room;
        std::string shown;
    };
    // "both ends stay": 31 − 1 for "…" leaves 30, 15 at each end. "cut between characters": "é" is
    // two bytes but one unit; 4 − 1 leaves 3, two in front and one behind, and no "é" is split.
    const Case cases[] = {
        {"fits", "Deleted a.txt", 13, "Deleted a.txt"},
        {"both ends stay", "Couldn't download IMG_0001.jpg: the phone was disconnected", 31,
         "Couldn't downlo\u2026as disconnected"},
        {"cut between characters", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 4,
         "\u00E9\u00E9\u2026\u00E9"},
        {"only the ellipsis", "abc", 1, "\u2026"},
        {"no room at all", "abc", 0.5f, ""},
    };
    // Room 1 holds only the ellipsis; 0.5 holds not even that, so the text comes back empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = elide_middle(c.text, c.room, width);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(width(shown), c.room);
    }
}

}  // namespace
