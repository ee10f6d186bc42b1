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

// One line of toybox `ls -l`: permissions, link count, owner, group, size,
// date (year-month-day), time (hours:minutes), then the name, for a symbolic
// link followed by " -> " and its target. None for a line of another form and
// for the names "", "." and "..". The entry's path is `folder` joined with
// the name.
std::optional<Entry> parse_ls_line(std::string_view line, const std::string& folder);

// The rest of the line after the first blank of the `separations`-th run of
// spaces and tabs (a run at the very start counts too); none when the line
// ends first. Names keep their leading, inner and trailing spaces this way.
std::optional<std::string> name_after_time(std::string_view line, int separations = 7);

// The listing's date and time columns ("2024-01-15", "10:30") read as local
// time; none when a part is missing, not a number, or out of range.
std::optional<int64_t> parse_ls_datetime(std::string_view date, std::string_view time);

// The whole output of `ls -lA` for `folder` (as the caller named it): "total"
// lines, blank lines and the phone's "Permission denied" and "No such file"
// complaints are dropped, lines that don't parse are skipped.
std::vector<Entry> parse_listing(std::string_view output, const std::string& folder);

// The output of the search command below `root`: one path per line, folders
// ending in "/"; the root itself is left out and at most kMaxFindResults
// entries are kept.
std::vector<Entry> parse_find_output(std::string_view output, const std::string& root);

// The output's lines: split at line feeds, a carriage return before a line
// feed dropped, no empty last line for a final line feed.
std::vector<std::string_view> output_lines(std::string_view output);

}  // namespace korvel_core::adb
