// Reading and writing whole local files in tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/fd_io.hpp"

namespace korvel_testing {

// The file's bytes; none when it cannot be read.
inline std::optional<std::string> read_file(const std::string& path) {
    auto data = korvel_core::read_whole_file(path);
    if (!data.ok()) return std::nullopt;
    return std::move(data).value();
}

// Creates or replaces the file; false when it cannot be written.
inline bool write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    return static_cast<bool>(out);
}

// The names in a folder, hidden ones included, sorted; empty when it cannot
// be read. Shows what a failed download may have left behind.
inline std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Whether two files hold the same bytes, compared a megabyte at a time (the
// peer tests compare files of hundreds of megabytes).
inline bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ea, eb;
    if (std::filesystem::file_size(a, ea) != std::filesystem::file_size(b, eb) || ea || eb)
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    return true;
}

}  // namespace korvel_testing
