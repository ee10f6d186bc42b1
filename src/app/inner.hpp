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
    std::string status;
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
    bool busy = false;
    bool picker_open = false;
    bool picker_requested = false;
    bool picker_stage2 = false;

    // Bumped by every connect; listings and operations carry the value they
    // were started under, so a late answer from a previous phone is never
    // shown or acted on.
    uint64_t connection = 0;
    ListState list_state = ListState::Listed;
    // The status holds an operation's result, which the listings that follow
    // leave in place until the user next clicks or presses a key.
    bool keep_status = false;
    // A symbolic link being opened: a listing of it that arrives enters it;
    // when it does not list, the worker opens it as a file instead.
    std::optional<std::string> link_probe;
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

    // Sets the status to the text and writes "korvel: {text}" on the error
    // line.
    void fail_status(std::string text);
    // The status of a listing, unless an operation's result holds the line.
    void listing_status(std::string text);
    // Starts a worker; when no thread can be made the failure becomes the
    // status `describe(error)` and false is answered.
    template <class Describe>
    bool start(std::function<void()> job, Describe describe);
    // The second half of a file operation: busy, its status, and its job on
    // a worker that sends the one Finished.
    void start_operation(OperationStart op);
    void show_dialog_failure();
};

// Sends a worker's one result and then raises the wake flag, so the result
// is painted at the next blink tick even when another worker cleared `busy`
// first. False when the explorer is gone.
bool deliver(const Sender<BackendMsg>& tx, std::atomic<bool>& wake, BackendMsg msg);

template <class Describe>
bool Inner::start(std::function<void()> job, Describe describe) {
    korvel_core::Status started = start_worker(std::move(job));
    if (started.ok()) return true;
    fail_status(describe(started.error().message()));
    return false;
}

}  // namespace korvel
