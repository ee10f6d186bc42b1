// The application object the toolkit drives. It owns the receiving end of
// the workers' channel and the explorer's state; worker results reach the
// state only at the start of a paint.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/app.hpp"
#include "mtp/platform.hpp"
#include "src/app/borrow_cell.hpp"
#include "src/app/channel.hpp"
#include "src/app/deps.hpp"
#include "src/app/inner.hpp"

namespace korvel {

// How long quitting waits for stopped work to clean up after itself: a
// removal on a phone that still answers takes well under a second.
inline constexpr auto kQuitWait = std::chrono::seconds(5);

class ExplorerApp final : public quenta::App {
  public:
    explicit ExplorerApp(ExplorerDeps deps);
    // The explorer with the real backends: the `adb` tool found once, and
    // the shared MTP client on `mtp_platform` (the program's USB host).
    static std::unique_ptr<ExplorerApp> with_real_backends(
        const korvel_core::mtp::Platform& mtp_platform);

    void init() override;
    void draw(quenta::DrawContext& dc) override;
    void resize(float width, float height) override;
    void key_down(quenta::KeyCode key, quenta::Modifiers modifiers) override;
    void mouse_down(float x, float y, quenta::MouseButton button,
                    quenta::Modifiers modifiers) override;
    void scroll(float dx, float dy, float x, float y) override;
    bool wants_cursor_blink() override;
    // While an operation runs, asks first; Cancel keeps the window and the
    // work. Quitting stops every child process and waits a little for the
    // workers to clean up after the copies they were making.
    bool close_requested() override;
    // A signal or the display's loss ends the program: the same stop and
    // clean-up as quitting, without asking.
    void terminating() override;

    // For tests: the state, and a wait until workers have sent `count`
    // messages that no paint has taken yet.
    BorrowCell<Inner>& state() { return inner_; }
    bool wait_for_messages(std::chrono::milliseconds timeout, std::size_t count = 1) {
        return rx_.wait_nonempty(timeout, count);
    }

  private:
    // Stops the work still running and lets its workers remove what it
    // leaves behind: the part of a download, the hidden upload on a phone
    // that still answers. Waits at most `kQuitWait` for them.
    void shut_down(Inner& inner);

    ExplorerApp(std::pair<Sender<BackendMsg>, Receiver<BackendMsg>> channel,
                const ExplorerDeps& deps);

    Receiver<BackendMsg> rx_;
    BorrowCell<Inner> inner_;
};

}  // namespace korvel
