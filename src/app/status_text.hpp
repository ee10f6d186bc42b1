// The status line's texts, word for word, and the error line on stderr.
#pragma once

#include <cstddef>
#include <string>

namespace korvel::status_text {

inline constexpr const char* kStarting = "Starting\u2026";
inline constexpr const char* kScanning = "Scanning for devices\u2026";
inline constexpr const char* kNoDevices =
    "No devices found. Connect a phone (USB debugging for ADB, or File Transfer for MTP).";
inline constexpr const char* kNotConnected = "No device connected";

std::string choose_device(std::size_t phones);  // "{} device(s) — choose one"
std::string opening(const std::string& what);   // "Opening {}…"
std::string items(std::size_t count);           // "{} items"
std::string couldnt_open(const std::string& folder, const std::string& error);
std::string error(const std::string& text);  // "Error: {}"

// Writes "korvel: {text}\n" to fd with one write, so lines from several
// threads or processes sharing the stream never interleave.
void write_error_line(int fd, const std::string& text);

}  // namespace korvel::status_text
