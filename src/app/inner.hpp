// The explorer's one state record and the operations on it. Everything here
// runs on the main thread; phone work runs on worker threads that hold copies
// of what they need and report back with one BackendMsg through `tx`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/clock.hpp"
#include "lib/device_backend.hpp"
#include "lib/model.hpp"
#include "render/renderer.hpp"
#include "src/app/channel.hpp"
#include "src/app/deps.hpp"
#include "src/app/status_line.hpp"
#include "src/files/operations.hpp"
#include "types/events.hpp"
#include "types/geometry.hpp"

namespace korvel {

using korvel_core::BackendMsg;
using korvel_core::Conn;
using korvel_core::DeviceBackend;
using korvel_core::Entry;

// One phone of the last scan, as the device picker shows it.
struct DeviceGroup {
    std::string serial;
    std::string name;
    std::vector<Conn> conns;  // every Conn of that serial, in scan order
};

// The toolbar buttons, in their order on screen.
enum class Btn : uint8_t { Devices, Up, Refresh, Download, Upload, NewFolder, Delete };

struct ButtonSlot {
    Btn button;
    const char* label;
    quenta::Rect rect;
};

// The device picker's panel.
struct PickerGeom {
    quenta::Rect panel;
    float header = 0;
    float row_height = 0;
};

using TimePoint = korvel_core::Clock::TimePoint;

// What the list area holds for `path`: its listing, a listing still to come
// (the rows of the folder or phone before are gone), or a listing that failed.
enum class ListState : uint8_t { Listed, Awaited, Failed };

struct Inner {
    Inner(Sender<BackendMsg> sender, const ExplorerDeps& deps);

    std::optional<std::size_t> selection;
    Sender<BackendMsg> tx;
    std::string device_name;
    std::string path = "/sdcard";
    std::vector<Entry> entries;
    StatusLine status;
    std::vector<Conn> conns;
    std::optional<std::string> serial;
    std::optional<std::string> chosen;
    std::optional<std::pair<std::size_t, TimePoint>> last_click;
    std::shared_ptr<DeviceBackend> adb;
    std::shared_ptr<DeviceBackend> mtp;
    std::shared_ptr<std::atomic<bool>> wake;
    const char* protocol = "";
    std::shared_ptr<std::atomic<bool>> watch_stop;  // null: no watcher
    quenta::Size size{1000.0f, 700.0f};
    std::shared_ptr<DeviceBackend> backend;
    float scroll = 0.0f;
    bool picker_open = false;
    bool picker_requested = false;
    bool picker_stage2 = false;

    // Bumped by every connect; listings and operations carry the value they
    // were started under, so a late answer from a previous phone is never
    // shown or acted on.
    uint64_t connection = 0;
    ListState list_state = ListState::Listed;
    // A symbolic link being opened, and its operation: a listing of it that
    // arrives enters it; when it does not list, the worker opens it as a file
    // instead.
    std::optional<std::string> link_probe;
    uint64_t link_operation = 0;
    // When the awaited listing of the folder on screen is given up.
    std::optional<TimePoint> listing_deadline;
    // The window is closing: no more listings, and failures are told as
    // work stopped by quitting.
    bool quitting = false;
    std::shared_ptr<korvel_core::Clock> clock;
    korvel_core::Clock::Duration watch_interval;
    WorkerStarter start_worker;
    int error_fd;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<Launcher> launcher;
    std::shared_ptr<const korvel_core::Environment> env;
    std::function<std::string()> temp_dir;

    bool connected() const { return serial.has_value() && backend != nullptr; }

    // State and workers.
    void handle_msg(BackendMsg msg);
    void spawn_scan();
    void spawn_list(std::string folder);
    void connect(Conn conn);
    void navigate_to(std::string folder);
    void go_up();
    void refresh();
    void open_selected();
    void open_link(const Entry& link);
    void watch_phone_changes();
    std::vector<DeviceGroup> device_groups() const;

    // File operations on the connected phone.
    void make_folder();
    void delete_selected();
    void upload();
    void download(Entry entry);
    void open_file(Entry entry);

    // View and input.
    void render(quenta::DrawContext& dc);
    void render_toolbar(quenta::DrawContext& dc);
    void render_pathbar(quenta::DrawContext& dc);
    void render_list(quenta::DrawContext& dc);
    void render_status(quenta::DrawContext& dc);
    // The connected phone's label, "📱 {name} · via {protocol}", as it is
    // drawn: in the toolbar, or in the path bar when the toolbar has too
    // little room. Empty when no phone is connected.
    struct PhoneLabel {
        std::string text;
        float width = 0.0f;
        bool in_toolbar = true;
    };
    PhoneLabel phone_label(quenta::DrawContext& dc) const;
    std::vector<ButtonSlot> buttons() const;
    quenta::Rect list_rect() const;
    float max_scroll() const;
    void on_click(float x, float y);
    void on_scroll(float dy);
    void on_key(quenta::KeyCode key, quenta::Modifiers modifiers);
    void move_selection(int32_t step);
    void ensure_visible(std::size_t row);

    // Device picker.
    PickerGeom picker_geom() const;
    std::size_t picker_row_count() const;
    std::vector<quenta::Rect> picker_row_rects() const;
    std::vector<Conn> protocol_options() const;
    void render_picker(quenta::DrawContext& dc);
    void on_picker_click(float x, float y);
    void close_picker();

    // Asks whether to quit while operations run; true to quit.
    bool confirm_quit();
    // Gives up the awaited listing of the folder on screen once it is
    // overdue (`kListingTimeout`): the phone stopped answering.
    void check_listing_deadline();
    // Shows a failed listing of `folder` and writes it, with the whole
    // `chain` of what went wrong, on the error line.
    void listing_failed(const std::string& folder, const std::string& chain);
    // Shows an operation's failure and writes it on the error line.
    void operation_failed(std::string text, const std::string& detail = "");
    // Starts a worker; when no thread can be made the failure becomes the
    // status `describe(error)` and false is answered.
    template <class Describe>
    bool start(std::function<void()> job, Describe describe);
    // The second half of a file operation: busy, its status, and its job on
    // a worker that sends the one Finished.
    void start_operation(OperationStart op);
    void show_dialog_failure();
};

// How long the listing of the folder on screen may take before it is given
// up: long enough for a folder of many thousands of entries over a slow
// link, short enough that a phone frozen mid-listing is told as such.
inline constexpr auto kListingTimeout = std::chrono::seconds(30);

// Sends a worker's one result and then raises the wake flag, so the result
// is painted at the next blink tick even when the explorer is not busy. False
// when the explorer is gone.
bool deliver(const Sender<BackendMsg>& tx, std::atomic<bool>& wake, BackendMsg msg);

template <class Describe>
bool Inner::start(std::function<void()> job, Describe describe) {
    korvel_core::Status started = start_worker(std::move(job));
    if (started.ok()) return true;
    operation_failed(describe(started.error().message()));
    return false;
}

}  // namespace korvel
