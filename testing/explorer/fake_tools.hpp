// A bin folder of fake desktop tools (zenity, xdg-open, gdbus) for tests that
// run the real dialogs and launcher, or the real `korvel`, as processes:
//
//     FakeTools tools;
//     tools.answer("zenity", {{0, "/home/u/a.jpg\n"}});
//     MapEnvironment env({{"PATH", tools.bin()}});
//     ... run ...
//     tools.calls_of("zenity")[0].args  // exactly as zenity received them
//
// The folder and everything in it go when the object does. See
// testing/fake_tools/main.cpp for what the fakes do.
#pragma once

#include <string>
#include <vector>

#include "testing/lib/temp_folder.hpp"

namespace korvel_testing {

struct ToolCall {
    std::string tool;
    bool stdin_null = false;  // standard input was /dev/null
    std::vector<std::string> args;
};

struct ToolAnswer {
    int status = 0;
    std::string out;    // written to standard output
    bool hold = false;  // wait for release() before answering
};

// The built fake tool, where the build puts it.
std::string default_fake_tool();

class FakeTools {
  public:
    explicit FakeTools(const std::string& fake_tool = default_fake_tool());

    // The folder to put first on PATH.
    const std::string& bin() const { return bin_; }

    // The answers of the tool's calls, in order; the last one repeats.
    void answer(const std::string& tool, const std::vector<ToolAnswer>& answers);
    // Takes the tool away, as on a machine without it.
    void remove(const std::string& tool);

    std::vector<ToolCall> calls() const;
    std::vector<ToolCall> calls_of(const std::string& tool) const;

    // For a held answer: blocks until the tool is running and waiting, then
    // lets it answer.
    void wait_until_open(const std::string& tool);
    void release(const std::string& tool);

  private:
    TempFolder folder_;
    std::string bin_;
};

}  // namespace korvel_testing
