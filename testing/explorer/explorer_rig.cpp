/*
 * Builds an ExplorerApp over the two fake backends, the step clock and a pipe for error output,
 * and gives tests ways to wait for worker results and to paint. Listing gates sit in a shared map
 * that a hook on each backend checks on every ListDir call; a listing whose serial and path have a
 * gate waits in pass(). Settling waits on the app's message count and then paints.
 */
#include "testing/explorer/explorer_rig.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace korvel_testing {

namespace {
// How long a settle waits for the workers: far more than any fake backend
// takes, even under ThreadSanitizer.
constexpr std::chrono::seconds kSettleLimit{10};
}  // namespace

// Locked because worker threads read the time while the test advances it.
StepClock::TimePoint StepClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void StepClock::sleep_for(Duration d) {
    std::this_thread::sleep_for(d);
}

void StepClock::advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

// The pipe must exist before deps() hands out its write end, and the hooks go in before the app is
// built, so even the first listing checks the gates. The non-blocking read end lets
// take_error_output stop once the pipe is empty.
ExplorerRig::ExplorerRig() {
    if (::pipe2(error_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    install_listing_hook(*adb);
    install_listing_hook(*mtp);
    app_ = std::make_unique<korvel::ExplorerApp>(deps());
}

// The watcher is stopped only if the state can be borrowed right now. The app is destroyed before
// the pipe is closed, so its error fd stays valid while it lives.
ExplorerRig::~ExplorerRig() {
    {
        std::lock_guard lock(gates_->mutex);
        for (auto& [key, gate] : gates_->by_listing) gate->open();
    }
    if (auto s = app_->state().try_borrow(); s && (*s)->watch_stop) (*s)->watch_stop->store(true);
    app_.reset();
    ::close(error_pipe_[0]);
    ::close(error_pipe_[1]);
}

korvel::ExplorerDeps ExplorerRig::deps() {
    korvel::ExplorerDeps d;
    d.adb = adb;
    d.mtp = mtp;
    d.clock = clock;
    d.watch_interval = std::chrono::milliseconds(5);
    d.error_fd = error_pipe_[1];
    d.dialogs = dialogs;
    d.launcher = launcher;
    d.env = env;
    // The lambda captures the path by value, so the app never holds a reference into the rig.
    d.temp_dir = [tmp = local / "tmp"] { return tmp; };
    return d;
}

// The old app is replaced only after the new deps are built and changed.
void ExplorerRig::rebuild(std::function<void(korvel::ExplorerDeps&)> change) {
    korvel::ExplorerDeps d = deps();
    change(d);
    app_ = std::make_unique<korvel::ExplorerApp>(std::move(d));
}

void ExplorerRig::install_listing_hook(FakeBackend& backend) {
    // Captures the shared Gates, not the rig. The log records list_dir's arguments as serial then
    // path. The lookup runs under the lock, but pass() runs outside it, so the test can still open
    // or add gates while a worker waits.
    backend.on_call_with(BackendOp::ListDir,
                         [gates = gates_](const std::vector<std::string>& args) {
                             std::shared_ptr<Gate> gate;
                             {
                                 std::lock_guard lock(gates->mutex);
                                 auto it = gates->by_listing.find({args.at(0), args.at(1)});
                                 if (it != gates->by_listing.end()) gate = it->second;
                             }
                             if (gate) gate->pass();
                         });
}

std::shared_ptr<Gate> ExplorerRig::hold_listing(const std::string& serial,
                                                const std::string& path) {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(gates_->mutex);
    // A second hold of the same serial and path replaces the earlier gate.
    gates_->by_listing[{serial, path}] = gate;
    return gate;
}

korvel::Inner& ExplorerRig::state() {
    auto borrow = app_->state().try_borrow();
    // Throws rather than hand out the state while the explorer has it borrowed.
    if (!borrow) throw std::logic_error("the explorer's state is in use");
    return **borrow;
}

RecordingDrawContext ExplorerRig::paint() {
    const quenta::Size size = state().size;
    RecordingDrawContext dc(quenta::Rect(0, 0, size.width, size.height));
    app_->draw(dc);
    return dc;
}

bool ExplorerRig::settle(std::size_t count) {
    if (!app_->wait_for_messages(kSettleLimit, count)) return false;
    paint();
    return true;
}

bool ExplorerRig::settle_until(const std::function<bool(const korvel::Inner&)>& done) {
    using std::chrono::milliseconds;
    // `done` is checked before any wait, so a state that already holds returns at once without a
    // paint. The time left is recomputed on each round, so all the waits together stay within
    // kSettleLimit.
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (!done(state())) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds(0) || !app_->wait_for_messages(left)) return false;
        paint();
    }
    return true;
}

std::string ExplorerRig::take_error_output() {
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads until read gives 0 or -1; on the empty non-blocking pipe that is -1, so this never
    // blocks.
    while ((n = ::read(error_pipe_[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

korvel_core::Conn ExplorerRig::conn(const std::string& serial, const std::string& name,
                                    const char* label) {
    std::shared_ptr<korvel_core::DeviceBackend> backend = adb;
    // Only the label "MTP" selects the MTP backend; any other label gets the ADB one.
    if (std::string_view(label) == "MTP") backend = mtp;
    return korvel_core::Conn{serial, name, label, backend};
}

}  // namespace korvel_testing
