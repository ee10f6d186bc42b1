// The explorer's five file operations on the connected phone: new folder,
// delete, upload, download (then reveal), and open through the local cache.
//
// Each runs in two halves. The main thread calls `start_*` inside the click
// or key handler: it asks through a modal dialog where one is needed and,
// unless the user cancelled, gives back the status to show while the
// operation runs and the worker's job. The caller then sets `busy` and the
// status, and runs `work` on a detached worker thread, which sends the one
// `BackendMsg::Finished` that `work` returns. `work` holds copies of all it
// needs and never touches the explorer's state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/device_backend.hpp"
#include "lib/env.hpp"
#include "lib/model.hpp"
#include "src/platform/dialogs.hpp"
#include "src/platform/launcher.hpp"

namespace korvel {

inline constexpr const char* kNewFolderName = "New Folder";
// The title of the alert before a download or an upload replaces a file.
inline constexpr const char* kReplaceTitle = "Replace";

// The connected phone, as the explorer's `backend` and `serial` give it.
struct Phone {
    std::shared_ptr<korvel_core::DeviceBackend> backend;
    std::string serial;
};

// None when either is absent: every operation then does nothing at all.
std::optional<Phone> connected_phone(const std::shared_ptr<korvel_core::DeviceBackend>& backend,
                                     const std::optional<std::string>& serial);

struct OperationStart {
    std::string status;  // shown while the worker runs
    std::function<korvel_core::BackendMsg::Finished()> work;
};

// "New Folder" in `folder`, which is listed again afterwards.
OperationStart start_make_folder(const Phone& phone, const std::string& folder);

// Asks "Delete" first; none on Cancel (the caller keeps the selection; on a
// start it clears it at once). A symbolic link is deleted as a file.
std::optional<OperationStart> start_delete(Dialogs& dialogs, const Phone& phone,
                                           const korvel_core::Entry& entry,
                                           const std::string& folder);

// Asks for a file, starting in `dirs_downloads`; none without a choice.
// When `listed` (the window's rows of `folder`) holds a file of the upload's
// name, equal ignoring case (Unicode case folding), asks "Replace" next,
// naming the listed file; none on Cancel. A folder of that name is left to
// the backend's push, which refuses it.
std::optional<OperationStart> start_upload(
    Dialogs& dialogs, const Phone& phone, const std::string& folder,
    const std::vector<korvel_core::Entry>& listed = {},
    const korvel_core::Environment& env = korvel_core::Environment::process());

// Asks for a folder, starting in `dirs_downloads`; none without a choice.
// When the folder already holds a file (or a link, or anything but a folder)
// of the entry's name, asks "Replace" next; none on Cancel. The worker pulls
// the file there and reveals it; nothing is listed again.
std::optional<OperationStart> start_download(
    Dialogs& dialogs, const Phone& phone, const korvel_core::Entry& entry,
    std::shared_ptr<Launcher> launcher,
    const korvel_core::Environment& env = korvel_core::Environment::process());

// Opens the entry through the cache below `cache` (see cache_dir()). No dialog.
OperationStart start_open_file(const Phone& phone, const korvel_core::Entry& entry,
                               std::shared_ptr<Launcher> launcher, const std::string& cache);

// The name an upload gets on the phone: the chosen file's last path
// component when that is valid UTF-8, otherwise "file".
std::string upload_name(const std::string& local_path);

// The workers' jobs, also usable on their own.
korvel_core::BackendMsg::Finished make_folder_job(korvel_core::DeviceBackend& backend,
                                                  const std::string& serial,
                                                  const std::string& folder);
korvel_core::BackendMsg::Finished delete_job(korvel_core::DeviceBackend& backend,
                                             const std::string& serial,
                                             const korvel_core::Entry& entry,
                                             const std::string& folder);
korvel_core::BackendMsg::Finished upload_job(korvel_core::DeviceBackend& backend,
                                             const std::string& serial, const std::string& local,
                                             const std::string& name, const std::string& folder);
korvel_core::BackendMsg::Finished download_job(korvel_core::DeviceBackend& backend,
                                               const std::string& serial,
                                               const korvel_core::Entry& entry,
                                               const std::string& local_folder, Launcher& launcher);
korvel_core::BackendMsg::Finished open_file_job(korvel_core::DeviceBackend& backend,
                                                const std::string& serial,
                                                const korvel_core::Entry& entry,
                                                const std::string& cache, Launcher& launcher);

}  // namespace korvel
