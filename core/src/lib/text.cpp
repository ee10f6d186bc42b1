#include "lib/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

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

// ICU's character break iterator, made once per thread: making one loads
// its rules, and an iterator serves one thread at a time.
icu::BreakIterator* character_breaks() {
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return breaks.get();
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

std::string fold_case_unicode(std::string_view text) {
    std::string valid = decode_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(valid.data(), valid.size()), sink,
                           nullptr, status);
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

std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
    std::vector<std::size_t> out{0};
    icu::BreakIterator* breaks = character_breaks();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut =
        breaks ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status)
               : nullptr;
    if (!ut || U_FAILURE(status)) {
        // Without ICU's data (an allocation failure) code points are the
        // next best cut.
        for (std::size_t i = 1; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
        if (!text.empty()) out.push_back(text.size());
        if (ut) utext_close(ut);
        return out;
    }
    // The UTF-8 UText's native indexes are byte offsets.
    breaks->setText(ut, status);
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next())
        out.push_back(static_cast<std::size_t>(at));
    // The iterator keeps a reference to the text: it is given an empty one
    // before this one goes.
    breaks->setText(icu::UnicodeString());
    utext_close(ut);
    return out;
}

}  // namespace korvel_core
