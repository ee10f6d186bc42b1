// Why something failed, in words a person reads in the status line. The
// whole chain of an error (the adb command line, MTP operation names and
// codes, our temporary files) goes to the error stream; the line keeps its
// innermost reason, said plainly where we know what it means.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The reason for a whole error chain as `Error::alt()` joins it (outermost
// first, ": " between): a known cause in plain words ("the phone was
// disconnected"), else the innermost message, starting in lower case.
std::string plain_reason(const std::string& chain);

// The status line of a failure: what failed ("Couldn't upload a.jpg"), then
// ": " and the plain reason of `chain`.
std::string failure_line(const std::string& what, const std::string& chain);

// The reason at the end of `line` when the line ends as failure_line made it
// from `chain` (a phone's name may come before it); empty otherwise.
std::string_view reason_in(std::string_view line, const std::string& chain);

}  // namespace korvel
