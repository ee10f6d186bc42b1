// The extension's log: whole lines of plain text. A line is never used as a
// format, so a "%" in a file name or in the agent's message is written as it
// is.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fp {

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

// Standard error, one line per write; process-wide, never destroyed.
LogSink& stderrLog();

// Keeps every line, for tests.
class LogCapture final : public LogSink {
  public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Writes `line` to the current sink (see services.hpp).
void logLine(std::string_view line);

}  // namespace fp
