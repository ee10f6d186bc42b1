#include "src/app/status_text.hpp"

#include <unistd.h>

#include <cerrno>

namespace korvel::status_text {

std::string choose_device(std::size_t phones) {
    return std::to_string(phones) + " device(s) \u2014 choose one";
}

std::string opening(const std::string& what) {
    return "Opening " + what + "\u2026";
}

std::string items(std::size_t count) {
    return std::to_string(count) + " items";
}

std::string couldnt_open(const std::string& folder, const std::string& error) {
    return "Couldn't open " + folder + ": " + error;
}

std::string error(const std::string& text) {
    return "Error: " + text;
}

void write_error_line(int fd, const std::string& text) {
    const std::string line = "korvel: " + text + "\n";
    // Only an interrupted call is retried; a short write to a full pipe is
    // not continued, since a second write could land inside another line.
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

}  // namespace korvel::status_text
