// Entries in their JSON form: whatever the reader accepts, in either form,
// reads back the same from the object form written anew.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "lib/entry_json.hpp"
#include "lib/json.hpp"

namespace {

const char* kind_name(korvel_core::EntryKind kind) {
    switch (kind) {
        case korvel_core::EntryKind::Dir:
            return "Dir";
        case korvel_core::EntryKind::File:
            return "File";
        case korvel_core::EntryKind::Symlink:
            return "Symlink";
        case korvel_core::EntryKind::Other:
            return "Other";
    }
    return "";
}

korvel_core::Json as_object(const korvel_core::Entry& e) {
    korvel_core::Json j = korvel_core::Json::object();
    j["name"] = e.name;
    j["path"] = e.path;
    j["kind"] = kind_name(e.kind);
    j["size"] = e.size;
    if (e.modified) j["modified"] = *e.modified;
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel_core;
    auto doc = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc.ok()) return 0;
    auto entries = read_entries(*doc);
    if (!entries.ok()) {
        // One unreadable entry makes the list unreadable; a single value may
        // still be an entry.
        auto entry = read_entry(*doc);
        if (!entry.ok()) return 0;
        auto back = read_entry(as_object(*entry));
        KORVEL_FUZZ_CHECK(back.ok() && *back == *entry);
        return 0;
    }
    Json rebuilt = Json::array();
    for (const Entry& e : *entries) rebuilt.push_back(as_object(e));
    auto text = write_json(rebuilt);
    KORVEL_FUZZ_CHECK(text.ok());
    auto reparsed = parse_json(*text);
    KORVEL_FUZZ_CHECK(reparsed.ok());
    auto back = read_entries(*reparsed);
    KORVEL_FUZZ_CHECK(back.ok() && *back == *entries);
    return 0;
}
