// The status line's texts, word for word, and the error line on stderr.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The alert's text before quitting while `running` (the status texts of the
// operations still running) is not finished.
std::string quit_question(const std::vector<std::string>& running);
// Why work ended that quitting stopped.
inline constexpr const char* kStoppedOnQuit = "stopped on quit";
// "{what}: stopped on quit", the error line of work that quitting stopped;
// `what` says what failed ("Couldn't download a.jpg").
std::string stopped_on_quit(const std::string& what);

// "the phone did not answer in {seconds} s", why a listing was given up.
std::string no_answer(long seconds);

// Writes "korvel: {text}\n" to fd, and "korvel:   {detail}\n" after it when
// there is a detail (the whole chain behind a short text) that `text` does
// not already end with, with one write,
// so lines from several threads or processes sharing the stream never
// interleave.
void write_error_line(int fd, const std::string& text, const std::string& detail = "");

}  // namespace korvel::status_text
