/*
 * Sets up a private bin folder where zenity, xdg-open and gdbus are symbolic links to one fake
 * tool program. The test talks to those tools through files beside the links: a per-tool answers
 * file written here, a calls.log read back here, and two FIFOs per tool used to wait for a call
 * and to release it.
 */
#include "testing/explorer/fake_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "testing/lib/tool_log.hpp"

namespace korvel_testing {

std::string default_fake_tool() {
    const char* build = std::getenv("KORVEL_BINARY_DIR");
    // Throws instead of guessing a location when the build folder is not given.
    if (!build) throw std::runtime_error("KORVEL_BINARY_DIR is not set");
    return std::string(build) + "/testing/fake_tools/fake_tool";
}

FakeTools::FakeTools(const std::string& fake_tool) : bin_(folder_ / "bin") {
    if (::mkdir(bin_.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + bin_);
    // Each tool gets its link plus two FIFOs, "<tool>.opened" and "<tool>.release".
    for (const char* tool : {"zenity", "xdg-open", "gdbus"}) {
        if (::symlink(fake_tool.c_str(), (bin_ + "/" + tool).c_str()) != 0)
            throw std::runtime_error("symlink " + std::string(tool));
        for (const char* fifo : {".opened", ".release"})
            ::mkfifo((bin_ + "/" + tool + fifo).c_str(), 0600);
    }
}

// Replaces any earlier answers. Each line is an optional "hold ", the exit status, and the escaped
// output, e.g. "hold 0 <escaped out>".
void FakeTools::answer(const std::string& tool, const std::vector<ToolAnswer>& answers) {
    std::ofstream out(bin_ + "/" + tool + ".answers", std::ios::trunc);
    for (const auto& a : answers)
        out << (a.hold ? "hold " : "") << a.status << " " << tool_escape(a.out) << "\n";
}

void FakeTools::remove(const std::string& tool) {
    ::unlink((bin_ + "/" + tool).c_str());
}

std::vector<ToolCall> FakeTools::calls() const {
    std::vector<ToolCall> calls;
    std::ifstream log(bin_ + "/calls.log");
    for (std::string line; std::getline(log, line);) {
        auto fields = parse_tool_log_line(line);
        if (fields.size() < 2) continue;
        // Field 0 is the tool, field 1 is compared with "stdin=null", and the rest are the
        // arguments; lines with fewer than two fields are skipped, and a missing log gives no
        // calls.
        calls.push_back({fields[0], fields[1] == "stdin=null", {fields.begin() + 2, fields.end()}});
    }
    return calls;
}

std::vector<ToolCall> FakeTools::calls_of(const std::string& tool) const {
    std::vector<ToolCall> of;
    for (auto& call : calls())
        if (call.tool == tool) of.push_back(call);
    return of;
}

void FakeTools::wait_until_open(const std::string& tool) {
    // Opening a FIFO for reading blocks until some process opens it for writing; the read then
    // returns once data arrives or the writer closes.
    int fd = ::open((bin_ + "/" + tool + ".opened").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + tool + ".opened");
    char buf[16];
    (void)!::read(fd, buf, sizeof buf);
    ::close(fd);
}

void FakeTools::release(const std::string& tool) {
    // Opening for writing blocks until a reader has the FIFO open, so this returns only after the
    // held tool is waiting on it.
    int fd = ::open((bin_ + "/" + tool + ".release").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + tool + ".release");
    (void)!::write(fd, "x", 1);
    ::close(fd);
}

}  // namespace korvel_testing
