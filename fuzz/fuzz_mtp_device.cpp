// The MTP backend on a simulated phone, through the calls every caller uses:
// listing, downloads whole and in part, uploads, new folders, renames and
// moves (with the copy fallback), deletion and the search, in an order the
// input picks, while the phone answers with faults (odd or missing replies,
// stalls, unplugging) and quirks (short partial reads, uploads kept short,
// renames refused, every answer to MoveObject). Whatever the phone does:
// - a download that succeeds holds exactly the bytes the phone holds;
// - an upload that succeeds left a file of exactly the bytes sent;
// - an upload that replaces a whole file, whatever became of it, leaves the
//   old or the new bytes whole under a name a fresh listing shows;
// - a rename or move that succeeds left the object under its new name in
//   the destination, a file with its bytes, and lost no file's bytes;
// - the host never breaks the protocol unless a fault left it no move within
//   it (the phone's own check);
// - and without faults, listings show what the phone holds.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "lib/utf8.hpp"
#include "mtp/backend.hpp"
#include "mtp/codes.hpp"
#include "mtp/replace.hpp"
#include "testing/lib/temp_folder.hpp"
#include "testing/phone/phone_changes.hpp"
#include "testing/phone/sim_rig.hpp"

namespace {

using namespace korvel_core;
using namespace korvel_testing;
using korvel_fuzz::FuzzInput;
using Bytes = std::vector<uint8_t>;

// One serial for every run: the process-wide change counters are keyed by
// it, and a fresh one per run would grow that table for ever.
constexpr const char* kSerial = "FUZZPHONE0001";
constexpr size_t kMaxObjects = 24;
constexpr size_t kMaxOps = 14;
constexpr size_t kMaxContent = 3000;

const char* const kNames[] = {"DCIM", "a.jpg", "b.txt", "Docs", "x", "New Folder"};

// KORVEL_FUZZ_TRACE set: each operation and its outcome on standard error,
// to read a failing input by.
void trace(const std::string& what, const Status& outcome) {
    static const bool on = std::getenv("KORVEL_FUZZ_TRACE") != nullptr;
    if (on)
        std::fprintf(stderr, "%s: %s\n", what.c_str(),
                     outcome.ok() ? "ok" : outcome.error().alt().c_str());
}

void breach(const std::string&, const std::vector<std::string>& breaches) {
    for (const std::string& b : breaches) std::fprintf(stderr, "protocol breach: %s\n", b.c_str());
    korvel_fuzz::fail("the host broke the protocol");
}

std::string name_from(FuzzInput& in) {
    uint8_t pick = in.byte();
    if (pick < 200) return kNames[pick % std::size(kNames)];
    return in.text(12);  // anything: "", "..", "a/b", not UTF-8
}

Bytes read_local(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_local(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A name the driver can take as one path component and the phone can hold
// as it is (its names are UTF-16 text).
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && korvel_core::is_valid_utf8(name);
}

class Phone {
  public:
    explicit Phone(PhoneConfig config) : rig(std::move(config)) {}

    PhoneStore& store() { return rig.phone.store(); }

    Bytes content(const PhoneObject& o) {
        if (o.content) return *o.content;
        Bytes out(o.size);
        pattern_fill(0, out.data(), out.size());
        return out;
    }

    // The path of `handle` from its storage's top, when every name on the
    // way is plain and alone among its siblings, so that it names exactly
    // this object.
    std::optional<std::string> path_of(uint32_t handle) {
        if (handle == 0 || handle == ROOT_PARENT) return std::nullopt;
        std::string path;
        for (int depth = 0; handle != 0 && handle != ROOT_PARENT; ++depth) {
            const PhoneObject* o = store().find(handle);
            if (!o || depth > 32 || !plain_name(o->name) || o->storage != STORAGE_INTERNAL)
                return std::nullopt;
            uint32_t folder = o->parent == 0 ? ROOT_PARENT : o->parent;
            auto kids = names_in(store(), folder);
            if (std::count(kids.begin(), kids.end(), o->name) != 1) return std::nullopt;
            path = "/" + o->name + path;
            handle = o->parent;
        }
        return "/sdcard" + path;
    }

    // Every object, and the folders among them (the top level first).
    std::vector<uint32_t> objects() { return store().all(); }
    std::vector<uint32_t> folders() {
        std::vector<uint32_t> out{ROOT_PARENT};
        for (uint32_t h : store().all())
            if (store().find(h)->is_dir()) out.push_back(h);
        return out;
    }
    std::optional<std::string> folder_path(uint32_t folder) {
        return folder == ROOT_PARENT ? std::optional<std::string>("/sdcard") : path_of(folder);
    }

    // The bytes of every file, with repeats.
    std::multiset<Bytes> files() {
        std::multiset<Bytes> out;
        for (uint32_t h : store().all())
            if (!store().find(h)->is_dir()) out.insert(content(*store().find(h)));
        return out;
    }

    SimRig rig;
    PhoneChanges changes{rig.phone};
    TempFolder local;
};

// The bytes of the one file named `name` in `folder`, when it is whole (its
// size is what it holds) and nothing else there has that name.
std::optional<Bytes> whole_file(Phone& phone, uint32_t folder, const std::string& name) {
    std::optional<Bytes> out;
    for (uint32_t h : phone.store().children(STORAGE_INTERNAL, folder)) {
        const PhoneObject* o = phone.store().find(h);
        if (o->name != name) continue;
        if (out || o->is_dir()) return std::nullopt;
        Bytes bytes = phone.content(*o);
        if (bytes.size() != o->size) return std::nullopt;
        out = std::move(bytes);
    }
    return out;
}

// Once the phone answers again, without faults, a fresh backend's look at
// the folder (twice: the first mends) shows the old or the new bytes whole,
// under the name or a hidden copy's.
void check_replacement(Phone& phone, const mtp::Platform& platform, uint32_t folder,
                       const std::string& path, const std::string& name, const Bytes& before,
                       const Bytes& sent) {
    phone.rig.phone.clear_faults();
    ChangeBehaviour upset = phone.changes.behaviour();
    phone.changes.behaviour() = ChangeBehaviour{};
    phone.rig.phone.replug();
    {
        mtp::MtpBackend fresh(platform);
        (void)fresh.list_dir(kSerial, path);
        auto listed = fresh.list_dir(kSerial, path);
        trace("fresh list " + path, listed.ok() ? Status() : Status(listed.error()));
        KORVEL_FUZZ_CHECK(listed.ok());
        bool whole = false;
        for (const Entry& e : *listed) {
            std::optional<mtp::HiddenCopy> hidden = mtp::hidden_copy(e.name);
            if (e.name != name && !(hidden && hidden->stands_for(name))) continue;
            for (uint32_t h : phone.store().children(STORAGE_INTERNAL, folder)) {
                const PhoneObject* o = phone.store().find(h);
                if (o->name != e.name || o->is_dir()) continue;
                Bytes bytes = phone.content(*o);
                whole |= bytes.size() == o->size && (bytes == before || bytes == sent);
            }
        }
        KORVEL_FUZZ_CHECK(whole);
    }
    phone.changes.behaviour() = upset;
}

uint32_t pick(FuzzInput& in, const std::vector<uint32_t>& from) {
    return from.empty() ? 0 : from[in.below(from.size())];
}

void build(FuzzInput& in, Phone& phone) {
    size_t count = in.below(kMaxObjects);
    for (size_t i = 0; i < count; ++i) {
        uint32_t parent = pick(in, phone.folders());
        std::string name = name_from(in);
        if (in.flag())
            phone.store().add_folder(parent, name);
        else
            phone.store().add_file(parent, name, in.bytes(kMaxContent));
    }
}

const FaultKind kFaults[] = {
    FaultKind::Respond,       FaultKind::ZlpBeforeReply,   FaultKind::ZlpBeforeResponse,
    FaultKind::NoZlp,         FaultKind::DataWithResponse, FaultKind::DataLength,
    FaultKind::TruncateData,  FaultKind::WithholdReply,    FaultKind::LateReply,
    FaultKind::StallIn,       FaultKind::StallOut,         FaultKind::Unplug,
    FaultKind::UnplugMidData, FaultKind::ReplugMidData,    FaultKind::RawReply,
};
const uint16_t kOps[] = {
    0,
    mtp::op::GetObjectHandles,
    mtp::op::GetObjectInfo,
    mtp::op::GetObject,
    mtp::op::DeleteObject,
    mtp::op::SendObjectInfo,
    mtp::op::SendObject,
    mtp::op::MoveObject,
    mtp::op::GetPartialObject,
    mtp::op::GetPartialObject64,
    mtp::op::SetObjectPropValue,
    mtp::op::GetObjectPropList,
    mtp::op::GetStorageIDs,
    mtp::op::OpenSession,
};
const uint16_t kCodes[] = {mtp::rc::OK,         mtp::rc::GeneralError,        mtp::rc::AccessDenied,
                           mtp::rc::DeviceBusy, mtp::rc::InvalidObjectHandle, 0x2005};

// Changes how the phone answers from now on; true when the host may be left
// without a move within the protocol.
bool upset(FuzzInput& in, Phone& phone) {
    ChangeBehaviour& b = phone.changes.behaviour();
    switch (in.below(7)) {
        case 0: {
            Fault f;
            f.kind = kFaults[in.below(std::size(kFaults))];
            f.op = kOps[in.below(std::size(kOps))];
            f.code = kCodes[in.below(std::size(kCodes))];
            f.value = in.below(4096);
            f.bytes = in.bytes(64);
            f.times = in.flag() ? 1 : 1 + static_cast<int>(in.below(3));
            // A phone that answers OK to SendObject without keeping the data
            // still reports the size its object info declared: short of
            // reading every upload back, no host can tell it from a phone
            // that kept the data, so it says GeneralError here instead.
            if (f.kind == FaultKind::Respond && f.code == mtp::rc::OK &&
                (f.op == 0 || f.op == mtp::op::SendObject))
                f.code = mtp::rc::GeneralError;
            trace("fault " + std::to_string(static_cast<int>(f.kind)) + " on op " +
                      std::to_string(f.op) + " code " + std::to_string(f.code) + " value " +
                      std::to_string(f.value) + " times " + std::to_string(f.times),
                  {});
            phone.rig.phone.inject(std::move(f));
            return true;
        }
        case 1:
            b.partial_at_most = in.below(4096);
            b.partial_short_times = in.flag() ? -1 : 1;
            break;
        case 2:
            b.partial64 = in.flag();
            b.partial32 = in.flag();
            break;
        case 3:
            b.keep_at_most = in.below(kMaxContent);
            trace("uploads kept at most " + std::to_string(*b.keep_at_most), {});
            break;
        case 4:
            b.move = static_cast<MoveAnswer>(in.below(6));
            b.move_delay = static_cast<int>(in.below(3));
            b.move_refusal = kCodes[in.below(std::size(kCodes))];
            break;
        case 5:
            b.upload_duplicates = in.flag() ? DuplicateNames::Refuse : DuplicateNames::Allow;
            b.rename_duplicates = in.flag() ? DuplicateNames::Refuse : DuplicateNames::Allow;
            if (in.flag()) b.rename_refusal = kCodes[1 + in.below(std::size(kCodes) - 1)];
            trace("duplicate names refused: upload " +
                      std::to_string(b.upload_duplicates == DuplicateNames::Refuse) + ", rename " +
                      std::to_string(b.rename_duplicates == DuplicateNames::Refuse) +
                      "; renames refused: " + std::to_string(b.rename_refusal.value_or(0)),
                  {});
            break;
        default:
            phone.rig.phone.replug();
            return true;
    }
    return false;
}

void check_listing(Phone& phone, uint32_t folder, const std::vector<Entry>& entries) {
    std::vector<std::string> names = names_in(phone.store(), folder);
    for (const Entry& e : entries) {
        if (std::count(names.begin(), names.end(), e.name) != 1) continue;
        const PhoneObject* o = phone.store().find(*find_named(phone.store(), folder, e.name));
        KORVEL_FUZZ_CHECK(e.is_dir() == o->is_dir());
        if (!o->is_dir()) KORVEL_FUZZ_CHECK(e.size == o->size);
    }
}

void run(FuzzInput& in) {
    PhoneConfig config;
    config.serial = kSerial;
    config.interrupt = false;
    config.bulk_packet = in.flag() ? 64 : 512;
    Phone phone(config);
    build(in, phone);
    if (in.flag()) phone.rig.env.set("KORVEL_MTP_NO_PROP_LIST", "");
    phone.rig.env.set("KORVEL_MTP_CHUNK_KB", "1");
    // With a failing input: the driver's own debug lines beside the trace.
    if (std::getenv("KORVEL_MTP_DEBUG")) phone.rig.env.set("KORVEL_MTP_DEBUG", "");
    mtp::Platform platform = phone.rig.platform();
    platform.own_pid = static_cast<uint32_t>(::getpid());

    bool faulted = false;
    int downloads = 0;
    {
        mtp::MtpBackend backend(platform);
        for (size_t op = 0; op < kMaxOps && !in.empty(); ++op) {
            std::string local = phone.local / ("f" + std::to_string(downloads++));
            switch (in.below(9)) {
                case 0: {  // list a folder
                    uint32_t folder = pick(in, phone.folders());
                    std::optional<std::string> path = phone.folder_path(folder);
                    if (!path) break;
                    auto listed = backend.list_dir(kSerial, *path);
                    trace("list " + *path, listed.ok() ? Status() : Status(listed.error()));
                    if (listed.ok() && !faulted) check_listing(phone, folder, *listed);
                    break;
                }
                case 1: {  // a whole download
                    uint32_t h = pick(in, phone.objects());
                    std::optional<std::string> path = phone.path_of(h);
                    if (!path || phone.store().find(h)->is_dir()) break;
                    Bytes expected = phone.content(*phone.store().find(h));
                    Status pulled = backend.pull(kSerial, *path, local);
                    trace("pull " + *path, pulled);
                    if (pulled.ok()) KORVEL_FUZZ_CHECK(read_local(local) == expected);
                    break;
                }
                case 2: {  // the head of a file (partial reads)
                    uint32_t h = pick(in, phone.objects());
                    std::optional<std::string> path = phone.path_of(h);
                    uint64_t max = in.below(kMaxContent + 10);
                    if (!path || phone.store().find(h)->is_dir()) break;
                    Bytes expected = phone.content(*phone.store().find(h));
                    expected.resize(std::min<uint64_t>(expected.size(), max));
                    Status head = backend.pull_head(kSerial, *path, local, max);
                    trace("head " + std::to_string(max) + " " + *path, head);
                    if (head.ok()) KORVEL_FUZZ_CHECK(read_local(local) == expected);
                    break;
                }
                case 3: {  // an upload
                    uint32_t folder = pick(in, phone.folders());
                    std::string name = name_from(in);
                    Bytes bytes = in.bytes(kMaxContent);
                    std::optional<std::string> path = phone.folder_path(folder);
                    if (!path) break;
                    write_local(local, bytes);
                    std::optional<Bytes> before =
                        plain_name(name) ? whole_file(phone, folder, name) : std::nullopt;
                    // A name that is no plain component names another place.
                    Status pushed = backend.push(kSerial, local, *path + "/" + name);
                    trace("push " + *path + "/" + name, pushed);
                    if (before)
                        check_replacement(phone, platform, folder, *path, name, *before, bytes);
                    if (!pushed.ok() || !plain_name(name)) break;
                    // The phone may hold the name twice (it allows that):
                    // one of them is the upload.
                    bool uploaded = false;
                    for (uint32_t h : phone.store().children(STORAGE_INTERNAL, folder)) {
                        const PhoneObject* o = phone.store().find(h);
                        uploaded |= o->name == name && !o->is_dir() && phone.content(*o) == bytes;
                    }
                    KORVEL_FUZZ_CHECK(uploaded);
                    break;
                }
                case 4: {  // a new folder
                    uint32_t folder = pick(in, phone.folders());
                    std::string name = name_from(in);
                    std::optional<std::string> path = phone.folder_path(folder);
                    if (!path) break;
                    Status made_folder = backend.mkdir(kSerial, *path + "/" + name);
                    trace("mkdir " + *path + "/" + name, made_folder);
                    if (!made_folder.ok() || !plain_name(name)) break;
                    bool made = false;
                    for (uint32_t h : phone.store().children(STORAGE_INTERNAL, folder)) {
                        const PhoneObject* o = phone.store().find(h);
                        made |= o->name == name && o->is_dir();
                    }
                    KORVEL_FUZZ_CHECK(made);
                    break;
                }
                case 5: {  // a rename, or a move to another folder
                    uint32_t h = pick(in, phone.objects());
                    uint32_t to = pick(in, phone.folders());
                    std::string name = in.flag() ? name_from(in) : std::string();
                    std::optional<std::string> from = phone.path_of(h);
                    std::optional<std::string> into = phone.folder_path(to);
                    if (!from || !into) break;
                    const PhoneObject* o = phone.store().find(h);
                    if (name.empty()) name = o->name;
                    bool dir = o->is_dir();
                    Bytes bytes = dir ? Bytes() : phone.content(*o);
                    std::multiset<Bytes> before = phone.files();
                    Status moved = backend.rename(kSerial, *from, *into + "/" + name);
                    trace("rename " + *from + " " + *into + "/" + name, moved);
                    std::multiset<Bytes> after = phone.files();
                    for (const Bytes& file : before) KORVEL_FUZZ_CHECK(after.count(file) > 0);
                    if (!moved.ok() || !plain_name(name)) break;
                    bool arrived = false;
                    for (uint32_t k : phone.store().children(STORAGE_INTERNAL, to)) {
                        const PhoneObject* n = phone.store().find(k);
                        arrived |= n->name == name && n->is_dir() == dir &&
                                   (dir || phone.content(*n) == bytes);
                    }
                    KORVEL_FUZZ_CHECK(arrived);
                    break;
                }
                case 6: {  // a deletion
                    uint32_t h = pick(in, phone.objects());
                    std::optional<std::string> path = phone.path_of(h);
                    if (!path) break;
                    bool dir = phone.store().find(h)->is_dir();
                    Status deleted = backend.delete_entry(kSerial, *path, dir);
                    trace("delete " + *path, deleted);
                    if (deleted.ok() && !faulted)
                        KORVEL_FUZZ_CHECK(phone.store().find(h) == nullptr);
                    break;
                }
                case 7: {  // the search
                    std::string query = in.text(8);
                    std::string under;
                    if (in.flag())
                        under = phone.folder_path(pick(in, phone.folders())).value_or("");
                    auto found = backend.find(kSerial, under, query);
                    if (found.ok())
                        for (const Entry& e : *found)
                            KORVEL_FUZZ_CHECK(!e.path.empty() && e.path[0] == '/');
                    break;
                }
                default:
                    trace("upset", {});
                    if (upset(in, phone)) {
                        faulted = true;
                        phone.rig.phone.skip_protocol_check("faults injected");
                    }
                    break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SimPhone::set_breach_report(breach);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    run(in);
    return 0;
}
