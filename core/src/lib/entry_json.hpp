// Reading folder entries in the JSON form in which they cross process
// boundaries (written by the device host agent, read in its replies and by
// the extension). An entry is either an object
//
//     {"name": "a.jpg", "path": "/sdcard/DCIM/a.jpg", "kind": "File",
//      "size": 1234, "modified": 1700000000}
//
// whose members may come in any order, with other members skipped and
// "modified" optional (missing or null: unknown), or an array of exactly those
// five values in that order. "kind" is one of "Dir", "File", "Symlink",
// "Other", case and all; "size" is an unsigned integer and "modified" a signed
// 64-bit integer, neither with a fraction or exponent. Anything else makes
// the entry unreadable. Repeated member names are refused by the JSON reader
// itself.
#pragma once

#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"
#include "lib/model.hpp"

namespace korvel_core {

Result<Entry> read_entry(const Json& value);

// A JSON array of entries, in its order. An error names the first unreadable
// entry by its index.
Result<std::vector<Entry>> read_entries(const Json& value);

// The object form of `entry`, members in the order above, "modified" null
// when unknown.
Json entry_to_json(const Entry& entry);

// The kind for its JSON text, compared exactly; fails for any other text.
Result<EntryKind> entry_kind_from_name(std::string_view name);

}  // namespace korvel_core
