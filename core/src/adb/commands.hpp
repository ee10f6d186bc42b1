// The command texts that the ADB backend sends to the phone's shell.
//
// Every phone path (and every name the user typed) reaches the phone's shell
// only inside `squote`, and after "--" wherever the utility takes options, so
// no name can become a second command, a substitution or an option.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
std::string delete_command(std::string_view path, bool is_dir);
std::string mkdir_command(std::string_view path);
std::string rename_command(std::string_view from, std::string_view to);
// The query keeps its own wildcards; matches are printed by `ls -dp` so
// folders end in "/". The phone's errors are dropped and the search always
// ends successfully.
std::string find_command(std::string_view root, std::string_view query);

// ceil(max_bytes / kHeadBlockSize), at least 1, without overflow.
uint64_t head_block_count(uint64_t max_bytes);
std::string head_command(std::string_view remote, uint64_t max_bytes);

}  // namespace korvel_core::adb
