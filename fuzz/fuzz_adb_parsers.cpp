// What the `adb` tool and the phone's toybox print. The first input byte
// picks a parser: raw output, where every entry must be well-formed, or a
// round trip, where entries the fuzzer chose are printed as `ls -lA` or the
// search command print them and must come back exactly.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "adb/commands.hpp"
#include "adb/parse.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using namespace korvel_core;
using namespace korvel_core::adb;
using korvel_fuzz::FuzzInput;

void check_listed(const std::vector<Entry>& entries, const std::string& folder) {
    for (const Entry& e : entries) {
        KORVEL_FUZZ_CHECK(!e.name.empty() && e.name != "." && e.name != "..");
        KORVEL_FUZZ_CHECK(e.path == join_path(folder, e.name));
    }
}

void check_found(const std::vector<Entry>& entries, const std::string& root) {
    KORVEL_FUZZ_CHECK(entries.size() <= kMaxFindResults);
    for (const Entry& e : entries) {
        KORVEL_FUZZ_CHECK(e.kind == EntryKind::Dir || e.kind == EntryKind::File);
        KORVEL_FUZZ_CHECK(!e.path.empty() && !e.path.ends_with('/'));
        KORVEL_FUZZ_CHECK(e.path.ends_with(e.name) && e.name.find('/') == std::string::npos);
        KORVEL_FUZZ_CHECK(e.size == 0 && !e.modified);
        std::string trimmed = root;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        KORVEL_FUZZ_CHECK(e.path != trimmed);
    }
}

// The name text of a listing line ("name", or "name -> target" for a link)
// prints unambiguously when every line of it after the first reads as a
// continuation. A line with a blank could be read as an entry of its own or
// as the tool's complaint ("ls: x"). toybox prints a link's arrow on the
// link's own output, so lines before the first arrow can be nothing but the
// name; once an arrow has come (the real one or one in the name) the output
// could have ended the link there.
bool prints_unambiguously(const std::string& text, bool is_link) {
    bool arrow_seen = !is_link;
    size_t line = text.find('\n');
    while (line != std::string::npos) {
        arrow_seen = arrow_seen || text.substr(0, line).find(" -> ") != std::string::npos;
        size_t end = text.find('\n', line + 1);
        std::string next = text.substr(line + 1, end - line - 1);
        if (arrow_seen && next.find_first_of(" \t") != std::string::npos) return false;
        line = end;
    }
    return true;
}

// Entries the fuzzer chooses, printed as toybox `ls -lA` prints them.
void listing_round_trip(FuzzInput& in) {
    static const char* const kPerms[] = {"-rw-rw----", "drwxrwx--x", "lrwxrwxrwx"};
    static const EntryKind kKinds[] = {EntryKind::File, EntryKind::Dir, EntryKind::Symlink};
    std::string output = "total 8\n";
    std::vector<Entry> want;
    size_t count = in.below(8);
    for (size_t i = 0; i < count; ++i) {
        size_t k = in.below(3);
        std::string name = in.text(24);
        std::string target = in.text(12);
        bool is_link = k == 2;
        std::string text = is_link ? name + " -> " + target : name;
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            (is_link && target.empty()) || !prints_unambiguously(text, is_link))
            continue;
        uint64_t size = is_link ? target.size() : in.u32();
        output += std::string(kPerms[k]) + " 1 u0_a1 media_rw " + std::to_string(size) +
                  " 2024-01-15 10:30 " + text + "\n";
        want.push_back(Entry{name, "/sdcard/" + name, kKinds[k], size, std::nullopt});
    }
    std::vector<Entry> got = parse_listing(output, "/sdcard");
    KORVEL_FUZZ_CHECK(got.size() == want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        KORVEL_FUZZ_CHECK(got[i].name == want[i].name && got[i].path == want[i].path);
        KORVEL_FUZZ_CHECK(got[i].kind == want[i].kind && got[i].size == want[i].size);
    }
}

// Paths the fuzzer chooses below a root, printed as the search command
// prints them.
void find_round_trip(FuzzInput& in) {
    const std::string root = in.flag() ? "/sdcard" : "/sdcard/";
    std::string output;
    std::vector<Entry> want;
    size_t count = in.below(8);
    for (size_t i = 0; i < count; ++i) {
        bool is_dir = in.flag();
        std::string name = in.text(24);
        // A later line of a name that begins with "/" could be a match of
        // its own; a name ending in "/" would read as a folder.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        output += "/sdcard/" + name + (is_dir ? "/" : "") + "\n";
        want.push_back(Entry{name, "/sdcard/" + name, is_dir ? EntryKind::Dir : EntryKind::File, 0,
                             std::nullopt});
    }
    output += "\n";  // the command's closing echo
    KORVEL_FUZZ_CHECK(parse_find_output(output, root) == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    switch (in.byte() % 6) {
        case 0: {
            std::string output = in.rest();
            for (const DeviceInfo& d : parse_devices(output)) {
                KORVEL_FUZZ_CHECK(!d.serial.empty());
                KORVEL_FUZZ_CHECK(d.serial.find_first_of(" \t\n") == std::string::npos);
            }
            break;
        }
        case 1: {
            std::string folder = in.text(16);
            std::string output = in.rest();
            check_listed(parse_listing(output, folder), folder);
            if (auto one = parse_ls_line(output, folder)) check_listed({*one}, folder);
            break;
        }
        case 2: {
            std::string root = in.text(16);
            check_found(parse_find_output(in.rest(), root), root);
            break;
        }
        case 3: {
            std::string output = in.rest();
            if (auto head = parse_head_output(output)) {
                KORVEL_FUZZ_CHECK(head->data_size < output.size());
                KORVEL_FUZZ_CHECK(output[head->data_size] == '\n' && output.ends_with('\n'));
                KORVEL_FUZZ_CHECK(head->complaint.find('\n') == std::string::npos);
            }
            break;
        }
        case 4:
            listing_round_trip(in);
            break;
        case 5:
            find_round_trip(in);
            break;
    }
    return 0;
}
