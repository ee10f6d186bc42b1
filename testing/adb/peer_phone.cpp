/*
 * Starts, inspects and tears down an emulated adb phone for tests by running the scripts in the
 * peer folder through an EnvRunner whose environment points adb at this object's own server port,
 * home and temporary folder. The constructor makes the folders and sets the environment. `start`
 * takes two free loopback ports, runs run.sh and reads the phone's serial and process id from its
 * `KEY=value` output. `kill` stops and kills that process, then waits until no process is left in
 * its mount namespace. `stop` runs stop.sh at most once per `start`, and the destructor calls it.
 */
#include "testing/adb/peer_phone.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace korvel_testing {

namespace fs = std::filesystem;
using korvel_core::Error;
using korvel_core::ProcessOutput;
using korvel_core::Result;
using korvel_core::Status;

namespace {

// How long a phone's commands may take to end once the phone is gone.
constexpr int kEndWaitSeconds = 60;

// A loopback port nobody listens on now. The kernel hands ports out in
// turn, so one just freed is not handed to the next test that asks.
Result<int> free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return korvel_core::errno_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    // `sin_port` is still zero from the value-initialisation, so bind lets the kernel choose a
    // port, and getsockname reads back which one it chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // errno is saved before close, which may overwrite it, so the error names the failure of bind
    // or getsockname.
    int saved = errno;
    ::close(fd);
    if (port < 0) return korvel_core::errno_error("bind a loopback port", saved);
    return port;
}

// Finds the first `key=` in the output and returns the rest of that line. For example, with output
// "SERIAL=emu\nPID=42\n" and key "PID" it returns "42". If no line feed follows, find gives npos
// and substr takes everything to the end. A missing key gives "".
std::string value_of(const std::string& output, const std::string& key) {
    size_t at = output.find(key + "=");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 1;
    return output.substr(start, output.find('\n', start) - start);
}

// The link target names the namespace, so two processes share a mount namespace exactly when these
// strings are equal. The result is "" once the process is gone or the link cannot be read.
std::string mount_namespace(pid_t pid) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec);
    return ec ? "" : target.string();
}

// Whether any process on this machine is in the mount namespace `ns`.
bool namespace_in_use(const std::string& ns) {
    DIR* proc = ::opendir("/proc");
    // If /proc cannot be opened, the namespace counts as unused, so `kill` returns at once.
    if (!proc) return false;
    bool used = false;
    while (dirent* e = ::readdir(proc)) {
        // Only entries whose names start with a digit are processes. A process that ends between
        // readdir and read_symlink sets `ec` and is skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::error_code ec;
        auto target = fs::read_symlink(std::string("/proc/") + e->d_name + "/ns/mnt", ec);
        if (!ec && target.string() == ns) {
            used = true;
            break;
        }
    }
    ::closedir(proc);
    return used;
}

}  // namespace

fs::path adb_peer_dir() {
    return fs::path(KORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "adb";
}

std::optional<std::string> adb_peer_unavailable() {
    if (!fs::exists(adb_peer_dir() / "run.sh"))
        return "no emulated adb phone at " + adb_peer_dir().string();
    if (::geteuid() != 0) return "the emulated adb phone needs root (a mount namespace)";
    return std::nullopt;
}

// The three variables point the phone's state and the adb server's home and temporary files into
// this test's own folder. Because of that, every command started through `runner_` stays apart
// from other tests.
PeerPhone::PeerPhone(Shell shell) : shell_(shell) {
    for (const char* folder : {"sdcard", "state", "home", "tmp", "local"})
        fs::create_directories(temp_ / folder);
    runner_.set("FAKE_ADBD_STATE", temp_ / "state");
    runner_.set("HOME", temp_ / "home");
    runner_.set("TMPDIR", temp_ / "tmp");
}

PeerPhone::~PeerPhone() {
    stop();
}

Result<ProcessOutput> PeerPhone::script(const std::string& name,
                                        const std::vector<std::string>& args) {
    return runner_.run((adb_peer_dir() / name).string(), args, {});
}

Status PeerPhone::start() {
    // One port goes to the adb server and the other to the phone. `started_` is set before run.sh
    // runs, so `stop` still runs stop.sh when run.sh fails part way.
    const int server = KTRY(free_port());
    port_ = KTRY(free_port());
    runner_.set("ANDROID_ADB_SERVER_PORT", std::to_string(server));
    started_ = true;
    std::vector<std::string> args = {sdcard(), std::to_string(port_)};
    if (shell_ == Shell::Legacy) args.insert(args.end(), {"--features", kLegacyFeatures});
    ProcessOutput out = KTRY(script("run.sh", args));
    if (!out.success()) return Error("run.sh failed: " + out.out + out.err);
    serial_ = value_of(out.out, "SERIAL");
    // atoi gives 0 for a missing or non-numeric value, and the check below rejects that, as it
    // rejects an empty serial.
    pid_ = static_cast<pid_t>(std::atoi(value_of(out.out, "PID").c_str()));
    if (serial_.empty() || pid_ <= 0)
        return Error("run.sh said neither serial nor pid: " + out.out);
    return {};
}

// Maps, for example, "/sdcard/DCIM/a.jpg" to sdcard() + "/DCIM/a.jpg". A path not starting with
// "/sdcard" throws std::logic_error instead of returning.
std::string PeerPhone::host(const std::string& phone_path) const {
    const std::string prefix = "/sdcard";
    if (!phone_path.starts_with(prefix)) throw std::logic_error("not below /sdcard: " + phone_path);
    return sdcard() + phone_path.substr(prefix.size());
}

std::string PeerPhone::local(const std::string& rel) const {
    return temp_ / ("local/" + rel);
}

Status PeerPhone::kill() {
    if (pid_ <= 0) return Error("no phone to kill");
    // The namespace is read before any signal is sent, because the link cannot be read once the
    // process is gone.
    const std::string ns = mount_namespace(pid_);
    if (ns.empty()) return Error("the phone " + std::to_string(pid_) + " is not running");
    // Stopped first: what the phone already took still reaches its
    // commands, and nothing more goes either way.
    if (::kill(pid_, SIGSTOP) != 0) return korvel_core::errno_error("SIGSTOP the phone");
    if (::kill(pid_, SIGKILL) != 0) return korvel_core::errno_error("SIGKILL the phone");
    // Clearing the id makes a second `kill` fail with "no phone to kill" instead of signalling a
    // pid the system may have reused.
    pid_ = -1;
    // Polls every 10 ms, so 60 × 100 = 6000 polls make up the 60 s limit.
    for (int i = 0; i < kEndWaitSeconds * 100; ++i) {
        if (!namespace_in_use(ns)) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error("the phone's commands still run " + std::to_string(kEndWaitSeconds) +
                 " s after it was killed");
}

void PeerPhone::stop() {
    // `started_` is cleared first, so the destructor does nothing after an explicit `stop`. The
    // outcome of stop.sh is ignored.
    if (!started_) return;
    started_ = false;
    (void)script("stop.sh", {std::to_string(port_), "--kill-server"});
}

}  // namespace korvel_testing
