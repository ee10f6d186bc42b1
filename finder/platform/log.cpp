#include "finder/platform/log.hpp"

#include <unistd.h>

#include <cerrno>

#include "finder/platform/services.hpp"

namespace fp {
namespace {

class StderrLog final : public LogSink {
  public:
    void write(std::string_view line) override {
        std::string out(line);
        out.push_back('\n');
        // One write per line keeps lines of several threads apart.
        std::string_view rest = out;
        while (!rest.empty()) {
            ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }
};

}  // namespace

LogSink& stderrLog() {
    static StderrLog* log = new StderrLog;
    return *log;
}

void LogCapture::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void logLine(std::string_view line) {
    services().log->write(line);
}

}  // namespace fp
