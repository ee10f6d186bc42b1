/*
 * Writes log lines to standard error, to an in-memory capture for tests, or through logLine to
 * whatever sink the services currently hold.
 */
#include "finder/platform/log.hpp"

#include <unistd.h>

#include "finder/platform/services.hpp"
#include "lib/fd_io.hpp"

namespace fp {
namespace {

class StderrLog final : public LogSink {
  public:
    void write(std::string_view line) override {
        std::string out(line);
        out.push_back('\n');
        // One write per line keeps lines of several threads apart.
        (void)korvel_core::write_all(STDERR_FILENO, out);
    }
};

}  // namespace

LogSink& stderrLog() {
    // Never deleted, so logging still works while other statics are torn down at exit.
    static StderrLog* log = new StderrLog;
    return *log;
}

void LogCapture::write(std::string_view line) {
    // Sinks are written from any thread, so every append holds the lock.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    // Returns a copy taken under the lock, so a caller can read it while others keep writing.
    std::lock_guard lock(mutex_);
    return lines_;
}

void logLine(std::string_view line) {
    services().log->write(line);
}

}  // namespace fp
