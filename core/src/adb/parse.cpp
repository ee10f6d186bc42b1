#include "adb/parse.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <limits>

#include "adb/commands.hpp"

namespace korvel_core::adb {
namespace {

bool is_field_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_field_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_field_space(text[i])) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

std::string_view trim_fields_space(std::string_view text) {
    while (!text.empty() && is_field_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_field_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view without_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// Decimal digits only, no sign, no overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The first `N` parts of `text` split at `sep`, each a 32-bit decimal
// number; none when there are fewer.
template <size_t N>
std::optional<std::array<uint32_t, N>> numeric_parts(std::string_view text, char sep) {
    std::array<uint32_t, N> parts{};
    for (size_t i = 0; i < N; ++i) {
        size_t end = text.find(sep);
        auto value = parse_decimal<uint32_t>(text.substr(0, end));
        if (!value) return std::nullopt;
        parts[i] = *value;
        if (end == std::string_view::npos) {
            if (i + 1 < N) return std::nullopt;
            break;
        }
        text.remove_prefix(end + 1);
    }
    return parts;
}

int32_t as_i32(uint32_t v) {
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

std::string underscores_as_spaces(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

EntryKind kind_of(char type) {
    switch (type) {
        case '-':
            return EntryKind::File;
        case 'd':
            return EntryKind::Dir;
        case 'l':
            return EntryKind::Symlink;
        default:
            return EntryKind::Other;
    }
}

// What `ls -l` prints between a symbolic link's name and its target.
constexpr std::string_view kArrow = " -> ";

}  // namespace

std::vector<std::string_view> output_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<DeviceInfo> parse_devices(std::string_view output) {
    std::vector<DeviceInfo> devices;
    for (std::string_view raw : output_lines(output)) {
        std::string_view line = trim_fields_space(raw);
        if (line.empty() || line.starts_with("List of devices")) continue;
        auto fields = split_fields(line);
        if (fields.size() < 2 || fields[1] != "device") continue;
        std::optional<std::string> model, product;
        for (size_t i = 2; i < fields.size(); ++i) {
            if (fields[i].starts_with("model:"))
                model = underscores_as_spaces(fields[i].substr(6));
            else if (fields[i].starts_with("product:"))
                product = underscores_as_spaces(fields[i].substr(8));
        }
        std::string serial(fields[0]);
        std::string name = model ? *model : product ? *product : serial;
        devices.push_back(DeviceInfo{std::move(serial), std::move(name)});
    }
    return devices;
}

std::optional<std::string> name_after_time(std::string_view line, int separations) {
    int seen = 0;
    bool in_separation = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != ' ' && line[i] != '\t') {
            in_separation = false;
            continue;
        }
        if (in_separation) continue;
        in_separation = true;
        // `ls` puts exactly one blank between the time and the name, so any
        // further blanks are the name's own: " a" and "a" are two files.
        if (++seen == separations) return std::string(line.substr(i + 1));
    }
    return std::nullopt;
}

namespace {

// The date and time columns through `epochs` when given (a whole listing's
// worth), else one by one.
std::optional<int64_t> read_datetime(std::string_view date, std::string_view time,
                                     LocalEpochs* epochs) {
    auto ymd = numeric_parts<3>(date, '-');
    auto hm = numeric_parts<2>(time, ':');
    if (!ymd || !hm) return std::nullopt;
    const int32_t year = as_i32((*ymd)[0]), month = as_i32((*ymd)[1]), day = as_i32((*ymd)[2]);
    if (epochs) return (*epochs)(year, month, day, (*hm)[0], (*hm)[1], 0);
    return epoch_from_parts(year, month, day, (*hm)[0], (*hm)[1], 0, false, 0);
}

}  // namespace

std::optional<int64_t> parse_ls_datetime(std::string_view date, std::string_view time) {
    return read_datetime(date, time, nullptr);
}

namespace {

// A listing line read up to its name text. The name is settled only once
// no further line continues it (a name may hold line feeds) and, for a
// symbolic link, once its target is split off.
struct LsLine {
    Entry entry;       // everything but the name and the path
    std::string text;  // the name text, with a link's " -> " and target
    std::optional<uint64_t> size;
};

// The mode field as toybox prints it: the type, then read, write and
// execute for the owner, the group and the others, where execute may show
// set-user-id, set-group-id (s, S) or the sticky bit (t, T).
bool is_mode_field(std::string_view field) {
    static constexpr std::string_view kAllowed[] = {"-dlcbps", "r-",   "w-", "xsS-", "r-",
                                                    "w-",      "xsS-", "r-", "w-",   "xtT-"};
    if (field.size() != std::size(kAllowed)) return false;
    for (size_t i = 0; i < field.size(); ++i)
        if (kAllowed[i].find(field[i]) == std::string_view::npos) return false;
    return true;
}

// The fields of an entry line up to the time (with a device's one more).
constexpr size_t kMaxLeadingFields = 8;

// Up to `out.size()` leading fields of `line`; gives how many there are.
size_t leading_fields(std::string_view line, std::array<std::string_view, kMaxLeadingFields>& out) {
    size_t n = 0, i = 0;
    while (n < out.size()) {
        while (i < line.size() && is_field_space(line[i])) ++i;
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && !is_field_space(line[i])) ++i;
        out[n++] = line.substr(start, i - start);
    }
    return n;
}

std::optional<LsLine> read_ls_line(std::string_view line, LocalEpochs* epochs = nullptr) {
    std::array<std::string_view, kMaxLeadingFields> fields;
    size_t count = leading_fields(line, fields);
    if (count == 0 || !is_mode_field(fields[0])) return std::nullopt;
    // Device nodes print "major, minor" where the size goes ("1,   3"): one
    // more column, which would otherwise end up in front of the name.
    char type = fields[0][0];
    size_t extra = (type == 'c' || type == 'b') && count > 4 && fields[4].ends_with(',');
    if (count < 7 + extra) return std::nullopt;

    auto text = name_after_time(line, static_cast<int>(7 + extra));
    if (!text) return std::nullopt;
    LsLine out;
    out.text = std::move(*text);
    out.entry.kind = kind_of(type);
    out.size = parse_decimal<uint64_t>(fields[4]);
    out.entry.size = out.size.value_or(0);
    out.entry.modified = read_datetime(fields[5 + extra], fields[6 + extra], epochs);
    return out;
}

// A link's size is the length of its target, so where the size is known the
// arrow before the target is found exactly, whatever arrows the name or the
// target hold; otherwise the name ends at the first arrow.
std::string link_name(const std::string& text, std::optional<uint64_t> target_size) {
    if (target_size && *target_size > 0 && *target_size <= text.size() &&
        text.size() - *target_size >= kArrow.size()) {
        size_t at = text.size() - *target_size - kArrow.size();
        if (std::string_view(text).substr(at, kArrow.size()) == kArrow) return text.substr(0, at);
    }
    return text.substr(0, text.find(kArrow));
}

std::optional<Entry> finish(LsLine line, const std::string& folder) {
    std::string name =
        line.entry.kind == EntryKind::Symlink ? link_name(line.text, line.size) : line.text;
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    Entry entry = std::move(line.entry);
    entry.path = join_path(folder, name);
    entry.name = std::move(name);
    return entry;
}

// Collapses runs of slashes and drops trailing ones, so "/sdcard/",
// "/sdcard//" and "//sdcard" all read as "/sdcard" (and "/" as "").
std::string folder_key(std::string_view path) {
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

std::optional<Entry> parse_ls_line(std::string_view line, const std::string& folder) {
    auto read = read_ls_line(line);
    if (!read) return std::nullopt;
    return finish(std::move(*read), folder);
}

std::vector<std::string_view> phone_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        size_t end = output.find('\n');
        lines.push_back(output.substr(0, end));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    bool terminal = !lines.empty() && std::all_of(lines.begin(), lines.end(),
                                                  [](auto line) { return line.ends_with('\r'); });
    if (terminal)
        for (auto& line : lines) line.remove_suffix(1);
    return lines;
}

std::vector<Entry> parse_listing(std::string_view output, const std::string& folder) {
    std::vector<Entry> entries;
    std::optional<LsLine> open;  // the last entry read, which later lines may continue
    LocalEpochs epochs;
    auto close = [&] {
        if (!open) return;
        if (auto entry = finish(std::move(*open), folder)) entries.push_back(std::move(*entry));
        open.reset();
    };
    // toybox lists a link only once it has read its target and prints the
    // arrow with it, so until the arrow has come every line belongs to the
    // link's name, even one that looks like an entry or a complaint.
    auto awaits_arrow = [&] {
        return open && open->entry.kind == EntryKind::Symlink &&
               open->text.find(kArrow) == std::string::npos;
    };
    for (std::string_view line : phone_lines(output)) {
        if (awaits_arrow()) {
            open->text += '\n';
            open->text += line;
        } else if (auto next = read_ls_line(line, &epochs)) {
            close();
            open = std::move(next);
        } else if (line.starts_with("ls: ")) {
            // The tool's own complaint, where the phone's shell merges its
            // error stream into the listing.
        } else if (open) {
            open->text += '\n';
            open->text += line;
        }
        // Anything else before the first entry ("total", blank lines) is
        // not an entry either.
    }
    close();
    return entries;
}

std::optional<HeadOutput> parse_head_output(std::string_view output) {
    if (!output.ends_with('\n')) return std::nullopt;
    output.remove_suffix(1);
    size_t line = output.rfind('\n');
    if (line == std::string_view::npos) return std::nullopt;
    std::string_view trailer = output.substr(line + 1);
    size_t space = trailer.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto status = parse_decimal<uint32_t>(trailer.substr(0, space));
    if (!status) return std::nullopt;
    return HeadOutput{line, *status, std::string(trim_fields_space(trailer.substr(space + 1)))};
}

std::vector<Entry> parse_find_output(std::string_view output, const std::string& root) {
    // `find` prints every match under the start folder exactly as it was
    // given, so a line that does not begin with it continues the name of
    // the match before (a name with a line feed).
    const std::string start = search_folder(root);
    const std::string root_key = folder_key(root);
    std::vector<std::string_view> lines = phone_lines(output);
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::vector<Entry> entries;
    std::optional<std::string> open;
    auto close = [&] {
        if (!open || entries.size() >= kMaxFindResults) return;
        std::string_view line = *open;
        bool is_dir = line.ends_with('/');
        std::string_view path = without_trailing(line, '/');
        if (!path.empty() && folder_key(path) != root_key) {
            size_t slash = path.rfind('/');
            Entry entry;
            entry.name =
                std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
            entry.path = std::string(path);
            entry.kind = is_dir ? EntryKind::Dir : EntryKind::File;
            entries.push_back(std::move(entry));
        }
        open.reset();
    };
    for (std::string_view line : lines) {
        if (open && !line.starts_with(start)) {
            *open += '\n';
            *open += line;
            continue;
        }
        close();
        if (entries.size() >= kMaxFindResults) break;
        open = std::string(line);
    }
    close();
    return entries;
}

}  // namespace korvel_core::adb
