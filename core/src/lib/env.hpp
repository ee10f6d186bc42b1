// Reading environment variables, injectable so tests never setenv() while
// threads run. Values are raw bytes: they need not be valid UTF-8.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvel_core {

class Environment {
  public:
    virtual ~Environment() = default;
    // The variable's value, or none when it is not set (an empty value is set).
    virtual std::optional<std::string> get(const std::string& name) const = 0;
    bool has(const std::string& name) const { return get(name).has_value(); }

    // The process environment, read anew at each call; never destroyed.
    static const Environment& process();
};

// A fixed set of variables, for tests and for child-process set-ups.
class MapEnvironment final : public Environment {
  public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
    std::optional<std::string> get(const std::string& name) const override;
    void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
    void unset(const std::string& name) { vars_.erase(name); }

  private:
    std::map<std::string, std::string> vars_;
};

}  // namespace korvel_core
