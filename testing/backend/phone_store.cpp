/*
 * Implements the two BackendPhoneStore kinds and the path normalizer that every public method of
 * both runs on its path arguments before anything else, so ".." is refused and doubled slashes
 * never reach the map or the disk. MemoryStore keeps every entry in one ordered map keyed by
 * normalized phone path, with "/" always present as a folder. It finds a folder's children by
 * scanning for keys whose parent is that folder, and it removes or moves a folder by touching
 * every key below it. FolderStore maps each phone path onto a real folder by prefixing its root
 * and uses POSIX calls, so most of its errors come from errno.
 */
#include "testing/backend/phone_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/fd_io.hpp"

namespace korvel_testing {

using korvel_core::Entry;
using korvel_core::EntryKind;
using korvel_core::errno_error;
using korvel_core::Error;
using korvel_core::errorf;
using korvel_core::parent_path;
using korvel_core::Result;
using korvel_core::Status;

namespace {

// The text after the last slash, e.g. "/sdcard/a.jpg" gives "a.jpg"; with no slash, rfind gives
// npos, npos + 1 wraps to 0, and the whole string comes back.
std::string name_of(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// True only when `path` lies strictly inside `folder`; checking for '/' right after the prefix
// keeps "/a/bc" from counting as below "/a/b". Every path but "/" is below the root.
bool is_below(const std::string& path, const std::string& folder) {
    if (folder == "/") return path != "/";
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

Error no_such(const std::string& path) {
    return errorf("no such file or folder: %s", path.c_str());
}

// Each write, make_dir and move checks that the parent exists as a folder, and remove also erases
// descendants, so every key's parent is always a folder key. Children of one folder share the
// prefix "folder/", so the map's key order is also their name order.
class MemoryStore final : public BackendPhoneStore {
  public:
    // The root exists from the start and is never removed or moved, so a parent check always ends
    // at a folder.
    MemoryStore() { nodes_["/"] = Node{EntryKind::Dir, {}, {}}; }

    Result<Entry> stat(const std::string& path) const override {
        std::string p = KTRY(normal_phone_path(path));
        auto it = nodes_.find(p);
        if (it == nodes_.end()) return no_such(p);
        return entry(it->first, it->second);
    }

    // Scans every node on each listing. The root key is skipped so it never shows up among the
    // children.
    Result<std::vector<Entry>> list(const std::string& path) const override {
        std::string p = KTRY(folder(path));
        std::vector<Entry> out;
        for (const auto& [key, node] : nodes_)
            if (key != "/" && parent_path(key) == p) out.push_back(entry(key, node));
        return out;
    }

    Result<std::string> read(const std::string& path) const override {
        std::string p = KTRY(normal_phone_path(path));
        auto it = nodes_.find(p);
        if (it == nodes_.end()) return no_such(p);
        if (it->second.kind == EntryKind::Dir) return errorf("is a folder: %s", p.c_str());
        return it->second.data;
    }

    // Refuses a missing parent or an existing folder at `path`. An existing file is replaced
    // whole, so a nullopt `modified` clears its old time.
    Status write(const std::string& path, std::string data,
                 std::optional<int64_t> modified) override {
        std::string p = KTRY(normal_phone_path(path));
        KTRY(folder(parent_path(p)));
        auto it = nodes_.find(p);
        if (it != nodes_.end() && it->second.kind == EntryKind::Dir)
            return errorf("is a folder: %s", p.c_str());
        nodes_[p] = Node{EntryKind::File, std::move(data), modified};
        return {};
    }

    // Erasing the node itself first makes a missing path fail before anything else changes; only
    // then is everything below it dropped.
    Status remove(const std::string& path) override {
        std::string p = KTRY(normal_phone_path(path));
        if (p == "/") return Error("cannot remove the root");
        if (!nodes_.erase(p)) return no_such(p);
        std::erase_if(nodes_, [&](const auto& kv) { return is_below(kv.first, p); });
        return {};
    }

    Status make_dir(const std::string& path) override {
        std::string p = KTRY(normal_phone_path(path));
        KTRY(folder(parent_path(p)));
        if (nodes_.count(p)) return errorf("already exists: %s", p.c_str());
        nodes_[p] = Node{EntryKind::Dir, {}, {}};
        return {};
    }

    // Keys below `f` are renamed by swapping the prefix, e.g. moving "/a" to "/b/a2" turns
    // "/a/x.jpg" into "/b/a2/x.jpg". Moved nodes are gathered in a separate map so the loop never
    // meets a key it just inserted. Because `t` is free and every key's parent exists, no key
    // below `t` exists either, so merge never leaves anything behind in `moved`.
    Status move(const std::string& from, const std::string& to) override {
        std::string f = KTRY(normal_phone_path(from));
        std::string t = KTRY(normal_phone_path(to));
        // The root cannot be moved; it is reported as not found.
        if (!nodes_.count(f) || f == "/") return no_such(f);
        KTRY(folder(parent_path(t)));
        if (nodes_.count(t)) return errorf("already exists: %s", t.c_str());
        // Needed because the parent check alone passes for "/a" into "/a/sub", whose parent "/a"
        // exists.
        if (is_below(t, f)) return errorf("cannot move %s into itself", f.c_str());
        std::map<std::string, Node> moved;
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            if (it->first == f || is_below(it->first, f)) {
                moved[t + it->first.substr(f.size())] = std::move(it->second);
                it = nodes_.erase(it);
            } else {
                ++it;
            }
        }
        nodes_.merge(moved);
        return {};
    }

  private:
    struct Node {
        EntryKind kind;
        std::string data;
        std::optional<int64_t> modified;
    };

    // The root gets an empty name; size is the data length, zero for folders.
    static Entry entry(const std::string& path, const Node& node) {
        return Entry{path == "/" ? "" : name_of(path), path, node.kind, node.data.size(),
                     node.modified};
    }

    // The normalized path when it names an existing folder; otherwise the error. Used to check
    // parents before writes and moves.
    Result<std::string> folder(const std::string& path) const {
        std::string p = KTRY(normal_phone_path(path));
        auto it = nodes_.find(p);
        if (it == nodes_.end()) return no_such(p);
        if (it->second.kind != EntryKind::Dir) return errorf("not a folder: %s", p.c_str());
        return p;
    }

    std::map<std::string, Node> nodes_;
};

// Phone path P lives at root_ + P. Entries are read with lstat, so symlinks are reported as
// Symlink and not followed.
class FolderStore final : public BackendPhoneStore {
  public:
    explicit FolderStore(std::string root) : root_(std::move(root)) {}

    Result<Entry> stat(const std::string& path) const override {
        std::string p = KTRY(normal_phone_path(path));
        return entry_at(p);
    }

    Result<std::vector<Entry>> list(const std::string& path) const override {
        std::string p = KTRY(normal_phone_path(path));
        DIR* dir = ::opendir(local(p).c_str());
        if (!dir) return errno_error(p);
        std::vector<Entry> out;
        while (dirent* d = ::readdir(dir)) {
            std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            auto e = entry_at(korvel_core::join_path(p, name));
            // An entry that vanishes between readdir and lstat is left out.
            if (e.ok()) out.push_back(std::move(e).value());
        }
        ::closedir(dir);
        // readdir gives no particular order; sorting by name keeps the store's contract.
        std::sort(out.begin(), out.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return out;
    }

    // stat follows links, so a link to a folder is also refused. Read errors are prefixed with the
    // phone path.
    Result<std::string> read(const std::string& path) const override {
        std::string p = KTRY(normal_phone_path(path));
        struct stat st {};
        if (::stat(local(p).c_str(), &st) != 0) return errno_error(p);
        if (S_ISDIR(st.st_mode)) return errorf("is a folder: %s", p.c_str());
        auto data = korvel_core::read_whole_file(local(p));
        if (!data.ok()) return Error(p + ": " + data.error().message());
        return data;
    }

    // The parent is not checked here; opening fails if it is missing, and the error comes from
    // errno.
    Status write(const std::string& path, std::string data,
                 std::optional<int64_t> modified) override {
        std::string p = KTRY(normal_phone_path(path));
        std::ofstream out(local(p), std::ios::binary | std::ios::trunc);
        if (!out) return errno_error(p);
        out << data;
        // Closing before the check makes a failed flush count as a failed write.
        out.close();
        if (!out) return errorf("write failed: %s", p.c_str());
        if (modified) {
            // Access and modification times both become `modified` seconds, with zero nanoseconds.
            timespec times[2] = {{*modified, 0}, {*modified, 0}};
            ::utimensat(AT_FDCWD, local(p).c_str(), times, 0);
        }
        return {};
    }

    Status remove(const std::string& path) override {
        std::string p = KTRY(normal_phone_path(path));
        if (p == "/") return Error("cannot remove the root");
        std::error_code ec;
        // remove_all gives the number of entries removed, so zero means nothing was there; an
        // error is reported the same way.
        if (std::filesystem::remove_all(local(p), ec) == 0 || ec) return no_such(p);
        return {};
    }

    Status make_dir(const std::string& path) override {
        std::string p = KTRY(normal_phone_path(path));
        // Creates one level only; an existing name or a missing parent comes back through errno.
        if (::mkdir(local(p).c_str(), 0755) != 0) return errno_error(p);
        return {};
    }

    Status move(const std::string& from, const std::string& to) override {
        std::string f = KTRY(normal_phone_path(from));
        std::string t = KTRY(normal_phone_path(to));
        struct stat st {};
        // rename would silently replace an existing target, so a taken name is refused first;
        // lstat counts even a dangling symlink as taken.
        if (::lstat(local(t).c_str(), &st) == 0) return errorf("already exists: %s", t.c_str());
        if (::rename(local(f).c_str(), local(t).c_str()) != 0) return errno_error(f);
        return {};
    }

  private:
    std::string local(const std::string& phone_path) const {
        // Normalized paths start with "/", so "/a" becomes root_ + "/a", and the root maps to
        // root_ itself.
        return phone_path == "/" ? root_ : root_ + phone_path;
    }

    Result<Entry> entry_at(const std::string& p) const {
        struct stat st {};
        if (::lstat(local(p).c_str(), &st) != 0) return errno_error(p);
        EntryKind kind = S_ISDIR(st.st_mode)   ? EntryKind::Dir
                         : S_ISREG(st.st_mode) ? EntryKind::File
                         : S_ISLNK(st.st_mode) ? EntryKind::Symlink
                                               : EntryKind::Other;
        // Only regular files get a size; folders, links and others report zero.
        uint64_t size = kind == EntryKind::File ? static_cast<uint64_t>(st.st_size) : 0;
        return Entry{p == "/" ? "" : name_of(p), p, kind, size, static_cast<int64_t>(st.st_mtime)};
    }

    std::string root_;
};

}  // namespace

// Splits on '/', drops empty and "." parts, and refuses an exact ".." part (a name like "..."
// passes). Example: "a//./b/" gives parts "a", "", ".", "b", giving "/a/b". Input without a
// leading slash still gets one, and "" or "/" gives "/".
Result<std::string> normal_phone_path(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(i, end - i);
        if (part == "..") return errorf("bad phone path: %s", path.c_str());
        if (!part.empty() && part != ".") out += "/" + part;
        i = end + 1;
    }
    return out.empty() ? std::string("/") : out;
}

std::unique_ptr<BackendPhoneStore> memory_store() {
    return std::make_unique<MemoryStore>();
}

std::unique_ptr<BackendPhoneStore> folder_store(std::string root) {
    return std::make_unique<FolderStore>(std::move(root));
}

}  // namespace korvel_testing
