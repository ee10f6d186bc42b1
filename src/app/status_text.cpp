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

std::string quit_question(const std::vector<std::string>& running) {
    std::string names;
    for (const std::string& r : running)
        names += (names.empty() ? "" : ", ") + ("\u201C" + r + "\u201D");
    if (running.size() == 1)
        return names + " is not finished. Quit and stop it? A partly copied file is removed.";
    return std::to_string(running.size()) + " operations are not finished: " + names +
           ". Quit and stop them? Partly copied files are removed.";
}

std::string stopped_on_quit(const std::string& what) {
    return what + ": " + kStoppedOnQuit;
}

std::string no_answer(long seconds) {
    return "the phone did not answer in " + std::to_string(seconds) + " s";
}

void write_error_line(int fd, const std::string& text, const std::string& detail) {
    std::string line = "korvel: " + text + "\n";
    // A detail the text already ends with adds nothing.
    if (!detail.empty() && !text.ends_with(detail)) line += "korvel:   " + detail + "\n";
    // Only an interrupted call is retried; a short write to a full pipe is
    // not continued, since a second write could land inside another line.
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

}  // namespace korvel::status_text
