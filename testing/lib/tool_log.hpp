// The line format of the fake tools' call log and answer files: fields
// separated by tabs; in each field "\\", "\t", "\n" and every other byte below
// 0x20 or from 0x7f up are escaped ("\\", "\t", "\n", "\xNN"), so any argument,
// even one that is not UTF-8, round-trips exactly.
#pragma once

#include <string>
#include <vector>

namespace korvel_testing {

inline std::string tool_escape(const std::string& field) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : field) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline std::string tool_unescape(const std::string& field) {
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        char e = field[++i];
        if (e == 't') {
            out += '\t';
        } else if (e == 'n') {
            out += '\n';
        } else if (e == 'x' && i + 2 < field.size()) {
            out += static_cast<char>(hex(field[i + 1]) * 16 + hex(field[i + 2]));
            i += 2;
        } else {
            out += e;
        }
    }
    return out;
}

inline std::string tool_log_line(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += tool_escape(fields[i]);
    }
    return line;
}

inline std::vector<std::string> parse_tool_log_line(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(tool_unescape(line.substr(start, tab - start)));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace korvel_testing
