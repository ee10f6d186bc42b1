/*
 * Reads the KORVEL_MTP_ environment variables. tuning parses a whole decimal count and falls back
 * on anything it cannot take entirely, and debug_log writes a line to standard error when the
 * debug variable exists.
 */
#include "mtp/variables.hpp"

#include <cstdio>
#include <limits>
#include <optional>

namespace korvel_core::mtp {

size_t tuning(std::string_view name, size_t fallback, const Environment& env) {
    std::optional<std::string> value = env.get("KORVEL_MTP_" + std::string(name));
    if (!value) return fallback;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    size_t n = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return fallback;
        size_t d = static_cast<size_t>(ch - '0');
        // Checks before multiplying that n * 10 + d fits: with 64-bit size_t,
        // "18446744073709551616" reaches n = 1844674407370955161 above (max - 6) / 10 and falls
        // back.
        if (n > (std::numeric_limits<size_t>::max() - d) / 10) return fallback;
        n = n * 10 + d;
    }
    return n;
}

void debug_log(const std::string& message, const Environment& env) {
    if (!env.has("KORVEL_MTP_DEBUG")) return;
    // One write per line, so lines of the listener thread and of the caller
    // never interleave.
    std::string line = "[mtp] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korvel_core::mtp
