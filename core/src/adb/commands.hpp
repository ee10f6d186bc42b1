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
// with one "/" appended, so `find` walks into a start folder that is a
// symbolic link (as /sdcard is) and prints every match below it.
std::string search_folder(std::string_view root);
// Every command that changes the phone ends by printing this line, and only
// when the change was made. Before shell protocol v2 (Android 7) `adb shell`
// ends with status 0 whatever the phone's command did and mixes its errors
// into its output, so the change counts as made only when this line is the
// last one the phone printed.
inline constexpr std::string_view kDoneMarker = "korvel: done";
// How every line our commands print themselves begins; the rest is the
// reason a user reads.
inline constexpr std::string_view kOurWords = "korvel: ";
// `command` followed by the marker when it succeeds.
std::string with_done_marker(std::string_view command);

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

// An upload goes first to a hidden name of ours in the destination folder,
// and takes its real name only once it is on the phone whole. The name is
// ".korvel-upload-{token}-{name}", the token unique to the push, so two
// pushes of one name, from this process or another, never share a file.
inline constexpr std::string_view kUploadPrefix = ".korvel-upload-";
// The longest file name the phone's file systems take, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
// A token is this many hex digits.
inline constexpr size_t kUploadTokenDigits = 16;
// A fresh token: 16 hex digits, different for every call in this process and
// random across processes.
std::string upload_token();
// The temporary path of an upload to `remote` with `token`: the hidden name in
// its folder. When the long form would pass `kMaxNameBytes`, the name is
// replaced by a 16-hex-digit digest of it: ".korvel-upload-{token}-{digest}".
// None when `remote` names no file ("", "/", or ending in "/").
std::optional<std::string> upload_temp_path(std::string_view remote, std::string_view token);
// Whether a name in a listing is an upload temporary of ours (of any form
// this system has used).
bool is_upload_temp(std::string_view name);
// A leftover upload is removed only once neither its contents nor its
// attributes have changed for this long by the phone's own clock: a push
// from another process (or another machine) may still be writing it, and a
// write, however slow the link, touches it far more often than this.
inline constexpr int kLeftoverGraceMinutes = 60;
// Removes the upload temporaries directly in the folder of `path` (as a
// listing names it) that are older than the grace period.
std::string sweep_leftovers_command(std::string_view path);
// What the finishing command prints, instead of moving anything, when the
// copy on the phone is not `size` bytes long, a folder has the real name, or
// the phone has no utility that tells a file's size.
inline constexpr std::string_view kPushIncomplete = "korvel: the copy on the phone is incomplete";
inline constexpr std::string_view kPushOntoFolder = "korvel: a folder has that name";
inline constexpr std::string_view kPushNoSizeTool =
    "korvel: the phone has neither stat nor wc to check the size of the copy";
// Checks that `temp` holds `size` bytes (by `stat`, else by `wc -c` where the
// phone lacks `stat`) and renames it over `remote` (the earlier file stays
// whole until then), then prints the marker.
std::string finish_push_command(std::string_view temp, std::string_view remote, uint64_t size);
// The input block size of a streamed push's `dd` on the phone.
inline constexpr uint64_t kStreamBlockSize = 65536;
// The largest upload whose whole length is one output block of the phone's
// `dd`, so that `dd`'s own record count tells whether every byte arrived.
// The phone's `dd` holds that block in memory.
inline constexpr uint64_t kMaxCountedBlock = 4 * 1024 * 1024;
// The output block size of a streamed push of `size` bytes: `size` itself up
// to `kMaxCountedBlock`, else `kStreamBlockSize`.
uint64_t stream_output_block(uint64_t size);
// The whole upload in one command, for a shell whose standard input ends
// when ours does (shell protocol v2): the bytes from standard input into
// `temp` by `dd`, whose own report of what it wrote stands for the size
// check when it shows `size` bytes, then as `finish_push_command`; whatever
// stays of `temp` after a failure is removed.
std::string stream_push_command(std::string_view temp, std::string_view remote, uint64_t size);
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
