#include "lib/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/utf8.hpp"

namespace korvel_core {
namespace {

// Decodes the code point starting at `i` (well-formed input only) and moves
// `i` past it.
UChar32 next_code_point(std::string_view s, int32_t& i) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    return c;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    std::string valid = decode_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name is the root locale: no Turkish dotless i or
    // Lithuanian accents, whatever the process's own locale is.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), valid.size()), sink, nullptr,
                              status);
    if (U_FAILURE(status)) return valid;  // only on allocation failure
    return out;
}

std::string trim_unicode(std::string_view text) {
    std::string valid = decode_utf8_lossy(text);
    std::string_view s = valid;
    int32_t n = static_cast<int32_t>(s.size());

    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        if (!u_isUWhiteSpace(next_code_point(s, next))) break;
        begin = next;
    }
    int32_t end = n;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s.data(), 0, prev, c);
        if (!u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace korvel_core
