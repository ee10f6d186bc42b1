/*
 * Builds host errors from the two code enums, each code widened to the 64-bit code of its domain.
 */
#include "finder/platform/error.hpp"

namespace fp {

Error fileProviderError(FileProviderErrorCode code) {
    return Error{kFileProviderErrorDomain, static_cast<int64_t>(code), std::nullopt};
}

Error cocoaError(CocoaErrorCode code, std::optional<std::string> localizedDescription) {
    return Error{kCocoaErrorDomain, static_cast<int64_t>(code), std::move(localizedDescription)};
}

}  // namespace fp
