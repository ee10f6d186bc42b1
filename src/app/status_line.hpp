// The status line: which text it shows, and whether work the user waits for
// is running (the hourglass before the text). Every site that starts or ends
// work, or has something to say, tells it here; the rules of which text wins,
// and of how the line is shortened to the window, live in this one place.
//
// - Work in progress: a device scan, the listings of the folder on screen
//   that are still awaited, and the file operations, each counted until its
//   result comes (or the explorer stops waiting for it).
// - A running operation stays in the line until it ends, whatever listings
//   run meanwhile: their texts ("Opening …", "{} items") are kept for when no
//   operation runs.
// - An operation's result, and any failure, is kept through the listings that
//   follow until the user next clicks or presses a key. A failed relisting
//   takes the line from a kept success; after a kept failure it comes second,
//   so both reach the user, the operation first.
// - Work of a phone left behind names that phone.
// - Shortening: the line's parts (the messages and the running operations,
//   " · " between them) are shortened each on its own, never across a " · ",
//   so two messages never read as one sentence. A failure keeps its reason
//   whole and gives up the middle of what failed ("Couldn't upload
//   PXL_2…789.mp4: the phone was disconnected"); other parts are cut in
//   their middle. Room is shared evenly, a part that needs less leaving the
//   rest to the others. Where not even the shortest forms fit (a few words,
//   and a failure's reason after them), parts are left out: the others from
//   the line's end first, then the first failure, the running operations
//   last. The hourglass is never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/elide.hpp"

namespace korvel {

class StatusLine {
  public:
    explicit StatusLine(std::string first) : messages_{{std::move(first), false}} {}

    // A plain message (progress of a scan or listing, an item count, a hint):
    // shown unless a kept result holds the line.
    void show(std::string text);
    // An operation's success: kept until the user acts; replaces a kept
    // success, comes after kept failures.
    void show_result(std::string text);
    // An operation's failure: kept until the user acts; replaces a kept
    // success, comes after kept failures. `why`, when given, is the end of
    // `text` that says why (the reason after "Couldn't upload a.jpg: "),
    // kept whole when the line is shortened.
    void show_failure(std::string text, std::string_view why = {});
    // A listing's failure: after what is kept (in place of a kept success),
    // otherwise shown like a plain message, which the next listing replaces.
    void show_listing_failure(std::string text, std::string_view why = {});
    // A click or a key: what is kept may now give way to the next message.
    // The text itself stays until then.
    void user_acted() { protected_ = false; }

    // Work in progress.
    void scan_started() { ++scans_; }
    void scan_ended();
    void listing_started() { ++listings_; }
    // True when a listing was awaited: its answer is the one to show.
    bool listing_ended();
    // The folder on screen is no longer waited for (another folder or phone
    // was opened, or the phone did not answer in time).
    void listings_abandoned() { listings_ = 0; }
    bool awaits_listing() const { return listings_ > 0; }
    // An operation on phone `phone` (see `phone_changed`), shown as `text`
    // while it runs; `phone_name` names it once another phone is shown.
    // Gives the id `operation_ended` takes.
    uint64_t operation_started(std::string text, uint64_t phone, std::string phone_name);
    // Ends it; gives the name of its phone when that is no longer the one
    // shown.
    std::optional<std::string> operation_ended(uint64_t id);
    std::size_t operations() const { return operations_.size(); }
    // The phone whose folder the window shows now.
    void phone_changed(uint64_t phone) { phone_ = phone; }

    bool busy() const { return scans_ > 0 || listings_ > 0 || !operations_.empty(); }
    // What the line says, without the hourglass.
    std::string text() const;
    // What the line shows in `room` points, the hourglass first while busy,
    // shortened by the rules above; never wider than `room`.
    std::string fitted(float room, const TextWidth& width) const;
    // The running operations' texts, oldest first, for the question before
    // quitting.
    std::vector<std::string> running() const;

    // Between the parts of one line: a kept result, a failure that followed
    // it, the operations still running.
    static constexpr const char* kJoin = " \u00B7 ";

  private:
    struct Message {
        std::string text;
        bool failure = false;
        std::size_t why = 0;  // bytes at the end of `text` that say why
    };
    // One part of the line as shown.
    struct Part {
        std::string text;
        std::size_t why = 0;
        int keep_rank = 0;  // parts are left out highest rank first
    };
    struct Running {
        uint64_t id = 0;
        std::string text;
        uint64_t phone = 0;
        std::string phone_name;
    };
    static Message failure(std::string text, std::string_view why);
    void keep(Message message);
    std::string shown(const Running& op) const;
    std::vector<Part> parts() const;

    std::vector<Message> messages_;  // never empty
    bool protected_ = false;         // messages_ holds kept results
    int scans_ = 0;
    int listings_ = 0;
    std::vector<Running> operations_;
    uint64_t next_id_ = 1;
    uint64_t phone_ = 0;
};

// "{phone}: {text}", for the result of work on a phone no longer shown.
std::string on_phone(const std::string& phone_name, const std::string& text);

}  // namespace korvel
