#include "src/files/plain_reason.hpp"

#include <cctype>
#include <string_view>

#include "lib/text.hpp"

namespace korvel {
namespace {

constexpr const char* kDisconnected = "the phone was disconnected";
constexpr const char* kNotAnswering = "the phone stopped answering";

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
    {"no such folder", "not found on the phone"},
};

// adb names a phone it cannot find as "device 'SERIAL' not found".
bool phone_not_found(std::string_view chain) {
    const std::size_t at = chain.find("device '");
    return at != std::string_view::npos && chain.find("' not found", at) != std::string_view::npos;
}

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
    std::string reason = innermost(chain);
    for (const Known& k : kKnown) {
        if (reason.find(k.said) != std::string::npos) return k.means;
    }
    if (phone_not_found(reason)) return kDisconnected;
    if (reason.empty()) return korvel_core::trim_unicode(chain);
    // "No such file or directory" reads as part of our sentence; a name in
    // capitals ("MTP", "USB") stays as it is.
    if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
        std::islower(static_cast<unsigned char>(reason[1])))
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

}  // namespace korvel
