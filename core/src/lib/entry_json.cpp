/*
 * Turns folder entries to and from their JSON forms. read_entries walks an array and passes each
 * element to read_entry, which picks the array reader or the object reader by the value's shape.
 * Both readers fill an Entry field by field through the checked getters of json.hpp, so the first
 * bad value ends the read with its own error. entry_to_json writes the object form only.
 */
#include "lib/entry_json.hpp"

#include "lib/utf8.hpp"

namespace korvel_core {
namespace {

// The kinds entry_kind_from_name tries, in this order, against entry_kind_name's text.
constexpr EntryKind kKinds[] = {EntryKind::Dir, EntryKind::File, EntryKind::Symlink,
                                EntryKind::Other};

// The array form holds the object form's members in this order.
constexpr size_t kArrayFormSize = 5;

Result<Entry> read_entry_object(const JsonObject& obj) {
    Entry e;
    e.name = KTRY(obj.get_string("name"));
    e.path = KTRY(obj.get_string("path"));
    e.kind = KTRY(entry_kind_from_name(KTRY(obj.get_string("kind"))));
    e.size = KTRY(obj.get_u64("size"));
    // A missing "modified" and a null one both give an empty optional here.
    e.modified = KTRY(obj.get_i64_or_null("modified"));
    return e;
}

Result<Entry> read_entry_array(const Json::array_t& a) {
    // The size is checked before any index, so a[0] to a[4] are always in range.
    if (a.size() != kArrayFormSize)
        return errorf("entry array holds %zu values instead of %zu", a.size(), kArrayFormSize);
    Entry e;
    e.name = KTRY(json_get_string(a[0], "name"));
    e.path = KTRY(json_get_string(a[1], "path"));
    e.kind = KTRY(entry_kind_from_name(KTRY(json_get_string(a[2], "kind"))));
    e.size = KTRY(json_get_u64(a[3], "size"));
    e.modified = KTRY(json_get_i64_or_null(a[4], "modified"));
    return e;
}

}  // namespace

Result<EntryKind> entry_kind_from_name(std::string_view name) {
    for (EntryKind k : kKinds)
        if (name == entry_kind_name(k)) return k;
    // A peer's text in our message: cut short and made printable.
    return Error("unknown entry kind " + Json(decode_utf8_lossy(name.substr(0, 64))).dump());
}

Json entry_to_json(const Entry& entry) {
    Json j = Json::object();
    j["name"] = entry.name;
    j["path"] = entry.path;
    j["kind"] = entry_kind_name(entry.kind);
    j["size"] = entry.size;
    j["modified"] = entry.modified ? Json(*entry.modified) : Json(nullptr);
    return j;
}

Result<Entry> read_entry(const Json& value) {
    if (value.is_array()) return read_entry_array(value.get_ref<const Json::array_t&>());
    return read_entry_object(KTRY(JsonObject::of(value, "entry")));
}

Result<std::vector<Entry>> read_entries(const Json& value) {
    const Json::array_t* items = KTRY(json_get_array(value, "entries"));
    std::vector<Entry> out;
    out.reserve(items->size());
    for (size_t i = 0; i < items->size(); ++i)
        out.push_back(KTRY_CTX(read_entry((*items)[i]), strf("entry %zu", i)));
    return out;
}

}  // namespace korvel_core
