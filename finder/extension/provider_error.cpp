#include "finder/extension/rpc.hpp"
#include "finder/platform/log.hpp"
#include "lib/text.hpp"

namespace korvel_finder {
namespace {

struct Phrase {
    const char* text;  // lower case
    fp::FileProviderErrorCode code;
};

// Tested in this order on the lower-cased message; the first that occurs
// wins. The texts come from the agent ("not connected") and from the MTP
// driver's failure texts.
constexpr Phrase kPhrases[] = {
    {"not connected", fp::FileProviderErrorCode::serverUnreachable},
    {"already exists", fp::FileProviderErrorCode::filenameCollision},
    {"no longer on the phone", fp::FileProviderErrorCode::noSuchItem},
    {"no such", fp::FileProviderErrorCode::noSuchItem},
};

}  // namespace

fp::Error providerError(const WriteResult& result, const std::string& action) {
    if (result.succeeded())
        return fp::fileProviderError(fp::FileProviderErrorCode::cannotSynchronize);
    const std::string* message = result.failedMessage();
    if (!message) return fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable);

    fp::logLine("Korvel[ext]: " + action + " failed: " + *message);
    std::string lower = korvel_core::to_lower_unicode(*message);
    for (const Phrase& p : kPhrases)
        if (lower.find(p.text) != std::string::npos) return fp::fileProviderError(p.code);
    return fp::cocoaError(fp::CocoaErrorCode::fileWriteUnknown,
                          action + " failed on the phone: " + *message);
}

}  // namespace korvel_finder
