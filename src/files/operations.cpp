#include "src/files/operations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/text.hpp"
#include "lib/utf8.hpp"
#include "src/files/local_paths.hpp"
#include "src/files/plain_reason.hpp"

namespace korvel {
namespace {

using korvel_core::BackendMsg;
using korvel_core::DeviceBackend;
using korvel_core::Entry;
using korvel_core::Error;
using korvel_core::Result;
using korvel_core::Status;
using korvel_core::strf;

// `failure` says what failed and on which file ("Couldn't download a.jpg");
// the status line adds why in plain words, the error stream gets the whole
// chain, since an outer context alone ("download /sdcard/a.jpg") would hide
// why it failed.
BackendMsg::Finished report(std::optional<std::string> relist, const Status& status,
                            std::string success, const std::string& failure) {
    if (!status.ok()) {
        std::string chain = status.error().alt();
        return {std::move(relist), failure_line(failure, chain), true, std::move(chain)};
    }
    return {std::move(relist), std::move(success), false};
}

std::string couldnt(const char* verb, const std::string& name) {
    return strf("Couldn't %s %s", verb, name.c_str());
}

Status make_parent_folders(const std::string& file) {
    std::filesystem::path parent = std::filesystem::path(file).parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error("create folder " + parent.string() + ": " + ec.message());
    return {};
}

// The local half of open, up to the file the application gets.
Result<std::string> fetch_into_cache(DeviceBackend& backend, const std::string& serial,
                                     const Entry& entry, const std::string& cache) {
    std::string local = KTRY(cache_file(cache, entry.path));
    KTRY(make_parent_folders(local));
    if (cached_copy_reusable(local, entry.size, entry.modified)) return local;
    // Every backend's pull shows only a complete file under its name.
    KTRY(backend.pull(serial, entry.path, local));
    // Only a copy that carries the phone's time can be reused; one without it
    // is pulled again at the next open, which is safe.
    if (entry.modified) (void)stamp_modified(local, *entry.modified);
    return local;
}

// The alert before a transfer replaces a file of that name. True to go on.
bool replace_confirmed(Dialogs& dialogs, const std::string& question) {
    return dialogs.alert(kReplaceTitle, question) == AlertAnswer::Ok;
}

// Whether `path` names something a download would replace: anything but a
// folder (the pull then fails, replacing nothing). A link is not followed;
// the download replaces the link.
bool holds_file(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<Phone> connected_phone(const std::shared_ptr<DeviceBackend>& backend,
                                     const std::optional<std::string>& serial) {
    if (!backend || !serial) return std::nullopt;
    return Phone{backend, *serial};
}

std::string upload_name(const std::string& local_path) {
    std::string name = local_path.substr(local_path.rfind('/') + 1);
    if (name.empty() || !korvel_core::is_valid_utf8(name)) return "file";
    return name;
}

BackendMsg::Finished make_folder_job(DeviceBackend& backend, const std::string& serial,
                                     const std::string& folder) {
    Status made = backend.mkdir(serial, korvel_core::join_path(folder, kNewFolderName));
    return report(folder, made, strf("Created “%s”", kNewFolderName),
                  strf("Couldn't create “%s”", kNewFolderName));
}

BackendMsg::Finished delete_job(DeviceBackend& backend, const std::string& serial,
                                const Entry& entry, const std::string& folder) {
    Status deleted = backend.delete_entry(serial, entry.path, entry.is_dir());
    return report(folder, deleted, "Deleted " + entry.name, couldnt("delete", entry.name));
}

BackendMsg::Finished upload_job(DeviceBackend& backend, const std::string& serial,
                                const std::string& local, const std::string& name,
                                const std::string& folder) {
    Status pushed = backend.push(serial, local, korvel_core::join_path(folder, name));
    return report(folder, pushed, "Uploaded " + name, couldnt("upload", name));
}

BackendMsg::Finished download_job(DeviceBackend& backend, const std::string& serial,
                                  const Entry& entry, const std::string& local_folder,
                                  Launcher& launcher) {
    const std::string failure = couldnt("download", entry.name);
    auto dest = download_destination(local_folder, entry.name);
    if (!dest.ok()) return report(std::nullopt, std::move(dest).error(), "", failure);
    Status pulled = backend.pull(serial, entry.path, *dest);
    if (!pulled.ok()) return report(std::nullopt, pulled, "", failure);
    // The file is in place; a file manager that cannot show it changes nothing.
    launcher.reveal(*dest);
    return report(std::nullopt, {}, "Downloaded " + entry.name + " — revealed in Finder", failure);
}

BackendMsg::Finished open_file_job(DeviceBackend& backend, const std::string& serial,
                                   const Entry& entry, const std::string& cache,
                                   Launcher& launcher) {
    const std::string failure = couldnt("open", entry.name);
    auto local = fetch_into_cache(backend, serial, entry, cache);
    if (!local.ok()) return report(std::nullopt, std::move(local).error(), "", failure);
    return report(std::nullopt, launcher.open(*local), "Opened " + entry.name, failure);
}

OperationStart start_make_folder(const Phone& phone, const std::string& folder) {
    return {"Creating folder…",
            [phone, folder] { return make_folder_job(*phone.backend, phone.serial, folder); }};
}

std::optional<OperationStart> start_delete(Dialogs& dialogs, const Phone& phone, const Entry& entry,
                                           const std::string& folder) {
    std::string question =
        strf("Delete “%s” from the device? This cannot be undone.", entry.name.c_str());
    if (dialogs.alert("Delete", question) != AlertAnswer::Ok) return std::nullopt;
    return OperationStart{"Deleting " + entry.name + "…", [phone, entry, folder] {
                              return delete_job(*phone.backend, phone.serial, entry, folder);
                          }};
}

std::optional<OperationStart> start_upload(Dialogs& dialogs, const Phone& phone,
                                           const std::string& folder,
                                           const std::vector<Entry>& listed,
                                           const korvel_core::Environment& env) {
    auto local = dialogs.choose_file("Upload a file to this folder…", dirs_downloads(env));
    if (!local) return std::nullopt;
    std::string name = upload_name(*local);
    // A phone's shared storage ignores case: "photo.jpg" lands on
    // "Photo.JPG". The question names the file that goes.
    const std::string folded = korvel_core::fold_case_unicode(name);
    auto taken = std::find_if(listed.begin(), listed.end(), [&](const Entry& e) {
        return !e.is_dir() && korvel_core::fold_case_unicode(e.name) == folded;
    });
    if (taken != listed.end() &&
        !replace_confirmed(dialogs, strf("Replace “%s” in “%s” on the device? This "
                                         "cannot be undone.",
                                         taken->name.c_str(), folder.c_str())))
        return std::nullopt;
    return OperationStart{"Uploading " + name + "…", [phone, local = *local, name, folder] {
                              return upload_job(*phone.backend, phone.serial, local, name, folder);
                          }};
}

std::optional<OperationStart> start_download(Dialogs& dialogs, const Phone& phone,
                                             const Entry& entry, std::shared_ptr<Launcher> launcher,
                                             const korvel_core::Environment& env) {
    auto folder =
        dialogs.choose_folder(strf("Download “%s” to…", entry.name.c_str()), dirs_downloads(env));
    if (!folder) return std::nullopt;
    // A refused name is the worker's to report; it replaces nothing.
    auto dest = download_destination(*folder, entry.name);
    if (dest.ok() && holds_file(*dest) &&
        !replace_confirmed(dialogs,
                           strf("Replace “%s” in “%s”? This cannot be undone.", entry.name.c_str(),
                                korvel_core::decode_utf8_lossy(*folder).c_str())))
        return std::nullopt;
    return OperationStart{
        "Downloading " + entry.name + "…", [phone, entry, folder = *folder, launcher] {
            return download_job(*phone.backend, phone.serial, entry, folder, *launcher);
        }};
}

OperationStart start_open_file(const Phone& phone, const Entry& entry,
                               std::shared_ptr<Launcher> launcher, const std::string& cache) {
    return {"Opening " + entry.name + "…", [phone, entry, launcher, cache] {
                return open_file_job(*phone.backend, phone.serial, entry, cache, *launcher);
            }};
}

}  // namespace korvel
