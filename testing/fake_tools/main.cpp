// A stand-in for zenity, xdg-open and gdbus in tests: one program, linked
// into a test's bin folder under each tool's name and run by absolute path.
//
// Every call appends one line to "calls.log" beside the link: the tool's
// name, whether standard input was /dev/null ("stdin=null" or
// "stdin=other"), then each argument, tab-separated and escaped (see
// testing/explorer/fake_tools.hpp). The n-th call of a tool answers with line
// n of "<tool>.answers" (the last line once they run out; exit 0 and no
// output without the file):
//
//     <exit status> [<standard output, escaped>]
//     hold <exit status> [<standard output, escaped>]
//
// "hold" first writes one line to the FIFO "<tool>.opened" and then waits for
// one byte on the FIFO "<tool>.release", so a test can act while the dialog is
// "open". Every call also writes a GTK-like warning to standard error, which
// the caller must keep out of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"
#include "testing/lib/tool_log.hpp"

namespace {

bool stdin_is_dev_null() {
    struct stat in {
    }, null{};
    return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
           in.st_rdev == null.st_rdev;
}

// Appends the call and gives how many calls of `tool` came before it.
int log_call(const std::string& dir, const std::string& tool, const std::string& line) {
    int fd = ::open((dir + "/calls.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    int before = 0;
    std::ifstream log(dir + "/calls.log");
    for (std::string l; std::getline(log, l);)
        if (l.compare(0, tool.size() + 1, tool + "\t") == 0) ++before;
    (void)korvel_core::write_all(fd, line + "\n");
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return before;
}

std::string answer_line(const std::string& dir, const std::string& tool, int index) {
    std::ifstream answers(dir + "/" + tool + ".answers");
    std::string line, last;
    for (int i = 0; std::getline(answers, line); ++i) {
        last = line;
        if (i == index) return line;
    }
    return last;
}

void hold(const std::string& dir, const std::string& tool) {
    int opened = ::open((dir + "/" + tool + ".opened").c_str(), O_WRONLY | O_CLOEXEC);
    if (opened >= 0) {
        (void)korvel_core::write_all(opened, "open\n");
        ::close(opened);
    }
    int release = ::open((dir + "/" + tool + ".release").c_str(), O_RDONLY | O_CLOEXEC);
    if (release >= 0) {
        char c;
        (void)!::read(release, &c, 1);
        ::close(release);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    size_t slash = self.rfind('/');
    if (slash == std::string::npos) {
        std::fprintf(stderr, "fake tool: run me by path\n");
        return 127;
    }
    std::string dir = self.substr(0, slash), tool = self.substr(slash + 1);

    std::vector<std::string> fields{tool, stdin_is_dev_null() ? "stdin=null" : "stdin=other"};
    for (int i = 1; i < argc; ++i) fields.push_back(argv[i]);
    int index = log_call(dir, tool, korvel_testing::tool_log_line(fields));

    (void)korvel_core::write_all(2, "(" + tool + "): Gtk-WARNING **: fake tool warning\n");

    std::istringstream answer(answer_line(dir, tool, index));
    std::string word;
    answer >> word;
    if (word == "hold") {
        hold(dir, tool);
        answer >> word;
    }
    int status = word.empty() ? 0 : std::atoi(word.c_str());
    std::string out;
    answer >> std::ws;
    std::getline(answer, out);
    (void)korvel_core::write_all(1, korvel_testing::tool_unescape(out));
    return status;
}
