// The command texts that the ADB backend sends to the phone's shell.
//
// Every phone path (and every name the user typed) reaches the phone's shell
// only inside `squote`, and after "--" wherever the utility takes options, so
// no name can become a second command, a substitution or an option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_core::adb {

// `pull_head` asks `dd` for whole blocks of this size.
inline constexpr uint64_t kHeadBlockSize = 65536;
// A search keeps at most this many results.
inline constexpr size_t kMaxFindResults = 1000;

// The text as one single-quoted word of a POSIX shell: each quote becomes
// '\'' and the whole is enclosed in quotes. Nothing else needs escaping
// inside single quotes, newlines included.
std::string squote(std::string_view text);

// "/" for the root, otherwise the path without its trailing slashes and with
// exactly one "/" appended, so `ls` lists a symlinked folder's contents.
std::string listing_folder(std::string_view path);

std::string list_command(std::string_view path);
// The folder a search starts in: the root without its trailing slashes and
// with one "/" appended; `find` prints every match below it.
std::string search_folder(std::string_view root);
std::string delete_command(std::string_view path, bool is_dir);
std::string mkdir_command(std::string_view path);
// What the rename command prints, instead of moving anything, when the new
// path is taken by another entry.
inline constexpr std::string_view kRenameTaken = "korvel: the new name is taken";
// `mv` alone would move a folder into an existing folder of the new name and
// replace an existing file. The check and the move run in one shell command,
// so no second call leaves a window between them wider than `mv`'s own.
// A new path that is the same entry (a change of case on storage that
// ignores case) is not taken.
std::string rename_command(std::string_view from, std::string_view to);
// The query keeps its own wildcards; matches are printed by `ls -dp` so
// folders end in "/". The phone's errors are dropped and the search always
// ends successfully, with an empty line: it tells whether a terminal on the
// phone's side turned line feeds into CR LF, even when the only match's
// name ends in a carriage return.
std::string find_command(std::string_view root, std::string_view query);

// An upload goes first to a hidden name of ours in the destination folder
// (".korvel-upload-{name}", as the MTP backend names its own), and takes its
// real name only once it is on the phone whole.
inline constexpr std::string_view kUploadPrefix = ".korvel-upload-";
// The temporary path of an upload to `remote`: the upload prefix before its
// last name, in its folder. None when `remote` names no file ("", "/",
// or ending in "/").
std::optional<std::string> upload_temp_path(std::string_view remote);
// Whether a name in a listing is an upload temporary of ours.
bool is_upload_temp(std::string_view name);
// What the finishing command prints, instead of moving anything, when the
// copy on the phone is not `size` bytes long, or a folder has the real name.
inline constexpr std::string_view kPushIncomplete = "korvel: the copy on the phone is incomplete";
inline constexpr std::string_view kPushOntoFolder = "korvel: a folder has that name";
// Checks that `temp` holds `size` bytes and moves it over `remote` with one
// `mv` (a rename on the phone: the earlier file stays whole until then).
std::string finish_push_command(std::string_view temp, std::string_view remote, uint64_t size);
// Removes the files at `paths` (at least one), ignoring missing ones.
std::string remove_files_command(const std::vector<std::string>& paths);

// ceil(max_bytes / kHeadBlockSize), at least 1, without overflow.
uint64_t head_block_count(uint64_t max_bytes);
// `exec-out` passes only the command's bytes, one stream for both of its
// outputs, and always ends with status 0; so `dd`'s complaint is caught
// apart from the data, and after the data come a line feed, `dd`'s exit
// status, a space, the complaint's words on one line and a line feed (see
// parse_head_output).
std::string head_command(std::string_view remote, uint64_t max_bytes);

}  // namespace korvel_core::adb
