// Reading what the `adb` tool and the phone's toybox utilities print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/model.hpp"

namespace korvel_core::adb {

// `adb devices -l`: one DeviceInfo per phone in state "device", in output
// order, named by its model, else its product (underscores as spaces), else
// its serial. Unauthorized and offline phones are left out.
std::vector<DeviceInfo> parse_devices(std::string_view output);

// One line of toybox `ls -l`: the mode (one of "-dlcbps", then nine
// permission characters: r or -, w or -, x, s, S or - for the owner and the
// group, x, t, T or - for the others), link count, owner, group, size,
// date (year-month-day), time (hours:minutes), then the name, for a symbolic
// link followed by " -> " and its target (split where the target's length,
// the link's size, says; else at the first arrow). None for a line of another
// form and for the names "", "." and "..". The entry's path is `folder`
// joined with the name.
std::optional<Entry> parse_ls_line(std::string_view line, const std::string& folder);

// The rest of the line after the first blank of the `separations`-th run of
// spaces and tabs (a run at the very start counts too); none when the line
// ends first. Names keep their leading, inner and trailing spaces this way.
std::optional<std::string> name_after_time(std::string_view line, int separations = 7);

// The listing's date and time columns ("2024-01-15", "10:30") read as local
// time; none when a part is missing, not a number, or out of range.
std::optional<int64_t> parse_ls_datetime(std::string_view date, std::string_view time);

// The whole output of `ls -lA` for `folder` (as the caller named it). A line
// that is not an entry continues the name of the entry before it (names may
// hold line feeds), even one of eight words, unless it begins with a mode as
// above; the tool's own complaints ("ls: ...") are left out; before the
// first entry such lines ("total", blank lines) are dropped. A symbolic
// link's name goes on over every line, whatever its form, until its arrow.
std::vector<Entry> parse_listing(std::string_view output, const std::string& folder);

// The output of the search command below `root`: one path per match,
// folders ending in "/", and the command's closing empty line; a line that
// does not begin with the search folder continues the path before it. The root itself, however it
// is spelled, is left out and at most kMaxFindResults entries are kept.
std::vector<Entry> parse_find_output(std::string_view output, const std::string& root);

// What the head command printed: the bytes `dd` read, its exit status and
// its complaint (words joined by single spaces). None when the output does
// not end in that status line, as when the connection dropped.
struct HeadOutput {
    size_t data_size = 0;  // the data is the output's first data_size bytes
    uint32_t status = 0;
    std::string complaint;
};
std::optional<HeadOutput> parse_head_output(std::string_view output);

// The lines of what the phone's shell printed, split at line feeds only, so
// names keep their carriage returns; no empty last line for a final line
// feed. Only when every line ends in a carriage return (a terminal on the
// phone's side turned each line feed into CR LF) is one taken off each.
std::vector<std::string_view> phone_lines(std::string_view output);

// The lines of the tool's own output (`adb devices`): split at line feeds, a
// carriage return before a line feed dropped, no empty last line for a final
// line feed.
std::vector<std::string_view> output_lines(std::string_view output);

}  // namespace korvel_core::adb
