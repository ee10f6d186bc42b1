/*
 * Tests ProcHolderProbe, which names the processes holding a USB device open, given its serial.
 * The probe reads serial, busnum and devnum under a sys root to get device node numbers. It then
 * follows the fd links of each process under a proc root and asks a matcher whether the opened
 * file is one of those nodes. FakeSystem builds both trees in a temporary folder, with empty files
 * standing for device nodes, and a matcher that compares the inodes recorded when those files were
 * made. The last test runs against the real /proc with a forked child.
 */
#include "platform/system/holders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testing/lib/temp_folder.hpp"

namespace fs = std::filesystem;
using korvel_core::sys::ProcHolderProbe;

namespace {

// Parents are created first because the ofstream will not make them. An existing file is
// overwritten.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A fake /sys and /proc. Device nodes are regular files standing in for the
// character devices; the probe's node match compares inodes with them.
class FakeSystem {
  public:
    // dir_ is declared before root_, so the folder exists before its path is copied into root_.
    FakeSystem() : root_(dir_.path()) {}

    void usb_device(const std::string& entry, const std::string& serial, unsigned bus,
                    unsigned dev) {
        // Values end in a newline, as sysfs attribute files do.
        fs::path d = root_ / "sys/bus/usb/devices" / entry;
        write_file(d / "serial", serial + "\n");
        write_file(d / "busnum", std::to_string(bus) + "\n");
        write_file(d / "devnum", std::to_string(dev) + "\n");
        // The interface entry beside it has no serial.
        write_file(root_ / "sys/bus/usb/devices" / (entry + ":1.0") / "bInterfaceClass", "06\n");
    }

    // Process `pid` named `comm` holds the nodes of the given bus/dev pairs
    // (and an unrelated file).
    void process(uint32_t pid, const std::string& comm,
                 std::vector<std::pair<unsigned, unsigned>> held) {
        fs::path p = root_ / "proc" / std::to_string(pid);
        write_file(p / "comm", comm + "\n");
        fs::create_directories(p / "fd");
        // Each process gets an fd 0 link to an unrelated file, so the probe has to skip
        // descriptors that match nothing. Held nodes are numbered from 3.
        write_file(root_ / "other", "x");
        fs::create_symlink(root_ / "other", p / "fd" / "0");
        int n = 3;
        for (auto [bus, dev] : held)
            fs::create_symlink(node_file(bus, dev), p / "fd" / std::to_string(n++));
    }

    ProcHolderProbe probe() {
        // The inode map is copied when the probe is made, so call probe() only after every process
        // and node has been set up. The matcher compares inode numbers only, because the fake
        // nodes all sit on one file system.
        std::map<dev_t, ino_t> inodes = inodes_;
        return ProcHolderProbe({(root_ / "proc").string(), (root_ / "sys").string()},
                               [inodes](const struct stat& st, dev_t node) {
                                   auto it = inodes.find(node);
                                   return it != inodes.end() && st.st_ino == it->second;
                               });
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path node_file(unsigned bus, unsigned dev) {
        fs::path f = root_ / "dev" / (std::to_string(bus) + "-" + std::to_string(dev));
        // A node file is created once per bus and device pair, so every process holding it links
        // to the same inode.
        if (!fs::exists(f)) write_file(f, "");
        struct stat st {};
        ::stat(f.c_str(), &st);
        // The minor is (bus−1)×128 + (dev−1). Bus 1 device 5 gives 4, bus 2 device 3 gives 130,
        // and bus 3 device 130 gives 385.
        inodes_[makedev(189, (bus - 1) * 128 + (dev - 1))] = st.st_ino;
        return f;
    }

    korvel_testing::TempFolder dir_;
    fs::path root_;
    std::map<dev_t, ino_t> inodes_;
};

}  // namespace

TEST(HolderProbe, DeviceNodeComesFromBusAndDeviceNumbers) {
    FakeSystem sys;
    sys.usb_device("1-4", "PHONE", 1, 5);
    sys.usb_device("2-1.3", "TWIN", 2, 3);
    sys.usb_device("3-1", "TWIN", 3, 130);
    ProcHolderProbe probe = sys.probe();

    struct Case {
        const char* behaviour;
        std::string serial;
        std::vector<dev_t> nodes;
    } cases[] = {
        {"bus 1 device 5 is minor 4", "PHONE", {makedev(189, 4)}},
        {"every device with the serial counts",
         "TWIN",
         {makedev(189, 130), makedev(189, 2 * 128 + 129)}},
        {"a serial is matched whole, not as a prefix", "PHON", {}},
        {"an interface entry has no serial", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(probe.device_nodes(c.serial), c.nodes) << c.behaviour;
}

// Pids are ordered numerically, so 9 comes before 10 and 200 even though "9" would sort last as
// text. The second gvfsd-mtp is dropped as a repeat. Pid 400 is passed as our own pid and is left
// out, and the process with an empty name is not listed. The process without an fd folder is
// skipped, and neither pid 400 nor the proc/self entry, both named self, shows up.
TEST(HolderProbe, NamesHoldersInPidOrderWithoutRepeatsOrSelf) {
    FakeSystem sys;
    sys.usb_device("1-4", "PHONE", 1, 5);
    sys.usb_device("1-6", "OTHER", 1, 7);
    sys.process(10, "gvfsd-mtp", {{1, 5}});
    sys.process(9, "korvel", {{1, 5}});
    sys.process(200, "gvfsd-mtp", {{1, 5}});
    sys.process(300, "shotwell", {{1, 7}});
    sys.process(400, "self", {{1, 5}});
    sys.process(500, "", {{1, 5}});
    fs::create_directories(sys.root() / "proc/600");  // a process with no fd folder
    write_file(sys.root() / "proc/self/comm", "self\n");
    ProcHolderProbe probe = sys.probe();

    struct Case {
        const char* behaviour;
        std::string serial;
        std::vector<std::string> holders;
    } cases[] = {
        {"numeric pid order, repeats and own pid left out", "PHONE", {"korvel", "gvfsd-mtp"}},
        {"only holders of that phone", "OTHER", {"shotwell"}},
        {"unknown phone has no holders", "NOPE", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(probe.holders(c.serial, 400), c.holders) << c.behaviour;
}

TEST(HolderProbe, FindsARealProcessHoldingTheNode) {
    FakeSystem sys;
    sys.usb_device("1-4", "PHONE", 1, 5);
    fs::path node = sys.root() / "node";
    write_file(node, "");
    struct stat node_st {};
    ASSERT_EQ(::stat(node.c_str(), &node_st), 0);

    // This process holds the node too, but its own pid is passed to holders below, so only the
    // child should be reported.
    int own_fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_fd, 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    // The child renames itself, opens the node and reports whether that worked. It then blocks on
    // the second pipe, so its descriptor stays open until the probe has run.
    if (child == 0) {
        ::prctl(PR_SET_NAME, "korvel-holder");
        int fd = ::open(node.c_str(), O_RDONLY);
        char c = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    ProcHolderProbe probe({"/proc", (sys.root() / "sys").string()},
                          [&](const struct stat& st, dev_t node_number) {
                              // Only minor 4 (bus 1, device 5) matches, and only a file with the
                              // node's inode and device number.
                              return node_number == makedev(189, 4) &&
                                     st.st_ino == node_st.st_ino && st.st_dev == node_st.st_dev;
                          });
    auto holders = probe.holders("PHONE", static_cast<uint32_t>(::getpid()));
    (void)!::write(done[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    ::close(own_fd);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

    EXPECT_EQ(holders, std::vector<std::string>{"korvel-holder"});
}
