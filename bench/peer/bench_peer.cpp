// Korvel's MTP backend side by side with libmtp's command-line tools, on the
// same responder (Debian's umtprd through ../shared/peers/mtp) and the same
// files: a 200 MB download, a 200 MB upload and the cold listing of a folder
// of 3,000 files, each also as a bare session opening so that the opening
// can be taken out. Runs alternate, ours then libmtp's, five of each.
//
// Then the cost of one file, beside a program on libmtp's API
// (libmtp_per_file.c), one session per run on each side: 300 files of
// 100 KB uploaded into a new folder, replaced, downloaded and deleted, and
// 30 uploads into the folder of 3,000; each folder listed before its phase.
// Each side times its phases itself and reads the commands counted so far
// between them. `bench_peer --per-file` runs these phases alone.
//
// Every run is a process of its own, so both sides are measured alike: wall
// time, CPU time and context switches of the process (wait4), the responder's
// CPU time meanwhile (/proc), and the MTP commands the process sent (counted
// by count_commands.c in front of libusb). Our side is this executable again,
// in client mode, with the harness's libusb on its library path.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/fd_io.hpp"
#include "mtp/backend.hpp"
#include "mtp/platform.hpp"
#include "platform/libusb/libusb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvel_core;

constexpr int kRuns = 5;
constexpr uint64_t kBigBytes = 200'000'000;
constexpr int kManyFiles = 3000;
constexpr const char* kCommandsVar = "KORVEL_BENCH_COMMANDS";
constexpr int kPerFileRuns = 5;
constexpr int kFiles = 300;
constexpr uint64_t kFileBytes = 100'000;
constexpr int kManyUploads = 30;
// How much of the responder's log a failed run shows.
constexpr size_t kResponderTail = 2000;

fs::path peer_dir() {
    return fs::path(KORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "mtp";
}

// ---------------------------------------------------------------------------
// Client mode: one operation through MtpBackend, in a process of its own.

// The commands this process sent so far, from count_commands.c when it is
// preloaded; 0 without it.
unsigned long commands_so_far() {
    using Count = unsigned long (*)();
    static const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "korvel_bench_commands"));
    return count ? count() : 0;
}

// The CPU time of this whole process (every thread) so far.
double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string file_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "file_%03d.bin", i);
    return name;
}

std::string many_name(const std::string& tag, int i) {
    char name[64];
    std::snprintf(name, sizeof name, "new-%s-%02d.jpg", tag.c_str(), i);
    return name;
}

// The per-file phases (as libmtp_per_file.c has them, with the same
// arguments and lines), in the backend's one session.
Status per_file(mtp::MtpBackend& backend, const std::string& serial,
                const std::vector<std::string>& args) {
    const std::string first = args.at(1), second = args.at(2), down = args.at(3), tag = args.at(4);
    const int files = std::stoi(args.at(5)), many = std::stoi(args.at(6));
    const std::string folder = "/per-file/new-" + tag;
    KTRY(backend.mkdir(serial, folder));
    KTRY(backend.list_dir(serial, folder));
    auto phase = [&](const char* name, int count, const std::function<Status(int)>& one) -> Status {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_ms();
        const unsigned long before = commands_so_far();
        for (int i = 0; i < count; ++i) KTRY(one(i));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("phase %s %d %.3f %lu %.3f\n", name, count, ms, commands_so_far() - before,
                    process_cpu_ms() - cpu_start);
        return Status();
    };
    KTRY(phase("upload", files, [&](int i) {
        return backend.push(serial, first + "/" + file_name(i), folder + "/" + file_name(i));
    }));
    KTRY(phase("replace", files, [&](int i) {
        return backend.push(serial, second + "/" + file_name(i), folder + "/" + file_name(i));
    }));
    KTRY(phase("download", files, [&](int i) {
        return backend.pull(serial, folder + "/" + file_name(i), down + "/" + file_name(i));
    }));
    KTRY(phase("delete", files, [&](int i) {
        return backend.delete_entry(serial, folder + "/" + file_name(i), false);
    }));
    KTRY(backend.list_dir(serial, "/many"));
    return phase("many", many, [&](int i) {
        return backend.push(serial, first + "/" + file_name(i), "/many/" + many_name(tag, i));
    });
}

int client(const std::vector<std::string>& args) {
    mtp::MtpBackend backend(mtp::Platform::local(korvel_core::usb::libusb_host()));
    auto devices = backend.list_devices();
    if (!devices.ok() || devices->empty()) {
        std::fprintf(stderr, "no MTP device\n");
        return 1;
    }
    const std::string serial = devices->front().serial;
    const std::string& mode = args.at(0);
    Status done;
    if (mode == "open") {
        done = backend.with_device(serial, [](mtp::MtpDevice&) { return Status(); });
    } else if (mode == "pull") {
        done = backend.pull(serial, args.at(1), args.at(2));
    } else if (mode == "push") {
        done = backend.push(serial, args.at(1), args.at(2));
    } else if (mode == "per-file") {
        done = per_file(backend, serial, args);
    } else if (mode == "list") {
        auto entries = backend.list_dir(serial, args.at(1));
        if (entries.ok()) std::printf("%zu entries\n", entries->size());
        done = entries.ok() ? Status() : Status(std::move(entries).error());
    } else {
        std::fprintf(stderr, "unknown client mode %s\n", mode.c_str());
        return 2;
    }
    if (!done.ok()) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), done.error().alt().c_str());
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Processes and their costs.

struct Cost {
    double wall_ms = 0;
    double cpu_ms = 0;
    double switches = 0;
    double commands = 0;
    double responder_cpu_ms = 0;
};

double responder_cpu_ms(pid_t pid) {
    std::string stat =
        korvel_core::read_whole_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // Fields 3 to 13, then utime and stime (14 and 15).
    for (int i = 3; i <= 13; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Spawned {
    bool ok = false;
    int status = -1;
    Cost cost;
};

// Runs `argv` with `env` added to ours, its output into `log`.
Spawned run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log, pid_t responder, const fs::path& count_file) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name)) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    fs::remove(count_file);
    Spawned out;
    double responder_before = responder_cpu_ms(responder);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return out;
    if (pid == 0) {
        // Standard input stays ours: nothing reads it.
        int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log_fd < 0) ::_exit(126);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::printf("bench_peer: lost %s\n", korvel_core::errno_error(args[0]).message().c_str());
        return out;
    }
    auto end = std::chrono::steady_clock::now();
    out.cost.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    out.cost.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
    out.cost.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    out.cost.responder_cpu_ms = responder_cpu_ms(responder) - responder_before;
    std::ifstream count(count_file);
    count >> out.cost.commands;
    out.status = status;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

Cost median_cost(const std::vector<Cost>& runs) {
    auto field = [&](double Cost::*f) {
        std::vector<double> v;
        for (const Cost& c : runs) v.push_back(c.*f);
        return median(v);
    };
    return Cost{field(&Cost::wall_ms), field(&Cost::cpu_ms), field(&Cost::switches),
                field(&Cost::commands), field(&Cost::responder_cpu_ms)};
}

Cost minus(const Cost& a, const Cost& b) {
    return Cost{a.wall_ms - b.wall_ms, a.cpu_ms - b.cpu_ms, a.switches - b.switches,
                a.commands - b.commands, a.responder_cpu_ms - b.responder_cpu_ms};
}

// ---------------------------------------------------------------------------
// The rig: files, the responder, and one run of each side.

void write_pattern(const fs::path& path, uint64_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = seed | 1;
    for (uint64_t written = 0; written < size;) {
        for (uint64_t& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        uint64_t n = std::min<uint64_t>(size - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

std::string read_text(const fs::path& path) {
    return korvel_core::read_whole_file(path).value_or("");
}

// What a pair of runs must do: each side's command line, and the check
// (and clean-up) after each run.
struct Scenario {
    std::string name;
    std::vector<std::string> ours, theirs;
    std::function<bool()> after_ours, after_theirs;
};

struct Side {
    std::vector<Cost> runs;
    bool failed = false;
};

class Rig {
  public:
    Rig(fs::path root, fs::path lib, fs::path self) : root_(root), lib_(lib), self_(self) {}

    // The served folder and the local files; the 200 MB files only for the
    // whole-file scenarios (`big`).
    bool start(bool big) {
        fs::create_directories(served() / "many");
        fs::create_directories(served() / "uploads");
        fs::create_directories(served() / "per-file");
        fs::create_directories(local() / "first");
        fs::create_directories(local() / "second");
        if (big) {
            write_pattern(served() / "big.bin", kBigBytes, 0x6b6f7276656c);
            write_pattern(local() / "up.bin", kBigBytes, 0x75706c6f6164);
        }
        for (int i = 0; i < kFiles; ++i) {
            write_pattern(local() / "first" / file_name(i), kFileBytes, 0x6669727374 + i);
            write_pattern(local() / "second" / file_name(i), kFileBytes, 0x7365636f6e64 + i);
        }
        for (int i = 0; i < kManyFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
            std::ofstream(served() / "many" / name) << "photo " << i << "\n";
        }
        std::map<std::string, std::string> env{{"MTP_PEER_LIB", lib_.string()}};
        Spawned started =
            run({(peer_dir() / "run.sh").string(), served().string(), state().string()}, env,
                root_ / "run.log", 0, root_ / "none");
        started_ = true;
        if (!started.ok) {
            std::printf("bench_peer: the responder did not start:\n%s",
                        read_text(root_ / "run.log").c_str());
            return false;
        }
        responder_ = std::stoi(read_text(state() / "umtprd.pid"));
        return true;
    }

    ~Rig() {
        if (!started_) return;
        std::map<std::string, std::string> env{{"MTP_PEER_LIB", lib_.string()}};
        run({(peer_dir() / "run.sh").string(), "stop", state().string()}, env, root_ / "stop.log",
            0, root_ / "none");
    }

    fs::path root() const { return root_; }
    fs::path served() const { return root_ / "served"; }
    fs::path local() const { return root_ / "local"; }
    fs::path state() const { return root_ / "state"; }
    std::vector<std::string> ours(std::vector<std::string> args) const {
        args.insert(args.begin(), {self_.string(), "--client"});
        return args;
    }

    Spawned once(const std::vector<std::string>& argv, const std::string& log_name) {
        std::string library_path = lib_.string();
        if (const char* inherited = std::getenv("LD_LIBRARY_PATH"))
            library_path += std::string(":") + inherited;
        std::map<std::string, std::string> env{
            {"LD_LIBRARY_PATH", library_path},
            {"LD_PRELOAD", KORVEL_COUNT_COMMANDS},
            {"MTP_PEER_SOCK", (state() / "mtp.sock").string()},
            {kCommandsVar, (root_ / "commands").string()},
        };
        return run(argv, env, root_ / log_name, responder_, root_ / "commands");
    }

    // libmtp's object id of a file at the top level, from mtp-files.
    std::optional<std::string> libmtp_id(const std::string& name) {
        if (!once({"mtp-files"}, "ids.log").ok) return std::nullopt;
        std::istringstream lines(read_text(root_ / "ids.log"));
        std::string line, id;
        while (std::getline(lines, line)) {
            if (line.rfind("File ID: ", 0) == 0) id = line.substr(9);
            if (line.find("Filename: " + name) != std::string::npos) return id;
        }
        return std::nullopt;
    }

    void measure(const Scenario& s, Side& ours, Side& theirs) {
        for (int i = 0; i < kRuns; ++i) {
            measure_one(s.ours, s.after_ours, "ours.log", ours);
            measure_one(s.theirs, s.after_theirs, "libmtp.log", theirs);
        }
    }

  private:
    void measure_one(const std::vector<std::string>& argv, const std::function<bool()>& after,
                     const std::string& log, Side& side) {
        Spawned r = once(argv, log);
        bool good = after ? after() : r.ok;
        if (!good && !side.failed) {
            side.failed = true;
            std::printf("bench_peer: %s failed (wait status %d):\n%s\n", argv.front().c_str(),
                        r.status, read_text(root_ / log).c_str());
        }
        side.runs.push_back(r.cost);
    }

    fs::path root_, lib_, self_;
    pid_t responder_ = 0;
    bool started_ = false;
};

// ---------------------------------------------------------------------------
// The report.

struct Row {
    std::string what;
    Cost ours, theirs;
    std::optional<double> target;  // the highest ratio of wall times allowed
};

void print_rows(const std::vector<Row>& rows) {
    std::printf("%-34s %9s %9s %6s %7s | %8s %8s | %7s %7s | %6s %6s | %9s %9s\n", "what",
                "ours ms", "libmtp ms", "ratio", "target", "CPU ms", "libmtp", "ctx sw", "libmtp",
                "cmds", "libmtp", "resp. CPU", "libmtp");
    for (const Row& r : rows) {
        double ratio = r.theirs.wall_ms > 0 ? r.ours.wall_ms / r.theirs.wall_ms : 0;
        std::string target = "";
        if (r.target) {
            char t[32];
            std::snprintf(t, sizeof t, "<=%.1f %s", *r.target, ratio <= *r.target ? "ok" : "NO");
            target = t;
        }
        std::printf(
            "%-34s %9.1f %9.1f %6.2f %7s | %8.1f %8.1f | %7.0f %7.0f | %6.0f %6.0f | %9.1f %9.1f\n",
            r.what.c_str(), r.ours.wall_ms, r.theirs.wall_ms, ratio, target.c_str(), r.ours.cpu_ms,
            r.theirs.cpu_ms, r.ours.switches, r.theirs.switches, r.ours.commands, r.theirs.commands,
            r.ours.responder_cpu_ms, r.theirs.responder_cpu_ms);
    }
}

// ---------------------------------------------------------------------------
// The per-file phases.

struct Phase {
    const char* name;                     // as the sides print it
    const char* what;                     // as the report says it
    std::optional<double> most_commands;  // our target, commands per file
};
const Phase kPhases[] = {
    {"upload", "upload into a new folder", 5},
    {"replace", "replacement", 9},
    {"download", "download", 3},
    {"delete", "delete", 2},
    {"many", "upload into a folder of 3000", 5},
};

// Per phase: ms, commands and (our side's) CPU ms per file, one entry a run.
struct PerFileSide {
    std::map<std::string, std::vector<double>> ms, commands, cpu_ms;
    bool failed = false;
};

// Reads the "phase NAME FILES MS COMMANDS [CPU_MS]" lines of a run's log;
// false when a phase is missing.
bool read_phases(const std::string& log, PerFileSide& side) {
    std::istringstream lines(log);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word, name;
        double files = 0, ms = 0, commands = 0;
        if (!(fields >> word >> name >> files >> ms >> commands) || word != "phase" || files <= 0)
            continue;
        side.ms[name].push_back(ms / files);
        side.commands[name].push_back(commands / files);
        double cpu_ms = 0;
        if (fields >> cpu_ms) side.cpu_ms[name].push_back(cpu_ms / files);
        ++seen;
    }
    return seen == static_cast<int>(std::size(kPhases));
}

// What a run must have left: the downloads equal to the replacements, the
// new folder empty, the uploads into the folder of 3,000 whole. Then takes
// it all away for the next run.
bool check_and_clear(Rig& rig, const std::string& tag, const fs::path& down) {
    std::error_code ec;
    bool good = true;
    for (int i = 0; i < kFiles; ++i) {
        good = good &&
               read_text(down / file_name(i)) == read_text(rig.local() / "second" / file_name(i));
    }
    const fs::path folder = rig.served() / "per-file" / ("new-" + tag);
    good = good && fs::is_directory(folder, ec) && fs::is_empty(folder, ec);
    for (int i = 0; i < kManyUploads; ++i) {
        const fs::path uploaded = rig.served() / "many" / many_name(tag, i);
        good = good && fs::file_size(uploaded, ec) == kFileBytes;
        fs::remove(uploaded, ec);
    }
    fs::remove_all(folder, ec);
    fs::remove_all(down, ec);
    return good;
}

void measure_per_file(Rig& rig, PerFileSide& ours, PerFileSide& theirs) {
    for (int run = 0; run < kPerFileRuns; ++run) {
        for (PerFileSide* side : {&ours, &theirs}) {
            const bool is_ours = side == &ours;
            const std::string tag = (is_ours ? "k" : "l") + std::to_string(run);
            const fs::path down = rig.local() / ("down-" + tag);
            fs::create_directories(down);
            std::vector<std::string> args = {(rig.local() / "first").string(),
                                             (rig.local() / "second").string(),
                                             down.string(),
                                             tag,
                                             std::to_string(kFiles),
                                             std::to_string(kManyUploads)};
            std::vector<std::string> argv;
            if (is_ours) {
                args.insert(args.begin(), "per-file");
                argv = rig.ours(args);
            } else {
                argv = args;
                argv.insert(argv.begin(), KORVEL_LIBMTP_PER_FILE);
            }
            const std::string log_name = is_ours ? "per-file-ours.log" : "per-file-libmtp.log";
            Spawned r = rig.once(argv, log_name);
            const std::string log = read_text(rig.root() / log_name);
            const bool phases = read_phases(log, *side);
            const bool left_right = check_and_clear(rig, tag, down);
            if ((!r.ok || !phases || !left_right) && !side->failed) {
                side->failed = true;
                const std::string responder = read_text(rig.state() / "umtprd.log");
                const size_t tail = responder.size() > kResponderTail
                                        ? responder.find('\n', responder.size() - kResponderTail)
                                        : 0;
                std::printf(
                    "bench_peer: %s per-file run %d failed (wait status %d%s):\n%s\nthe "
                    "responder's log ends:\n%s\n",
                    is_ours ? "our" : "libmtp's", run, r.status,
                    left_right ? "" : ", the files are not as they should be", log.c_str(),
                    responder.substr(tail == std::string::npos ? 0 : tail).c_str());
            }
        }
    }
}

void print_per_file(const PerFileSide& ours, const PerFileSide& theirs) {
    std::printf(
        "bench_peer: per file, %d files of %d KB (%d uploads into the folder of %d), one session "
        "a run; medians of %d alternating runs\n",
        kFiles, static_cast<int>(kFileBytes / 1000), kManyUploads, kManyFiles, kPerFileRuns);
    std::printf("%-30s %11s %11s %11s | %10s %10s | %s\n", "phase", "ours ms", "ours CPU ms",
                "libmtp ms", "ours cmds", "libmtp", "target (our commands a file)");
    auto at = [](const std::map<std::string, std::vector<double>>& m, const std::string& name) {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : median(it->second);
    };
    for (const Phase& p : kPhases) {
        const double commands = at(ours.commands, p.name);
        std::string target;
        if (p.most_commands) {
            char t[32];
            std::snprintf(t, sizeof t, "<=%.0f %s", *p.most_commands,
                          commands <= *p.most_commands ? "ok" : "NO");
            target = t;
        }
        std::printf("%-30s %11.3f %11.3f %11.3f | %10.2f %10.2f | %s\n", p.what,
                    at(ours.ms, p.name), at(ours.cpu_ms, p.name), at(theirs.ms, p.name), commands,
                    at(theirs.commands, p.name), target.c_str());
    }
    // The kept listing is read in place: a folder of thousands costs an
    // upload's CPU no more than half again an empty folder's.
    const double fresh = at(ours.cpu_ms, "upload"), many = at(ours.cpu_ms, "many");
    std::printf(
        "CPU per upload into the folder of %d against one into a new folder: %.2f "
        "(target <=1.5 %s)\n",
        kManyFiles, fresh > 0 ? many / fresh : 0, fresh > 0 && many <= 1.5 * fresh ? "ok" : "NO");
}

// Where the served and local files live. In memory when there is room: each
// run writes 200 MB that the next run would otherwise find still going to
// the disk (writeback, and the trim of the last run's deleted file on a disk
// mounted with discard), which is noise of the disk, not of either driver.
// Else in the build tree: a shared temporary folder is swept by others'
// clean-ups.
std::string bench_folder_pattern() {
    constexpr uint64_t kRoomNeeded = 2'000'000'000;  // four 200 MB files, with margin
    std::error_code ec;
    fs::space_info shm = fs::space("/dev/shm", ec);
    if (!ec && shm.available >= kRoomNeeded && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm/korvel-bench-peer-XXXXXX";
    return std::string(KORVEL_BINARY_DIR) + "/bench-peer-XXXXXX";
}

// The whole-file scenarios: a 200 MB download and upload, a cold listing, a
// bare opening, each side a process a run. 0, or 1 when a run failed.
int whole_files(Rig& rig, const fs::path& root) {
    int status = 0;
    std::optional<std::string> big_id = rig.libmtp_id("big.bin");
    if (!big_id) {
        std::printf("bench_peer: libmtp does not see big.bin\n");
        return 1;
    }
    const fs::path down = rig.local() / "down.bin";
    const fs::path uploaded = rig.served() / "uploads" / "up.bin";
    auto got_big = [&] {
        std::error_code ec;
        bool good = fs::file_size(down, ec) == kBigBytes;
        fs::remove(down, ec);
        return good;
    };
    auto sent_big = [&] {
        std::error_code ec;
        bool good = fs::file_size(uploaded, ec) == kBigBytes;
        fs::remove(uploaded, ec);
        return good;
    };
    const std::vector<Scenario> scenarios = {
        {"open",
         rig.ours({"open"}),
         {"mtp-getfile", "2147483000", down.string()},
         {},
         [] {
             return true;  // a missing object: libmtp opens, then fails
         }},
        {"download",
         rig.ours({"pull", "/big.bin", down.string()}),
         {"mtp-getfile", *big_id, down.string()},
         got_big,
         got_big},
        {"upload",
         rig.ours({"push", (rig.local() / "up.bin").string(), "/uploads/up.bin"}),
         {"mtp-sendfile", (rig.local() / "up.bin").string(), "/uploads"},
         sent_big,
         sent_big},
        {"list", rig.ours({"list", "/many"}), {"mtp-files"}, {}, {}},
    };
    std::map<std::string, Cost> ours, theirs;
    for (const Scenario& s : scenarios) {
        Side o, t;
        rig.measure(s, o, t);
        if (o.failed || t.failed) status = 1;
        ours[s.name] = median_cost(o.runs);
        theirs[s.name] = median_cost(t.runs);
    }

    auto row = [&](const std::string& what, const std::string& name, bool without_opening,
                   std::optional<double> target) {
        Cost o = ours[name], t = theirs[name];
        if (without_opening) {
            o = minus(o, ours["open"]);
            t = minus(t, theirs["open"]);
        }
        return Row{what, o, t, target};
    };
    std::printf(
        "bench_peer: Korvel's MtpBackend and libmtp's tools (mtp-getfile, mtp-sendfile, "
        "mtp-files) against umtprd through %s; medians of %d alternating runs, each a "
        "process of its own; files in %s\n",
        peer_dir().c_str(), kRuns, root.parent_path().c_str());
    std::vector<Row> rows = {
        row("session opening", "open", false, std::nullopt),
        row("download 200 MB", "download", false, std::nullopt),
        row("download 200 MB, without opening", "download", true, 0.4),
        row("upload 200 MB", "upload", false, std::nullopt),
        row("upload 200 MB, without opening", "upload", true, 0.8),
        row("list 3000 files, cold", "list", false, 0.7),
    };
    print_rows(rows);
    const Cost& o = ours["list"];
    const Cost& t = theirs["list"];
    double ours_per = o.commands > 0 ? o.cpu_ms * 1000 / o.commands : 0;
    double theirs_per = t.commands > 0 ? t.cpu_ms * 1000 / t.commands : 0;
    std::printf(
        "CPU per command (listing runs, whole process): ours %.1f us, libmtp %.1f us, "
        "ratio %.2f (target <=1 %s); context switches per command: ours %.2f, libmtp %.2f\n",
        ours_per, theirs_per, theirs_per > 0 ? ours_per / theirs_per : 0,
        ours_per <= theirs_per ? "ok" : "NO", o.commands > 0 ? o.switches / o.commands : 0,
        t.commands > 0 ? t.switches / t.commands : 0);
    return status;
}

// The per-file phases beside libmtp_per_file. 0, or 1 when a run failed.
int per_file_phases(Rig& rig) {
#ifdef KORVEL_LIBMTP_PER_FILE
    PerFileSide ours, theirs;
    measure_per_file(rig, ours, theirs);
    print_per_file(ours, theirs);
    return ours.failed || theirs.failed ? 1 : 0;
#else
    (void)rig;
    std::printf("bench_peer: per-file phases skipped: built without libmtp-dev\n");
    return 0;
#endif
}

int bench(bool whole) {
    if (!fs::exists(peer_dir() / "run.sh")) {
        std::printf("bench_peer: skipped: no MTP peer at %s\n", peer_dir().c_str());
        return 0;
    }
    if (whole && std::system("command -v mtp-getfile mtp-sendfile mtp-files >/dev/null") != 0) {
        std::printf("bench_peer: skipped: libmtp's tools (mtp-tools) are not installed\n");
        return 0;
    }
    fs::path lib = fs::path(KORVEL_BINARY_DIR) / "mtp-peer";
    if (!fs::exists(lib / "libusb-1.0.so.0") || !fs::exists(lib / "ffs_preload.so")) {
        std::string build = "MTP_PEER_LIB='" + lib.string() + "' '" +
                            (peer_dir() / "build.sh").string() + "' >/dev/null";
        if (std::system(build.c_str()) != 0) {
            std::printf("bench_peer: the peer harness did not build\n");
            return 1;
        }
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    std::string pattern = bench_folder_pattern();
    if (!::mkdtemp(pattern.data())) return 1;
    fs::path root = pattern;

    int status = 0;
    {
        Rig rig(root, lib, self);
        if (!rig.start(whole)) {
            status = 1;
        } else {
            if (whole) status |= whole_files(rig, root);
            status |= per_file_phases(rig);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--client")
        return client(std::vector<std::string>(argv + 2, argv + argc));
    const bool per_file_only = argc >= 2 && std::string(argv[1]) == "--per-file";
    return bench(!per_file_only);
}
