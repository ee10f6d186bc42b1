/*
 * Answers variable lookups from two sources behind one interface: the live process environment
 * through getenv, or a map the caller fills with set and unset.
 */
#include "lib/env.hpp"

#include <cstdlib>

namespace korvel_core {
namespace {

class ProcessEnvironment final : public Environment {
  public:
    std::optional<std::string> get(const std::string& name) const override {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        // The value is copied at once, since the text getenv points to may change with a later
        // change to the environment.
        return std::string(v);
    }
};

}  // namespace

const Environment& Environment::process() {
    static Environment* env = new ProcessEnvironment;  // never destroyed
    return *env;
}

std::optional<std::string> MapEnvironment::get(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

}  // namespace korvel_core
