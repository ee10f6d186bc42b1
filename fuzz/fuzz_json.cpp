// The strict JSON reader: whatever it accepts is written back compactly and
// reads back as the same document, and writing that again changes nothing.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "lib/json.hpp"
#include "lib/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel_core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = parse_json(text);
    if (!doc.ok()) return 0;
    KORVEL_FUZZ_CHECK(is_valid_utf8(text));
    auto written = write_json(*doc);
    KORVEL_FUZZ_CHECK(written.ok());
    auto again = parse_json(*written);
    KORVEL_FUZZ_CHECK(again.ok());
    KORVEL_FUZZ_CHECK(*again == *doc);
    auto rewritten = write_json(*again);
    KORVEL_FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
    return 0;
}
