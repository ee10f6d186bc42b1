// Errors handed to the host: a domain, a code and, for errors the user
// reads, a localized description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fp {

inline constexpr const char* kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

enum class FileProviderErrorCode : int64_t {
    filenameCollision = -1001,
    syncAnchorExpired = -1002,
    serverUnreachable = -1004,
    noSuchItem = -1005,
    cannotSynchronize = -2005,
};

enum class CocoaErrorCode : int64_t {
    fileWriteUnknown = 512,
    userCancelled = 3072,
};

struct Error {
    std::string domain;
    int64_t code = 0;
    // The user information's localized description, when there is one.
    std::optional<std::string> localizedDescription;

    bool operator==(const Error&) const = default;
};

// File-provider errors carry their code alone.
Error fileProviderError(FileProviderErrorCode code);
Error cocoaError(CocoaErrorCode code, std::optional<std::string> localizedDescription = {});

}  // namespace fp
