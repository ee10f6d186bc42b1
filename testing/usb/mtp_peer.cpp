#include "testing/usb/mtp_peer.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "lib/env.hpp"
#include "lib/process.hpp"

namespace korvel_testing {

namespace fs = std::filesystem;
using korvel_core::Error;
using korvel_core::ProcessOptions;
using korvel_core::ProcessRunner;
using korvel_core::Status;

fs::path mtp_peer_dir() {
    return fs::path(KORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "mtp";
}

bool mtp_peer_present() {
    return fs::exists(mtp_peer_dir() / "run.sh");
}

namespace {

bool harness_is_current(const fs::path& lib) {
    const fs::path built[] = {lib / "libusb-1.0.so.0", lib / "ffs_preload.so"};
    std::error_code ec;
    for (const fs::path& b : built) {
        if (!fs::exists(b, ec)) return false;
    }
    for (const auto& entry : fs::directory_iterator(mtp_peer_dir() / "src", ec)) {
        for (const fs::path& b : built) {
            if (fs::last_write_time(entry.path(), ec) > fs::last_write_time(b, ec)) return false;
        }
    }
    return true;
}

Status run_script(const char* script, const std::vector<std::string>& args, const fs::path& lib) {
    ProcessOptions o;
    o.env = {{"MTP_PEER_LIB", lib.string()}};
    auto run = ProcessRunner::system().run((mtp_peer_dir() / script).string(), args, o);
    if (!run.ok()) return std::move(run).error();
    if (!run->success()) return Error(std::string(script) + " failed: " + run->out + run->err);
    return {};
}

}  // namespace

Status build_mtp_peer(const fs::path& lib) {
    if (harness_is_current(lib)) return {};
    return run_script("build.sh", {}, lib);
}

MtpResponder::~MtpResponder() {
    if (started_) (void)stop();
}

Status MtpResponder::start(const fs::path& folder) {
    started_ = true;
    return run_script("run.sh", {folder.string(), state_.string()}, lib_);
}

Status MtpResponder::stop() {
    started_ = false;
    return run_script("run.sh", {"stop", state_.string()}, lib_);
}

std::string MtpResponder::product() const {
    // run.sh takes the identity from the configuration it writes; the last
    // `product` line wins there, as it does for umtprd.
    std::ifstream conf(state_ / "umtprd.conf");
    const std::regex line(R"re(^\s*product\s+"?([^"#]*[^"#\s])"?)re");
    std::string text, name;
    std::smatch m;
    while (std::getline(conf, text)) {
        if (std::regex_search(text, m, line)) name = m[1];
    }
    return name;
}

Status run_self_as_client(const MtpResponder& responder, const std::string& argument,
                          std::vector<std::pair<std::string, std::string>> env, int seconds) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Error("cannot find this test executable");
    self[n] = '\0';
    ProcessOptions child;
    child.inherit_output = true;
    child.env = responder.client_env();
    child.env.insert(child.env.end(), env.begin(), env.end());
    std::fflush(stdout);
    auto ran = ProcessRunner::system().run(
        "timeout", {"--kill-after=10", std::to_string(seconds), self, argument}, child);
    if (!ran.ok()) return std::move(ran).error();
    if (!ran->success())
        return Error("the client cases failed (status " + std::to_string(ran->status) +
                     ", signal " + std::to_string(ran->signal) + "); see their output above");
    return {};
}

std::optional<pid_t> mtp_responder_pid(const fs::path& state) {
    std::ifstream in(state / "umtprd.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

Status restart_mtp_responder(const fs::path& lib, const fs::path& folder, const fs::path& state) {
    // The stop clears what a killed responder left in `state`.
    if (auto stopped = run_script("run.sh", {"stop", state.string()}, lib); !stopped.ok())
        return stopped;
    return run_script("run.sh", {folder.string(), state.string()}, lib);
}

std::vector<std::pair<std::string, std::string>> MtpResponder::client_env() const {
    std::string library_path = lib_.string();
    if (auto inherited = korvel_core::Environment::process().get("LD_LIBRARY_PATH")) {
        library_path += ":" + *inherited;
    }
    return {{"LD_LIBRARY_PATH", library_path}, {"MTP_PEER_SOCK", socket().string()}};
}

}  // namespace korvel_testing
