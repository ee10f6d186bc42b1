/*
 * Each reader calls readSignal, which rejects an unusable serial before it asks for the container,
 * reads "<container>/<folder>/<serial>" and keeps the text only when it is valid UTF-8. The
 * readers differ only in trimming and fallback: events give none, while recheck and refresh give
 * an empty string.
 */
#include "finder/extension/signals.hpp"

#include "finder/platform/files.hpp"
#include "finder/platform/services.hpp"
#include "lib/text.hpp"
#include "lib/utf8.hpp"

namespace korvel_finder {
namespace {

std::optional<std::string> readSignal(const char* folder, const std::string& serial) {
    // The serial is checked before the container is looked up, so a serial such as ".." or "a/b"
    // never leads to a read.
    if (!isSafeFileName(serial)) return std::nullopt;
    std::optional<std::string> container = fp::groupContainer();
    if (!container) return std::nullopt;
    std::optional<std::string> text = fp::readFile(*container + "/" + folder + "/" + serial);
    if (!text || !korvel_core::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

bool isSafeFileName(const std::string& serial) {
    return !serial.empty() && serial != "." && serial != ".." &&
           serial.find('/') == std::string::npos && serial.find('\0') == std::string::npos;
}

std::optional<std::string> PhoneEvents::read(const std::string& serial) {
    std::optional<std::string> text = readSignal("rpc/events", serial);
    if (!text) return std::nullopt;
    return korvel_core::trim_unicode(*text);
}

std::string Recheck::read(const std::string& serial) {
    // No trimming here, so a change in white space alone still counts as a change.
    return readSignal("rpc/recheck", serial).value_or("");
}

std::string RefreshEpoch::read(const std::string& serial) {
    std::optional<std::string> text = readSignal("rpc/refresh", serial);
    return text ? korvel_core::trim_unicode(*text) : std::string();
}

}  // namespace korvel_finder
