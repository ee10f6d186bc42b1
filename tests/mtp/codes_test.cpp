// The code tables' names, as debug lines and errors write them.
#include "mtp/codes.hpp"

#include <gtest/gtest.h>

using namespace korvel_core::mtp;

// operation_text gives a known operation's name, or else its code as lower-case hex; response_text
// puts the hex code in parentheses after a known name, vendor codes included, and gives only the
// hex for an unknown one.
TEST(MtpCodes, NamesAndCodesAsMessagesWriteThem) {
    struct Case {
        const char* behaviour;
        std::string text;
        std::string expected;
    } cases[] = {
        {"an operation by its name", operation_text(op::GetObject), "GetObject"},
        {"the Android extension too", operation_text(op::GetPartialObject64), "GetPartialObject64"},
        {"an unknown operation as its code", operation_text(0x95C4), "0x95c4"},
        {"a response by name and code", response_text(rc::InvalidObjectHandle),
         "InvalidObjectHandle (0x2009)"},
        {"a vendor response code", response_text(0xA807),
         "SpecificationByGroupUnsupported (0xa807)"},
        {"an unknown response as its code", response_text(0x2FFF), "0x2fff"},
    };
    // Each text is computed when the table is built, so the loop only compares strings.
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.behaviour;
}
