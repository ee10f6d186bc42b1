#include "src/files/plain_reason.hpp"

#include <cctype>
#include <string_view>

#include "lib/text.hpp"

namespace korvel {
namespace {

constexpr const char* kDisconnected = "the phone was disconnected";
constexpr const char* kNotAnswering = "the phone stopped answering";
constexpr const char* kNotOnPhone = "not found on the phone";

// The message that ends with a name of the user's, a folder on the way to
// a file: looked for in the whole chain (the name may hold ": ") before any
// of the words below, which the name may hold too (a folder called
// "disconnected").
bool folder_not_found(std::string_view chain) {
    constexpr std::string_view kSaid = "no such folder";
    for (std::size_t at = chain.find(kSaid); at != std::string_view::npos;
         at = chain.find(kSaid, at + 1)) {
        // The message itself, not words inside a longer one or a path.
        const bool starts = at == 0 || chain.substr(0, at).ends_with(": ");
        const std::string_view after = chain.substr(at + kSaid.size());
        if (starts && (after.empty() || after.starts_with(": "))) return true;
    }
    return false;
}

// adb names a phone it cannot find as "device 'SERIAL' not found", the MTP
// layer one no longer on the bus as "MTP device SERIAL not found"; both in
// the innermost message.
bool phone_not_found(std::string_view reason) {
    const std::size_t adb = reason.find("device '");
    if (adb != std::string_view::npos && reason.find("' not found", adb) != std::string_view::npos)
        return true;
    return reason.starts_with("MTP device ") && reason.ends_with(" not found");
}

// What the tools and the USB layer say when the phone has gone, or no longer
// answers. Looked for in the innermost message only, where no path of the
// user's stands that could hold the same words. Checked in order; the first
// that appears decides.
struct Known {
    const char* said;
    const char* means;
};
constexpr Known kKnown[] = {
    {"device offline", kDisconnected},
    {"no devices/emulators found", kDisconnected},
    {"LIBUSB_ERROR_NO_DEVICE", kDisconnected},
    {"No such device", kDisconnected},
    {"Connection reset by peer", kDisconnected},
    {"disconnected", kDisconnected},
    {"LIBUSB_ERROR_TIMEOUT", kNotAnswering},
    {"timed out", kNotAnswering},
    {"failed to launch adb", "the adb tool could not be started"},
};

// The text after the last ": ", trimmed of spaces and a final full stop. A
// last part without a space is a name or a code that the message before it
// introduces ("no such folder: DCIM"): the two go together.
std::string innermost(const std::string& chain) {
    std::size_t at = chain.rfind(": ");
    if (at != std::string::npos && at > 0 && chain.find(' ', at + 2) == std::string::npos)
        at = chain.rfind(": ", at - 1);
    std::string last = korvel_core::trim_unicode(
        at == std::string::npos ? std::string_view(chain) : std::string_view(chain).substr(at + 2));
    if (!last.empty() && last.back() == '.') last.pop_back();
    return last;
}

}  // namespace

std::string plain_reason(const std::string& chain) {
    if (folder_not_found(chain)) return kNotOnPhone;
    std::string reason = innermost(chain);
    if (phone_not_found(reason)) return kDisconnected;
    for (const Known& k : kKnown) {
        if (reason.find(k.said) != std::string::npos) return k.means;
    }
    if (reason.empty()) return korvel_core::trim_unicode(chain);
    // "No such file or directory" reads as part of our sentence; a name in
    // capitals ("MTP", "USB") stays as it is.
    if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
        std::islower(static_cast<unsigned char>(reason[1])))
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

std::string failure_line(const std::string& what, const std::string& chain) {
    return what + ": " + plain_reason(chain);
}

std::string_view reason_in(std::string_view line, const std::string& chain) {
    const std::string reason = plain_reason(chain);
    if (reason.empty() || !line.ends_with(": " + reason)) return {};
    return line.substr(line.size() - reason.size());
}

}  // namespace korvel
