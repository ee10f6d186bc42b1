/*
 * Makes random UUIDs with libuuid and checks text against the same upper-case 36-character form.
 */
#include "finder/platform/uuid.hpp"

#include <uuid/uuid.h>

namespace fp {

std::string uuidText() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    // The buffer holds 36 characters plus the terminating null, which the returned string leaves
    // out.
    return std::string(text, 36);
}

bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace fp
