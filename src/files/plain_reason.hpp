// Why something failed, in words a person reads in the status line. The
// whole chain of an error (the adb command line, MTP operation names and
// codes, our temporary files) goes to the error stream; the line keeps its
// innermost reason, said plainly where we know what it means.
#pragma once

#include <string>

namespace korvel {

// The reason for a whole error chain as `Error::alt()` joins it (outermost
// first, ": " between): a known cause in plain words ("the phone was
// disconnected"), else the innermost message, starting in lower case.
std::string plain_reason(const std::string& chain);

}  // namespace korvel
