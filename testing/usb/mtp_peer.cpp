/*
 * Drives the MTP peer harness through its shell scripts. It builds the harness's libraries under a
 * file lock, starts and stops umtprd with run.sh, and gives the scripts variables that point at
 * the lib folder and the umtprd wrapper. It also runs this test executable again as a child for
 * one gtest case and reads the outcome from the child's JSON report. run_mtp_peer_case chains
 * these steps: build, make folders in a temporary folder, start a responder, then run the child
 * with the client variables plus the folder, state and TMPDIR variables. The child finds those
 * folders again through in_mtp_peer_child, mtp_peer_folder and mtp_peer_state.
 */
#include "testing/usb/mtp_peer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "lib/env.hpp"
#include "lib/json.hpp"
#include "lib/process.hpp"
#include "testing/lib/local_files.hpp"
#include "testing/lib/temp_folder.hpp"

namespace korvel_testing {

namespace fs = std::filesystem;
using korvel_core::Error;
using korvel_core::Json;
using korvel_core::ProcessOptions;
using korvel_core::ProcessRunner;
using korvel_core::Result;
using korvel_core::Status;

fs::path mtp_peer_dir() {
    return fs::path(KORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "mtp";
}

bool mtp_peer_present() {
    return fs::exists(mtp_peer_dir() / "run.sh");
}

namespace {

// Both libraries must exist and be no older than every entry of the harness's src folder. With the
// error_code overloads, a src folder that cannot be listed yields no entries and counts as
// current.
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

// Fails when the script cannot be started, or when it exits unsuccessfully; the error then carries
// both its output streams.
Status run_script(const char* script, const std::vector<std::string>& args, const fs::path& lib) {
    ProcessOptions o;
    // The responder starts with the mends of testing/umtprd_fixes.
    o.env = {
        {"MTP_PEER_LIB", lib.string()},
        {"UMTPRD", (fs::path(KORVEL_SOURCE_DIR) / "testing" / "umtprd_fixes" / "umtprd").string()},
        {"KORVEL_UMTPRD_FIXES", KORVEL_UMTPRD_FIXES}};
    auto run = ProcessRunner::system().run((mtp_peer_dir() / script).string(), args, o);
    if (!run.ok()) return std::move(run).error();
    if (!run->success()) return Error(std::string(script) + " failed: " + run->out + run->err);
    return {};
}

}  // namespace

Status build_mtp_peer(const fs::path& lib) {
    std::error_code ec;
    fs::create_directories(lib, ec);
    // The lock file sits in `lib`, shared by test processes running side by side. A process that
    // waited here finds the libraries current once the holder has built them, so it skips the
    // build.
    int lock = ::open((lib / ".build-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return Error("cannot open the harness's build lock: " + std::string(strerror(errno)));
    int locked;
    do {
        // Retried when a signal interrupts the wait.
        locked = ::flock(lock, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    Status built = harness_is_current(lib) ? Status{} : run_script("build.sh", {}, lib);
    ::close(lock);  // and with it the lock
    return built;
}

MtpResponder::~MtpResponder() {
    // The stop's status is dropped, since a destructor cannot report it.
    if (started_) (void)stop();
}

Status MtpResponder::start(const fs::path& folder) {
    // Set before the script runs, so a start that fails part-way is still stopped when the object
    // goes.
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
    // Takes the value after `product`, quoted or not, up to a quote or '#', and drops trailing
    // space: both `product "Test Phone"` and `product Test Phone  # c` give Test Phone.
    const std::regex line(R"re(^\s*product\s+"?([^"#]*[^"#\s])"?)re");
    std::string text, name;
    std::smatch m;
    while (std::getline(conf, text)) {
        // A later match overwrites an earlier one; a missing file or no match gives an empty
        // string.
        if (std::regex_search(text, m, line)) name = m[1];
    }
    return name;
}

namespace {

// Finds `test` in a report gtest wrote with --gtest_output=json.
ChildRun outcome_in_report(const Json& report, const std::string& test) {
    // With no dot, npos + 1 wraps to 0, so suite and name are both the whole string.
    const size_t dot = test.find('.');
    const std::string suite = test.substr(0, dot), name = test.substr(dot + 1);
    ChildRun run;
    const Json* suites =
        report.is_object() && report.contains("testsuites") ? &report["testsuites"] : nullptr;
    if (!suites || !suites->is_array()) return run;
    for (const Json& s : *suites) {
        if (!s.is_object() || s.value("name", "") != suite || !s.contains("testsuite")) continue;
        for (const Json& t : s["testsuite"]) {
            if (!t.is_object() || t.value("name", "") != name) continue;
            // A listed test whose status is not RUN returns NotRun, as does a test the report does
            // not list.
            if (t.value("status", "") != "RUN") return run;
            // Any failure entry makes the test Failed, with each failure message on its own line
            // in detail.
            if (t.contains("failures") && t["failures"].is_array() && !t["failures"].empty()) {
                run.outcome = ChildRun::Outcome::Failed;
                for (const Json& f : t["failures"]) run.detail += f.value("failure", "") + "\n";
                return run;
            }
            run.outcome = t.value("result", "") == "SKIPPED" ? ChildRun::Outcome::Skipped
                                                             : ChildRun::Outcome::Passed;
            return run;
        }
    }
    return run;
}

}  // namespace

Result<ChildRun> run_self_as_client(const MtpResponder& responder, const std::string& test,
                                    std::vector<std::pair<std::string, std::string>> env,
                                    int seconds) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Error("cannot find this test executable");
    self[n] = '\0';
    TempFolder reports;
    const std::string report = reports / "report.json";
    ProcessOptions child;
    child.inherit_output = true;
    child.env = responder.client_env();
    child.env.insert(child.env.end(), env.begin(), env.end());
    // Flushed because the child writes to the same output; otherwise our buffered text could
    // appear after the child's.
    std::fflush(stdout);
    // timeout signals the child after `seconds` and kills it if it still runs 10 seconds later.
    auto ran =
        ProcessRunner::system().run("timeout",
                                    {"--kill-after=10", std::to_string(seconds), self,
                                     "--gtest_filter=" + test, "--gtest_output=json:" + report},
                                    child);
    if (!ran.ok()) return std::move(ran).error();

    const std::string ended =
        korvel_core::strf("the child exited with status %d, signal %d", ran->status, ran->signal);
    std::optional<std::string> text = read_file(report);
    auto parsed = text ? korvel_core::parse_json(*text) : Result<Json>(Error("no report"));
    // A child killed before it wrote its report, or one that wrote it badly, counts as Failed and
    // is described by its exit status.
    if (!parsed.ok()) {
        return ChildRun{ChildRun::Outcome::Failed, ended + " and left no report on " + test};
    }
    ChildRun run = outcome_in_report(*parsed, test);
    // A test reported as passed, skipped or not run still counts as Failed when the child did not
    // exit successfully, for example when it was killed at its time-out.
    if (run.outcome != ChildRun::Outcome::Failed && !ran->success()) {
        run.outcome = ChildRun::Outcome::Failed;
        run.detail = ended + " after its test was done";
    }
    return run;
}

bool in_mtp_peer_child() {
    return korvel_core::Environment::process().has(kMtpPeerFolderVar);
}

fs::path mtp_peer_folder() {
    return korvel_core::Environment::process().get(kMtpPeerFolderVar).value_or("");
}

fs::path mtp_peer_state() {
    return korvel_core::Environment::process().get(kMtpPeerStateVar).value_or("");
}

Result<ChildRun> run_mtp_peer_case(const fs::path& lib, const std::string& test) {
    KTRY(build_mtp_peer(lib));
    TempFolder temp;
    const fs::path folder = fs::path(temp.path()) / "folder";
    // `state` is not created here; it is only handed to run.sh.
    const fs::path state = fs::path(temp.path()) / "state";
    // The child's temporary files go here too, so that one killed at its
    // time-out leaves nothing behind either.
    const fs::path tmp = fs::path(temp.path()) / "tmp";
    std::error_code ec;
    if (!fs::create_directories(folder, ec) || !fs::create_directories(tmp, ec))
        return Error("cannot create the case's folders in " + temp.path());
    // Declared after `temp`, so it is destroyed first: its destructor stops umtprd before the
    // temporary folder goes.
    MtpResponder responder(lib, state);
    KTRY(responder.start(folder));
    return run_self_as_client(responder, test,
                              {{kMtpPeerFolderVar, folder.string()},
                               {kMtpPeerStateVar, state.string()},
                               {"TMPDIR", tmp.string()}});
}

std::optional<pid_t> mtp_responder_pid(const fs::path& state) {
    std::ifstream in(state / "umtprd.pid");
    long pid = 0;
    // A missing or unreadable file, or a pid of zero or less, gives nullopt.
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
    // The harness's folder comes first, so its libusb replacement is found before any library on
    // the inherited path.
    if (auto inherited = korvel_core::Environment::process().get("LD_LIBRARY_PATH")) {
        library_path += ":" + *inherited;
    }
    return {{"LD_LIBRARY_PATH", library_path}, {"MTP_PEER_SOCK", socket().string()}};
}

}  // namespace korvel_testing
