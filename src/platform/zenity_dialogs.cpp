/*
 * Shows file and folder panels and an OK/Cancel alert by running zenity as a child process. Each
 * dialog clears `failure_`, asks `window_` for the X window id, builds the arguments and hands
 * them to `run_zenity`. `run_zenity` runs zenity on a helper thread while `wait_` pumps the nested
 * run loop. `panel_choice` or `alert_choice` then turns the run into an answer or an error. On an
 * error, `complain` writes one line and, unless the user cancelled, keeps the sentence for
 * `take_failure`.
 */
#include "src/platform/zenity_dialogs.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/unique_fd.hpp"

namespace korvel {
namespace {

using korvel_core::Error;
using korvel_core::ProcessOutput;
using korvel_core::Result;
using korvel_core::Status;
using korvel_core::strf;

// Used only when the environment has no PATH; the child is given whichever PATH was chosen, so it
// searches the same folders.
constexpr const char* kDialogSearchPath = "/usr/local/bin:/usr/bin:/bin";
// zenity's status for Cancel, Escape and closing the dialog.
constexpr int kZenityCancelled = 1;
// Enough of an unexpected answer to recognise it in a diagnostic line.
constexpr size_t kQuotedAnswerBytes = 120;

// "--modal" is always passed; "--attach" only once the window id is known, since before that there
// is nothing to attach to.
void add_window(std::vector<std::string>& args, std::optional<unsigned long> window) {
    args.push_back("--modal");
    if (window) args.push_back(strf("--attach=%lu", *window));
}

// Only a run that started, exited normally and returned 1 counts as the user's Cancel; a failed
// start or a signal is a failure even if its status field holds 1.
bool cancelled(const Result<ProcessOutput>& run) {
    return run.ok() && run->exited() && run->status == kZenityCancelled;
}

// Why a zenity run is not an answer, or none when it ended with status 0.
std::optional<Error> unanswered(const Result<ProcessOutput>& run, const char* cancelled) {
    // The order matters: a run that never started has no status, and a run ended by a signal has
    // no meaningful exit status, so both are ruled out before the status is read.
    if (!run.ok()) return run.error();
    if (!run->exited()) return Error(strf("zenity ended by signal %d", run->signal));
    if (run->status == kZenityCancelled) return Error(cancelled);
    if (run->status != 0) return Error(strf("zenity ended with status %d", run->status));
    return std::nullopt;
}

// Keeps only the first line, cut to 120 bytes with "…" added; "(null)\n" becomes "(null)".
std::string quoted_answer(const std::string& out) {
    std::string first = out.substr(0, out.find('\n'));
    if (first.size() > kQuotedAnswerBytes) first = first.substr(0, kQuotedAnswerBytes) + "…";
    return first;
}

// The start folder as zenity needs it: absolute (a relative one is ignored)
// and ending in "/" (otherwise the folder's own name is preselected in its
// parent).
std::string panel_start(const std::string& folder) {
    // If the path cannot be made absolute, the folder is used as given; "DCIM" under a working
    // folder "/home/u" becomes "/home/u/DCIM/".
    std::error_code ec;
    std::string start = std::filesystem::absolute(folder, ec).string();
    if (ec) start = folder;
    if (start.empty() || start.back() != '/') start += '/';
    return start;
}

// One line in one write, so lines of several threads never interleave.
void write_stderr_line(const std::string& line) {
    (void)korvel_core::write_all(STDERR_FILENO, line);
}

}  // namespace

std::vector<std::string> zenity_panel_args(PanelKind kind, const std::string& message,
                                           const std::string& start_folder,
                                           std::optional<unsigned long> window) {
    // The message and start folder are glued to their options, so a value beginning with "--" can
    // never be read as an option.
    std::vector<std::string> args{"--file-selection"};
    if (kind == PanelKind::Folder) args.push_back("--directory");
    args.push_back("--title=" + message);
    args.push_back("--filename=" + start_folder);
    add_window(args, window);
    return args;
}

std::vector<std::string> zenity_alert_args(const std::string& message,
                                           const std::string& informative,
                                           std::optional<unsigned long> window) {
    std::vector<std::string> args{"--question",
                                  "--title=" + message,
                                  "--text=" + informative,
                                  "--no-markup",
                                  "--icon-name=dialog-information",
                                  "--ok-label=OK",
                                  "--cancel-label=Cancel"};
    add_window(args, window);
    return args;
}

// Failures and Cancel are sorted out first; after that only the output's shape decides, and a name
// that does not start with "/" is reported quoted.
Result<std::string> panel_choice(const Result<ProcessOutput>& run) {
    if (auto why = unanswered(run, "closed without a choice")) return std::move(*why);
    const std::string& out = run->out;
    // zenity prints "(null)" when GTK gives it no file name.
    if (out.empty() || out[0] != '/')
        return Error(strf("zenity answered “%s”", quoted_answer(out).c_str()));
    // Only one trailing newline is dropped; "/a/b\n" gives "/a/b", and any other bytes of the name
    // stay as they are.
    if (out.back() == '\n') return out.substr(0, out.size() - 1);
    return out;
}

Status alert_choice(const Result<ProcessOutput>& run) {
    if (auto why = unanswered(run, "answered Cancel")) return std::move(*why);
    return {};
}

ZenityDialogs::ZenityDialogs(WindowId window, ModalWait wait, korvel_core::ProcessRunner& runner,
                             const korvel_core::Environment& env, Complaint complain)
    : window_(std::move(window)),
      wait_(std::move(wait)),
      runner_(runner),
      env_(env),
      complain_(complain ? std::move(complain) : Complaint(write_stderr_line)) {}

std::optional<std::string> ZenityDialogs::choose_file(const std::string& message,
                                                      const std::string& start_folder) {
    return choose(PanelKind::File, message, start_folder);
}

std::optional<std::string> ZenityDialogs::choose_folder(const std::string& message,
                                                        const std::string& start_folder) {
    return choose(PanelKind::Folder, message, start_folder);
}

std::optional<std::string> ZenityDialogs::choose(PanelKind kind, const std::string& message,
                                                 const std::string& start_folder) {
    // Reset first, so `take_failure` afterwards speaks only of this dialog.
    failure_.reset();
    // `window_` may be an empty function, in which case the dialog is shown without an attached
    // window.
    std::optional<unsigned long> window = window_ ? window_() : std::nullopt;
    auto run = run_zenity(zenity_panel_args(kind, message, panel_start(start_folder), window));
    auto chosen = panel_choice(run);
    if (!chosen.ok()) {
        complain(message, chosen.error(), cancelled(run));
        return std::nullopt;
    }
    return std::move(chosen).value();
}

AlertAnswer ZenityDialogs::alert(const std::string& message, const std::string& informative) {
    failure_.reset();
    std::optional<unsigned long> window = window_ ? window_() : std::nullopt;
    auto run = run_zenity(zenity_alert_args(message, informative, window));
    Status ok = alert_choice(run);
    if (!ok.ok()) {
        complain(message, ok.error(), cancelled(run));
        return AlertAnswer::Cancel;
    }
    return AlertAnswer::Ok;
}

Result<ProcessOutput> ZenityDialogs::run_zenity(const std::vector<std::string>& args) {
    std::string search_path = env_.get("PATH").value_or(kDialogSearchPath);
    auto zenity = korvel_core::find_in_path("zenity", search_path);
    if (!zenity) return Error("zenity, which shows the dialogs, is not installed");
    korvel_core::ProcessOptions options;
    options.env = {{"PATH", search_path}};

    // `result` and `done` live on this frame and the helper thread writes them by reference; the
    // join below keeps them alive until the helper thread is finished.
    std::optional<Result<ProcessOutput>> result;
    std::atomic<bool> done{false};
    auto run = [&] {
        result.emplace(runner_.run(*zenity, args, options));
        // Set only after `result` holds the run, so the wait's predicate never sees true before
        // the answer exists.
        done.store(true);
    };
    try {
        std::thread dialog(run);
        // `wait_` may return before `done` holds; the join then blocks until zenity ends.
        if (wait_) wait_([&] { return done.load(); });
        dialog.join();
    } catch (const std::system_error&) {
        // No thread to be had: the dialog still works, only the window's
        // timers stand still until it closes.
        if (!done.load()) run();
    }
    return std::move(*result);
}

void ZenityDialogs::complain(const std::string& message, const Error& why, bool cancelled) {
    // A Cancel is logged with the short message only and leaves `failure_` empty; any other
    // failure keeps the full chain from `alt()` for the status line.
    if (cancelled) {
        complain_(strf("korvel: dialog “%s”: %s\n", message.c_str(), why.message().c_str()));
        return;
    }
    failure_ = strf("couldn't show the dialog “%s”: %s", message.c_str(), why.alt().c_str());
    complain_("korvel: " + *failure_ + "\n");
}

std::optional<std::string> ZenityDialogs::take_failure() {
    // Returns the kept sentence and leaves none behind, so a second call gives nothing.
    return std::exchange(failure_, std::nullopt);
}

}  // namespace korvel
