#include "src/app/explorer_app.hpp"

#include <csignal>

#include "adb/backend.hpp"
#include "ipc/shared_mtp.hpp"
#include "lib/atomic_file.hpp"
#include "lib/process.hpp"

namespace korvel {

ExplorerApp::ExplorerApp(ExplorerDeps deps) : ExplorerApp(make_channel<BackendMsg>(), deps) {}

ExplorerApp::ExplorerApp(std::pair<Sender<BackendMsg>, Receiver<BackendMsg>> channel,
                         const ExplorerDeps& deps)
    : rx_(std::move(channel.second)), inner_(std::move(channel.first), deps) {}

std::unique_ptr<ExplorerApp> ExplorerApp::with_real_backends(
    const korvel_core::mtp::Platform& mtp_platform) {
    ExplorerDeps deps;
    deps.adb =
        std::make_shared<korvel_core::adb::AdbBackend>(korvel_core::adb::AdbBackend::discover());
    deps.mtp = korvel_core::ipc::SharedMtp::create(mtp_platform);
    return std::make_unique<ExplorerApp>(std::move(deps));
}

// The toolkit does not call these while another runs, except the blink tick
// from a nested run loop; a callback that finds the state in use is dropped.

void ExplorerApp::init() {
    if (auto s = inner_.try_borrow()) (*s)->spawn_scan();
}

void ExplorerApp::draw(quenta::DrawContext& dc) {
    auto s = inner_.try_borrow();
    if (!s) return;
    Inner& inner = **s;
    inner.size = dc.bounds().size;
    while (auto msg = rx_.try_recv()) inner.handle_msg(std::move(*msg));
    inner.check_listing_deadline();
    inner.render(dc);
}

void ExplorerApp::resize(float width, float height) {
    if (auto s = inner_.try_borrow()) (*s)->size = quenta::Size{width, height};
}

void ExplorerApp::key_down(quenta::KeyCode key, quenta::Modifiers modifiers) {
    if (auto s = inner_.try_borrow()) (*s)->on_key(key, modifiers);
}

void ExplorerApp::mouse_down(float x, float y, quenta::MouseButton, quenta::Modifiers) {
    if (auto s = inner_.try_borrow()) (*s)->on_click(x, y);
}

void ExplorerApp::scroll(float, float dy, float, float) {
    if (auto s = inner_.try_borrow()) (*s)->on_scroll(dy);
}

bool ExplorerApp::close_requested() {
    auto s = inner_.try_borrow();
    if (!s) return false;
    Inner& inner = **s;
    // A result already sent is work that has ended.
    while (auto msg = rx_.try_recv()) inner.handle_msg(std::move(*msg));
    if (inner.status.operations() > 0 && !inner.confirm_quit()) return false;
    shut_down(inner);
    return true;
}

void ExplorerApp::terminating() {
    if (auto s = inner_.try_borrow()) return shut_down(**s);
    // In use: a call waits on a dialog, which the first stop below ends. It
    // never resumes (the process ends when this returns), and while it waits
    // the state is whole.
    shut_down(inner_.take_over());
}

void ExplorerApp::shut_down(Inner& inner) {
    inner.quitting = true;
    korvel_core::stop_children(SIGTERM);
    // The copies made in this process (MTP) have no child to stop. Their
    // partial files go now, so each fails at its end instead of taking the
    // destination's name while we wait, and nothing of them is left when a
    // frozen phone keeps them past the wait.
    korvel_core::remove_unfinished_temporaries();
    const auto until = std::chrono::steady_clock::now() + kQuitWait;
    while (inner.status.operations() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !rx_.wait_nonempty(left)) break;
        while (auto msg = rx_.try_recv()) inner.handle_msg(std::move(*msg));
    }
    // What cleaning up started and a frozen phone still holds.
    korvel_core::stop_children(SIGKILL);
}

bool ExplorerApp::wants_cursor_blink() {
    // In use means a modal dialog runs inside a click: keep painting so the
    // window stays alive behind it.
    auto s = inner_.try_borrow();
    if (!s) return true;
    if ((*s)->wake->exchange(false)) return true;
    return (*s)->status.busy();
}

}  // namespace korvel
