// Hidden names as tests compare them: each placement draws its token anew,
// so a token reads "*" (".korvel.upload.*.n.txt").
#pragma once

#include <string>
#include <vector>

#include "mtp/replace.hpp"

namespace korvel_testing {

inline std::string without_token(const std::string& name) {
    std::optional<korvel_core::mtp::HiddenCopy> hidden = korvel_core::mtp::hidden_copy(name);
    if (!hidden || hidden->token.empty()) return name;
    size_t at = name.find(hidden->token);
    return name.substr(0, at) + "*" + name.substr(at + hidden->token.size());
}

inline std::vector<std::string> without_tokens(std::vector<std::string> names) {
    for (std::string& name : names) name = without_token(name);
    return names;
}

}  // namespace korvel_testing
