/*
 * Prints a failed check on standard error and aborts the run.
 */
#include "fuzz/fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvel_fuzz {

void fail(const char* what) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

}  // namespace korvel_fuzz
