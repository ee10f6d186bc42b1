// Downloads, uploads and changes on one open phone.
#include "mtp/transfers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "mtp/codes.hpp"
#include "tests/mtp/hidden_names.hpp"
#include "tests/mtp/transfer_rig.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;

namespace {

// Turns a string of hex digit pairs into bytes, with spaces allowed between pairs for readability:
// "01 0a" gives {0x01, 0x0a}. The expected datasets below are written this way.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    // The bound i + 1 < size needs two characters left for a pair, so a lone trailing digit is
    // dropped rather than read.
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Each step takes exactly two characters and parses them in base 16, e.g. "ff" becomes
        // 255. A space is skipped only where a pair would start.
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A ByteSink that appends every chunk to `out` and always reports success. The lambda keeps a
// reference, so the string must outlive every call made through the sink.
ByteSink into(std::string& out) {
    return [&out](std::span<const uint8_t> b) {
        out.append(b.begin(), b.end());
        return Status{};
    };
}

// A phone with /Docs/a.txt ("old!!") and /DCIM.
struct Phone {
    TransferRig rig;
    uint32_t docs = rig.phone.store().add_folder(ROOT_PARENT, "Docs");
    uint32_t a = rig.phone.store().add_file(docs, "a.txt", bytes_of("old!!"));
    uint32_t dcim = rig.phone.store().add_folder(ROOT_PARENT, "DCIM");
    MtpDevice dev = rig.open();
};

}  // namespace

// The inner sink fails on its second call only. The count must therefore include the first write's
// 7 bytes and leave out the 3 bytes of the failed call.
TEST(MtpTransfers, CountingWriterCountsOnlyWhatTheSinkAccepted) {
    int calls = 0;
    ByteSink inner = [&](std::span<const uint8_t>) -> Status {
        if (++calls == 2) return Error("disk full");
        return {};
    };
    // The counter wraps `inner`. Writes through write() and through the callable from sink() both
    // reach the same inner sink and feed the same count.
    CountingWriter counter(inner);
    uint8_t bytes[7] = {};
    EXPECT_TRUE(counter.write(std::span(bytes, 7)).ok());
    // This is the inner sink's second call, so it returns "disk full". The 3 bytes it was offered
    // must not be added to the count.
    Status failed = counter.sink()(std::span(bytes, 3));
    EXPECT_EQ(outcome(failed), "disk full");
    // An empty write may or may not reach the inner sink, whose third call would succeed. Either
    // way it must report success and add nothing.
    EXPECT_TRUE(counter.write(std::span(bytes, 0)).ok());
    // 7 accepted bytes, plus 0 from the failed call, plus 0 from the empty write, gives 7.
    EXPECT_EQ(counter.count(), 7u);
}

TEST(MtpTransfers, ObjectInfoDatasetBytes) {
    // hex() turns these 48 zero characters into 24 zero bytes. They fill the run of zero fields in
    // each expected dataset.
    const std::string zeros24(48, '0');
    // Each case gives the parent, name, folder flag and size passed in, and the exact bytes
    // expected back, written as hex pairs.
    struct Case {
        const char* behaviour;
        uint32_t parent;
        std::string name;
        bool is_dir;
        uint64_t size;
        std::string bytes;
    } cases[] = {
        {"a file at the top level", 0xFFFFFFFF, "a.txt", false, 5,
         "01000100 0030 0000 05000000 0000" + zeros24 +
             "ffffffff 0000 00000000 00000000"
             "06 6100 2e00 7400 7800 7400 0000 00 00 00"},
        {"a folder inside another", 7, "DCIM", true, 0,
         "01000100 0130 0000 00000000 0000" + zeros24 +
             "07000000 0100 00000000 00000000"
             "05 4400 4300 4900 4d00 0000 00 00 00"},
        {"the largest size that fits in 32 bits", 7, "b", false, 0xFFFFFFFEull,
         "01000100 0030 0000 feffffff 0000" + zeros24 + "07000000 0000 00000000 00000000" +
             "02 6200 0000 00 00 00"},
        {"4 GiB does not fit", 7, "b", false, 1ull << 32,
         "01000100 0030 0000 ffffffff 0000" + zeros24 + "07000000 0000 00000000 00000000" +
             "02 6200 0000 00 00 00"},
        {"5 GB does not fit", 7, "b", false, 5'000'000'000ull,
         "01000100 0030 0000 ffffffff 0000" + zeros24 + "07000000 0000 00000000 00000000" +
             "02 6200 0000 00 00 00"},
    };
    // The first argument is the same for every case, so only parent, name, kind and size vary. The
    // two cases above 32 bits expect identical bytes, so those two sizes are not told apart in the
    // dataset.
    for (const Case& c : cases) {
        EXPECT_EQ(object_info_dataset(0x00010001, c.parent, c.name, c.is_dir, c.size).value(),
                  hex(c.bytes))
            << c.behaviour;
    }
}

// Each case sets which partial-read operations the simulated phone answers and which code it
// refuses with. It then makes 3-byte reads of the six-byte file "abcdef", checking after each read
// the bytes, the commands sent and the partial support the session recorded.
TEST(MtpTransfers, PartialReadsStepDownOncePerSession) {
    // The two operation codes a partial read may send; the expected `sent` lists are written with
    // them.
    constexpr uint16_t k64 = op::GetPartialObject64, k32 = op::GetPartialObject;
    struct Read {
        uint64_t offset;
        std::vector<uint16_t> sent;
        std::string outcome;  // the bytes read, "none", or the error
        PartialSupport after;
    };
    struct Case {
        const char* behaviour;
        bool answers64, answers32;
        uint16_t refusal;
        std::optional<uint16_t> odd_answer;  // the first GetPartialObject64 answered so
        std::vector<Read> reads;
    } cases[] = {
        {"a phone with 64-bit offsets keeps using them",
         true,
         true,
         0x2005,
         std::nullopt,
         {{1, {k64}, "bcd", PartialSupport::Offset64},
          {(1ull << 32) + 1, {k64}, "", PartialSupport::Offset64}}},
        {"a refused 64-bit read moves to 32-bit offsets for good",
         false,
         true,
         0x2005,
         std::nullopt,
         {{0, {k64, k32}, "abc", PartialSupport::Offset32},
          {2, {k32}, "cde", PartialSupport::Offset32},
          {1ull << 32, {}, "none", PartialSupport::Offset32}}},
        {"Parameter_Not_Supported steps down too",
         false,
         true,
         0x2006,
         std::nullopt,
         {{0, {k64, k32}, "abc", PartialSupport::Offset32}}},
        {"a phone that refuses both costs two requests once",
         false,
         false,
         0x2005,
         std::nullopt,
         {{0, {k64, k32}, "none", PartialSupport::Unsupported},
          {0, {}, "none", PartialSupport::Unsupported}}},
        {"another refusal is an error and changes nothing",
         true,
         true,
         0x2005,
         0x2008,
         {{0, {k64}, "GetPartialObject → 0x2008", PartialSupport::Unknown},
          {0, {k64}, "abc", PartialSupport::Offset64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // A fresh rig per case, so the support a session learned in one case never carries into
        // the next.
        TransferRig rig;
        uint32_t file = rig.phone.store().add_file(ROOT_PARENT, "f", bytes_of("abcdef"));
        // partial64 and partial32 decide whether the phone answers each kind of partial read, and
        // partial_refusal is the code it refuses with when it does not. The third case uses the
        // code named in its behaviour, showing that refusal also steps down.
        rig.changes.behaviour().partial64 = c.answers64;
        rig.changes.behaviour().partial32 = c.answers32;
        rig.changes.behaviour().partial_refusal = c.refusal;
        // The injected fault answers only the next GetPartialObject64, with another code. In the
        // last case the second read then goes through normally and settles on 64-bit offsets.
        if (c.odd_answer) rig.phone.inject(answer(k64, *c.odd_answer));
        MtpDevice dev = rig.open();
        for (const Read& r : c.reads) {
            // Counting commands first lets codes_since return only what this read sent, e.g. {k64,
            // k32} on the first read after a refusal and {k32} on later ones.
            size_t before = rig.commands();
            std::string got;
            // Reads 3 bytes at r.offset. In the "moves to 32-bit" case the third read, at 1 << 32,
            // sends nothing and gives "none": once the session is on Offset32, a position that a
            // 32-bit offset cannot hold is answered without asking the phone.
            auto n = dev.transfers().read_partial(file, r.offset, 3, into(got));
            // Folds the three outcomes into one string. It is the error's alt text, or "none" when
            // the read gave an empty optional, or else the bytes the sink collected. Those bytes
            // are "" for the read past the end in the first case.
            std::string result = !n.ok() ? n.error().alt() : !*n ? "none" : got;
            EXPECT_EQ(result, r.outcome) << c.behaviour << " at " << r.offset;
            if (n.ok() && *n) {
                // The count reported must match what actually reached the sink, including 0 for
                // the read past the end.
                EXPECT_EQ(**n, got.size()) << c.behaviour;
            }
            EXPECT_EQ(rig.codes_since(before), r.sent) << c.behaviour << " at " << r.offset;
            // The support is held by the session, so later reads in a case show it was remembered.
            // In the fourth case, after both refusals, the second read sends nothing at all.
            EXPECT_EQ(dev.session().partial(), r.after) << c.behaviour << " at " << r.offset;
        }
    }
}

TEST(MtpTransfers, PartialReadDoesNotRetryAfterBytesArrived) {
    // A refusal that comes after part of the data must not make the next
    // operation write the same bytes into the sink a second time.
    TransferRig rig;
    uint32_t file = rig.phone.store().add_file(ROOT_PARENT, "f", bytes_of("abcdef"));
    // The 64-bit partial read now answers with two data bytes followed by a refusal code: data has
    // reached the sink before the phone says no.
    rig.phone.set_operation(op::GetPartialObject64, {false, [](const PhoneRequest&) {
                                                         PhoneReply r =
                                                             PhoneReply::with_data(bytes_of("ab"));
                                                         r.code = 0x2005;
                                                         return r;
                                                     }});
    MtpDevice dev = rig.open();
    std::string got;
    // A retry with 32-bit offsets would write "ab" into `got` a second time. The expected "ab" and
    // the error show the read stopped at the first answer.
    auto n = dev.transfers().read_partial(file, 0, 3, into(got));
    EXPECT_EQ(n.ok() ? "read" : n.error().alt(), "GetPartialObject → 0x2005");
    EXPECT_EQ(got, "ab");
    // A refusal that comes after data is not taken as a verdict on 64-bit support, so the session
    // stays undecided.
    EXPECT_EQ(dev.session().partial(), PartialSupport::Unknown);
}

TEST(MtpTransfers, PullHandleWritesTheObjectToALocalFile) {
    struct Case {
        const char* behaviour;
        std::string local;  // below the rig's folder
        std::optional<uint16_t> refusal;
        std::string outcome;
        std::optional<std::string> file;
    } cases[] = {
        {"the whole object", "copy.txt", std::nullopt, "ok", "old!!"},
        {"an existing file is replaced", "existing.txt", std::nullopt, "ok", "old!!"},
        {"a refusal names its code and leaves no file", "refused.txt", 0x2009, "GetObject → 0x2009",
         std::nullopt},
        {"a refusal leaves an existing file as it was", "existing.txt", 0x2009,
         "GetObject → 0x2009", "a much longer earlier content"},
        {"an uncreatable file", "missing/x.txt", std::nullopt, "create {}", std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh phone per case. Its a.txt holds "old!!", which is what a whole pull must
        // produce.
        Phone p;
        std::string local = p.rig.local(c.local);
        // existing.txt is written before every case and is longer than "old!!". A replacement that
        // only overwrote the start would leave a tail and fail the comparison.
        write_file(p.rig.local("existing.txt"), "a much longer earlier content");
        // The refusal hits only the next GetObject, the one this pull sends.
        if (c.refusal) p.rig.phone.inject(answer(op::GetObject, *c.refusal));
        // Pulls the object by its handle p.a into the local path.
        Status s = p.dev.transfers().pull_handle(p.a, local);
        std::string expected = c.outcome;
        // The expected message contains the absolute local path, known only at run time, so the
        // "create {}" placeholder is filled in here.
        if (expected == "create {}") expected = "create " + local + ": No such file or directory";
        EXPECT_EQ(outcome(s), expected) << c.behaviour;
        // read_file gives no value for an absent file. In the refused case "refused.txt" was never
        // created, and in the uncreatable case its folder "missing" does not exist.
        EXPECT_EQ(read_file(local), c.file) << c.behaviour;
    }
}

TEST(MtpUpload, SendObjectInfoGivesTheNewHandleOrAnError) {
    struct Case {
        const char* behaviour;
        std::optional<std::vector<uint32_t>> reply;
        std::optional<uint16_t> refusal;
        std::string outcome;
    } cases[] = {
        {"the third parameter is the handle", std::nullopt, std::nullopt, "handle"},
        {"a refusal", std::nullopt, 0x200C, "couldn't create “n.txt” on the phone (MTP 0x200c)"},
        {"no parameters", std::vector<uint32_t>{}, std::nullopt,
         "phone didn't return a handle for “n.txt”"},
        {"two parameters", std::vector<uint32_t>{0x00010001, 1}, std::nullopt,
         "phone didn't return a handle for “n.txt”"},
        {"handle 0 names no object", std::vector<uint32_t>{0x00010001, 1, 0}, std::nullopt,
         "phone didn't return a handle for “n.txt”"},
        {"handle 0xFFFFFFFF names every object", std::vector<uint32_t>{0x00010001, 1, 0xFFFFFFFF},
         std::nullopt, "phone didn't return a handle for “n.txt”"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        // object_info_reply replaces the parameters the phone returns for SendObjectInfo. Left
        // unset, the reply carries the new object's handle as its third parameter, as the first
        // case expects.
        p.rig.changes.behaviour().object_info_reply = c.reply;
        if (c.refusal) p.rig.phone.inject(answer(op::SendObjectInfo, *c.refusal));
        // Asks for a 9-byte file "n.txt" in Docs. A handle comes only from a third reply parameter
        // that is neither 0 nor 0xFFFFFFFF, so replies of zero or two parameters fail alike.
        auto h = p.dev.transfers().send_object_info(p.docs, "n.txt", false, 9);
        // Looks the new name up in the phone's store, apart from the session, to compare with the
        // handle the call returned.
        std::optional<uint32_t> made = find_named(p.rig.phone.store(), p.docs, "n.txt");
        if (c.outcome == "handle") {
            ASSERT_TRUE(h.ok()) << h.error().alt();
            EXPECT_EQ(std::optional<uint32_t>(*h), made);
        } else {
            EXPECT_EQ(h.ok() ? "ok" : h.error().alt(), c.outcome) << c.behaviour;
        }
        // A refusal comes before the phone reads the dataset.
        if (c.refusal) continue;
        // Every case but the refused one must have sent exactly one dataset. It must carry the
        // name, the size as compressed_size and Docs as parent, whatever the reply then was.
        ASSERT_EQ(p.rig.changes.record().object_infos.size(), 1u) << c.behaviour;
        const ObjectInfoDataset& d = p.rig.changes.record().object_infos[0];
        EXPECT_EQ(d.filename, "n.txt");
        EXPECT_EQ(d.compressed_size, 9u);
        EXPECT_EQ(d.parent, p.docs);
    }
}

TEST(MtpUpload, AFailedUploadLeavesNoObjectUnderItsName) {
    struct Case {
        const char* behaviour;
        FaultKind fault;
        uint16_t code;
        std::string outcome;
    } cases[] = {
        {"SendObject refused", FaultKind::Respond, 0x200C,
         "upload of “new.bin” failed (MTP 0x200c)"},
        {"the reply never comes", FaultKind::WithholdReply, 0,
         "SendObject: timeout reading from device"},
        {"the reply stalls", FaultKind::StallIn, 0, "SendObject: bulk IN failed: "},
    };
    for (const Case& c : cases) {
        Phone p;
        std::string local = p.rig.local("new.bin");
        // Ten bytes, matching the size passed to upload, so the only failure is the injected one.
        write_file(local, "0123456789");
        // Each fault lands on the SendObject that follows SendObjectInfo, so the object already
        // exists on the phone when the failure hits.
        p.rig.phone.inject(fault(c.fault, op::SendObject, c.code));
        auto h = p.dev.transfers().upload(p.docs, "new.bin", local, 10);
        ASSERT_FALSE(h.ok()) << c.behaviour;
        // Only the start of the message is compared. The stall case's text goes on past "bulk IN
        // failed: " with more text that the test does not fix.
        EXPECT_EQ(h.error().message().substr(0, c.outcome.size()), c.outcome) << c.behaviour;
        // Whatever the failure, no object named new.bin stays in Docs.
        EXPECT_EQ(find_named(p.rig.phone.store(), p.docs, "new.bin"), std::nullopt) << c.behaviour;
        // Exactly one DeleteObject removes the object SendObjectInfo made. A timeout and a stall
        // lead to the same single cleanup as a refusal.
        EXPECT_EQ(p.rig.changes.record().delete_requests.size(), 1u) << c.behaviour;
    }
}

TEST(MtpUpload, TheLocalFileIsReadThroughASource) {
    TempFolder folder;
    const std::string file = folder / "a.bin";
    // The file holds ten bytes, "0123456789".
    write_file(file, "0123456789");
    struct Case {
        const char* behaviour;
        std::string path;
        uint64_t size;
        std::vector<size_t> reads;
        std::string bytes;                // what the reads gave
        std::vector<std::string> failed;  // the chain of the last failure
    } cases[] = {
        {"the first bytes, in pieces", file, 7, {3, 4}, "0123456", {}},
        {"a file that ends early",
         file,
         12,
         {12},
         "",
         {"read " + folder / "a.bin" + ": the file ended early"}},
        {"a missing file",
         folder / "absent.bin",
         1,
         {},
         "",
         {"open " + folder / "absent.bin" + ": No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // open() takes the size the upload declared, not the file's real size. The second case
        // declares 12 for a 10-byte file, and the open itself still succeeds.
        Result<FileSource> opened = FileSource::open(c.path, c.size);
        std::vector<std::string> failed;
        std::string bytes;
        // A failed open skips all reads, so bytes stays "" and failed holds the open's chain, as
        // in the missing-file case.
        if (!opened.ok()) failed = opened.error().chain();
        if (opened.ok()) {
            ByteSource source = opened->source();
            EXPECT_EQ(source.size, c.size);
            // Each entry of `reads` fills a buffer of that length. 3 then 4 use all 7 declared
            // bytes and give "0123456".
            for (size_t n : c.reads) {
                std::vector<uint8_t> out(n);
                // A read that cannot fill its buffer fails instead of returning fewer bytes.
                // Asking for 12 bytes of a 10-byte file gives "the file ended early", and nothing
                // of that read is appended.
                Status read = source.read(out);
                if (!read.ok()) {
                    failed = read.error().chain();
                    break;
                }
                bytes.append(out.begin(), out.end());
            }
        }
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(failed, c.failed);
    }
}

TEST(MtpUpload, AFileThatCannotBeOpenedSendsNoSendObject) {
    Phone p;
    std::string local = p.rig.local("absent.bin");
    // Commands are counted from here, so the check below sees only what upload sent.
    size_t before = p.rig.commands();
    auto h = p.dev.transfers().upload(p.docs, "new.bin", local, 10);
    ASSERT_FALSE(h.ok());
    // The error is the open failure alone, with no upload message wrapped around it.
    EXPECT_EQ(h.error().message(), "open " + local + ": No such file or directory");
    // The object SendObjectInfo made goes again; the phone never waited for
    // a data phase that could not come.
    EXPECT_EQ(p.rig.codes_since(before),
              (std::vector<uint16_t>{op::SendObjectInfo, op::DeleteObject}));
    EXPECT_EQ(find_named(p.rig.phone.store(), p.docs, "new.bin"), std::nullopt);
}

TEST(MtpPush, NewFilesAndReplacements) {
    struct Case {
        const char* behaviour;
        std::string remote;
        std::string outcome;
        std::vector<std::string> docs_after;  // names in /Docs
        std::vector<std::string> uploaded_as;
        std::string a_txt;  // content of a.txt afterwards
    } cases[] = {
        {"a new file goes through a hidden name too",
         "/sdcard/Docs/n.txt",
         "ok",
         {"a.txt", "n.txt"},
         {".korvel.upload.*.n.txt"},
         "old!!"},
        {"the same file without the sdcard component",
         "/Docs/n.txt",
         "ok",
         {"a.txt", "n.txt"},
         {".korvel.upload.*.n.txt"},
         "old!!"},
        {"an existing file is replaced through a hidden name",
         "/sdcard/Docs/a.txt",
         "ok",
         {"a.txt"},
         {".korvel.upload.*.a.txt"},
         "new content"},
        {"a folder is never replaced by a file",
         "/sdcard/Docs",
         "“Docs” is a folder; a file can't replace it",
         {"a.txt"},
         {},
         "old!!"},
        {"the storage root",
         "/sdcard",
         "refusing to replace the storage root",
         {"a.txt"},
         {},
         "old!!"},
        {"the storage root without its slash",
         "sdcard",
         "refusing to replace the storage root",
         {"a.txt"},
         {},
         "old!!"},
        {"no name at all", "/", "invalid path /", {"a.txt"}, {}, "old!!"},
        {"a missing folder on the way",
         "/sdcard/Nope/a.txt",
         "no such folder: Nope",
         {"a.txt"},
         {},
         "old!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        std::string local = p.rig.local("upload.txt");
        // Every case uses the same local file, "new content", 11 bytes long.
        write_file(local, "new content");
        // push takes the local path first and the remote path second. Remote paths may start with
        // /sdcard or leave it out, as the first two cases show.
        EXPECT_EQ(outcome(p.dev.transfers().push(local, c.remote)), c.outcome) << c.behaviour;
        PhoneStore& s = p.rig.phone.store();
        // Lists Docs after the push; a refused push must leave a.txt alone there.
        EXPECT_EQ(names_in(s, p.docs), c.docs_after) << c.behaviour;
        std::vector<std::string> uploaded;
        // Each dataset the phone received is one upload. without_token puts "*" where the token
        // stands, so names like ".korvel.upload.*.n.txt" can be written in the cases.
        for (const ObjectInfoDataset& d : p.rig.changes.record().object_infos)
            uploaded.push_back(without_token(d.filename));
        EXPECT_EQ(uploaded, c.uploaded_as) << c.behaviour;
        std::optional<uint32_t> a = find_named(s, p.docs, "a.txt");
        ASSERT_TRUE(a) << c.behaviour;
        // a.txt exists in every case, and its content tells whether it was replaced ("new
        // content") or not ("old!!").
        EXPECT_EQ(text_of(*s.find(*a)), c.a_txt) << c.behaviour;
        if (c.outcome == "ok") {
            // Takes the name after the last slash, e.g. "n.txt" from "/sdcard/Docs/n.txt". The
            // path cache keys it as "/Docs/n.txt", without /sdcard, and must give the handle the
            // phone holds under that name.
            std::string name = c.remote.substr(c.remote.rfind('/') + 1);
            EXPECT_EQ(p.dev.paths().find("/Docs/" + name), find_named(s, p.docs, name))
                << c.behaviour;
        }
    }
}

TEST(MtpPush, ReplacingSetsTheOldCopyAsideUntilTheNewOneHasItsName) {
    Phone p;
    std::string local = p.rig.local("upload.txt");
    write_file(local, "new content");
    std::vector<std::vector<std::string>> at_delete;
    // The hook runs as each command reaches the phone, so at DeleteObject it records the names
    // Docs holds at that moment.
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        if (r.code == op::DeleteObject) at_delete.push_back(names_in(p.rig.phone.store(), p.docs));
    });
    size_t before = p.rig.commands();
    ASSERT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")), "ok");
    std::vector<uint16_t> changes;
    // Listing queries are dropped so that only commands that change the phone are compared.
    for (uint16_t code : p.rig.codes_since(before))
        if (code != op::GetObjectHandles && code != op::GetObjectInfo &&
            code != op::GetObjectPropList)
            changes.push_back(code);
    // Upload under the hidden name, the old copy aside, the new one under
    // its name, the old one deleted last.
    EXPECT_EQ(changes,
              (std::vector<uint16_t>{op::SendObjectInfo, op::SendObject, op::SetObjectPropValue,
                                     op::SetObjectPropValue, op::DeleteObject}));
    // There is a single delete: the old copy's.
    ASSERT_EQ(at_delete.size(), 1u);
    // When the delete arrives, the old object sits under its hidden name and the new one already
    // holds a.txt. The old copy is therefore deleted only after the new one has its name.
    EXPECT_EQ(without_tokens(at_delete[0]),
              (std::vector<std::string>{".korvel.old.*.a.txt", "a.txt"}));
    // The deleted handle is p.a, the original a.txt object, not anything the push created.
    EXPECT_EQ(p.rig.changes.record().delete_requests, std::vector<uint32_t>{p.a});
}

TEST(MtpPush, AReplacementThatArrivedIncompleteKeepsTheOldCopy) {
    Phone p;
    // The phone keeps at most 3 bytes of any upload, so the new copy of the 11-byte "new content"
    // arrives short.
    p.rig.changes.behaviour().keep_at_most = 3;
    std::string local = p.rig.local("upload.txt");
    write_file(local, "new content");
    // The size check reads back what the phone holds, 3 of 11 here, and the replacement stops.
    EXPECT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")),
              "replace “a.txt”: the new copy is incomplete: the phone holds 3 of 11 bytes");
    // No hidden copy is left in Docs, and the object p.a still holds "old!!".
    EXPECT_EQ(names_in(p.rig.phone.store(), p.docs), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(text_of(*p.rig.phone.store().find(p.a)), "old!!");
}

TEST(MtpPush, OnlyAMissingNameCountsAsNothingToReplace) {
    Phone p;
    std::string local = p.rig.local("upload.txt");
    write_file(local, "new content");
    // The folder is known, its contents are not: finding a.txt needs a
    // listing, and that listing fails.
    ASSERT_TRUE(p.dev.objects().list_dir("/sdcard").ok());
    // The next GetObjectHandles, the listing of Docs, fails. push must report this rather than
    // take a.txt as absent and upload a new file.
    p.rig.phone.inject(answer(op::GetObjectHandles, 0x2002));
    EXPECT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")),
              "op 0x1007 → MTP response 0x2002");
    // No SendObjectInfo reached the phone, so nothing was uploaded.
    EXPECT_TRUE(p.rig.changes.record().object_infos.empty());
    EXPECT_EQ(names_in(p.rig.phone.store(), p.docs), std::vector<std::string>{"a.txt"});
}

TEST(MtpPush, AnUnreadableLocalFileIsNamed) {
    Phone p;
    std::string local = p.rig.local("absent.txt");
    // A missing local file is reported as a "read" failure naming the local path.
    EXPECT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")),
              "read " + local + ": No such file or directory");
}

TEST(MtpChanges, MkdirAndDelete) {
    struct Case {
        const char* behaviour;
        // The operation under test, run against the device. Its Status is turned into text by
        // outcome().
        std::function<Status(MtpDevice&)> change;
        std::string outcome;
        std::vector<std::string> top_after;
        std::vector<uint16_t> change_ops;
    } cases[] = {
        {"a new folder",
         [](MtpDevice& d) { return d.transfers().mkdir("/sdcard/New"); },
         "ok",
         {"Docs", "DCIM", "New"},
         {op::SendObjectInfo}},
        {"mkdir of the storage root",
         [](MtpDevice& d) { return d.transfers().mkdir("/sdcard"); },
         "refusing to create the storage root",
         {"Docs", "DCIM"},
         {}},
        {"mkdir of /",
         [](MtpDevice& d) { return d.transfers().mkdir("/"); },
         "invalid path /",
         {"Docs", "DCIM"},
         {}},
        {"a folder goes with one DeleteObject",
         [](MtpDevice& d) { return d.transfers().delete_entry("/sdcard/Docs"); },
         "ok",
         {"DCIM"},
         {op::DeleteObject}},
        {"delete of the storage root",
         [](MtpDevice& d) { return d.transfers().delete_entry("/sdcard"); },
         "refusing to delete the storage root",
         {"Docs", "DCIM"},
         {}},
        {"delete of /",
         [](MtpDevice& d) { return d.transfers().delete_entry("/"); },
         "refusing to delete the storage root",
         {"Docs", "DCIM"},
         {}},
        {"DeleteObject of handle 0 is never sent",
         [](MtpDevice& d) { return d.session().delete_object(0); },
         "refusing to delete object 0x00000000",
         {"Docs", "DCIM"},
         {}},
        {"DeleteObject of every object is never sent",
         [](MtpDevice& d) { return d.session().delete_object(0xFFFFFFFF); },
         "refusing to delete the storage root",
         {"Docs", "DCIM"},
         {}},
        {"a missing object",
         [](MtpDevice& d) { return d.transfers().delete_entry("/sdcard/Docs/gone.txt"); },
         "no such folder: gone.txt",
         {"Docs", "DCIM"},
         {}},
    };
    // Handle 0xFFFFFFFF is refused with the storage-root message and handle 0 with its own, and
    // neither sends DeleteObject. Deleting a folder takes one DeleteObject, not one per child.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        size_t before = p.rig.commands();
        EXPECT_EQ(outcome(c.change(p.dev)), c.outcome) << c.behaviour;
        // Top-level names in the phone's store after the change; every refused change must leave
        // Docs and DCIM.
        EXPECT_EQ(names_in(p.rig.phone.store(), ROOT_PARENT), c.top_after) << c.behaviour;
        std::vector<uint16_t> changes;
        // Only SendObjectInfo and DeleteObject are kept, so lookups made along the way do not
        // matter. Refused paths must send neither.
        for (uint16_t code : p.rig.codes_since(before))
            if (code == op::SendObjectInfo || code == op::DeleteObject) changes.push_back(code);
        EXPECT_EQ(changes, c.change_ops) << c.behaviour;
    }
}

TEST(MtpChanges, DeleteFailureNamesThePathAndChangesKeepTheCacheTrue) {
    Phone p;
    // Listing Docs fills the path cache, so /Docs/a.txt is known before the failing delete.
    ASSERT_TRUE(p.dev.objects().list_dir("/sdcard/Docs").ok());
    ASSERT_TRUE(p.dev.paths().contains("/Docs/a.txt"));
    // The next DeleteObject is refused. The delete's error then puts the path in front of the
    // operation and response codes.
    p.rig.phone.inject(answer(op::DeleteObject, 0x200F));
    EXPECT_EQ(outcome(p.dev.transfers().delete_entry("/sdcard/Docs/a.txt")),
              "delete /sdcard/Docs/a.txt: op 0x100b → MTP response 0x200f");

    // Deleting the folder must drop both it and its cached child from the path cache; a stale
    // entry would still resolve.
    ASSERT_TRUE(p.dev.transfers().delete_entry("/sdcard/Docs").ok());
    EXPECT_FALSE(p.dev.paths().contains("/Docs"));
    EXPECT_FALSE(p.dev.paths().contains("/Docs/a.txt"));
    // Making /Docs again gives a new handle, and the cache must map /Docs to it, not to the
    // deleted folder.
    ASSERT_TRUE(p.dev.transfers().mkdir("/sdcard/Docs").ok());
    // fresh is read from the phone's store by name, apart from the session's cache.
    uint32_t fresh = *find_named(p.rig.phone.store(), ROOT_PARENT, "Docs");
    EXPECT_EQ(p.dev.paths().find("/Docs"), fresh);
}

TEST(MtpRename, WithinAFolderAndBetweenFolders) {
    // The untouched contents of the two folders, used as the expected listings in every refused
    // case.
    const std::vector<std::string> docs{"a.txt", "taken.txt"}, dcim{"x.txt", "taken.txt"};
    struct Case {
        const char* behaviour;
        std::string from, to;
        std::string outcome;
        std::vector<uint16_t> change_ops;
        std::vector<std::string> docs_after, dcim_after;
    } cases[] = {
        {"a new name costs one SetObjectPropValue",
         "/sdcard/Docs/a.txt",
         "/sdcard/Docs/b.txt",
         "ok",
         {op::SetObjectPropValue},
         {"b.txt", "taken.txt"},
         dcim},
        {"another folder: a move under the old name, then a rename",
         "/sdcard/Docs/a.txt",
         "/sdcard/DCIM/b.txt",
         "ok",
         {op::MoveObject, op::SetObjectPropValue},
         {"taken.txt"},
         {"b.txt", "x.txt", "taken.txt"}},
        {"another folder, same name: only the move",
         "/Docs/a.txt",
         "/DCIM/a.txt",
         "ok",
         {op::MoveObject},
         {"taken.txt"},
         {"a.txt", "x.txt", "taken.txt"}},
        {"a name taken in the same folder",
         "/sdcard/Docs/a.txt",
         "/sdcard/Docs/taken.txt",
         "“taken.txt” already exists in the destination folder",
         {},
         docs,
         dcim},
        {"the old name taken in the destination",
         "/sdcard/Docs/taken.txt",
         "/sdcard/DCIM/new.txt",
         "move /sdcard/Docs/taken.txt → /sdcard/DCIM: “taken.txt” already exists in the "
         "destination folder",
         {},
         docs,
         dcim},
        {"the new name taken in the destination",
         "/sdcard/Docs/a.txt",
         "/sdcard/DCIM/x.txt",
         "“x.txt” already exists in the destination folder",
         {},
         docs,
         dcim},
        {"a folder into itself",
         "/sdcard/Docs",
         "/sdcard/Docs/Docs",
         "can't move “Docs” into itself",
         {},
         docs,
         dcim},
        {"a folder below itself, written differently",
         "/Docs",
         "/sdcard//Docs/Sub/Docs",
         "can't move “Docs” into itself",
         {},
         docs,
         dcim},
        {"the storage root",
         "/sdcard",
         "/sdcard/Docs/x",
         "refusing to move the storage root",
         {},
         docs,
         dcim},
        {"/ has no name", "/", "/x", "invalid path /", {}, docs, dcim},
        {"onto the storage root",
         "/sdcard/Docs/a.txt",
         "/sdcard",
         "refusing to move onto the storage root",
         {},
         docs,
         dcim},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        // Adds a second file to Docs and two to DCIM. This lets cases clash in the same folder,
        // and in the destination under either the old or the new name.
        p.rig.phone.store().add_file(p.docs, "taken.txt", bytes_of("t"));
        p.rig.phone.store().add_file(p.dcim, "x.txt", bytes_of("x"));
        p.rig.phone.store().add_file(p.dcim, "taken.txt", bytes_of("t"));
        size_t before = p.rig.commands();
        // A move to another folder goes under the source's own name first. So in the "old name
        // taken" case DCIM's taken.txt blocks it, though new.txt is free. Paths with or without
        // /sdcard, and with doubled slashes, are accepted alike.
        EXPECT_EQ(outcome(p.dev.transfers().rename(c.from, c.to)), c.outcome) << c.behaviour;
        std::vector<uint16_t> changes;
        // Keeps only commands that change the phone, in order, e.g. MoveObject then
        // SetObjectPropValue for a move that also renames.
        for (uint16_t code : p.rig.codes_since(before))
            if (code == op::MoveObject || code == op::SetObjectPropValue ||
                code == op::SendObjectInfo || code == op::DeleteObject)
                changes.push_back(code);
        EXPECT_EQ(changes, c.change_ops) << c.behaviour;
        EXPECT_EQ(names_in(p.rig.phone.store(), p.docs), c.docs_after) << c.behaviour;
        EXPECT_EQ(names_in(p.rig.phone.store(), p.dcim), c.dcim_after) << c.behaviour;
        // A rename or move keeps the handle, so resolving the new path must give p.a, the object
        // that was a.txt.
        if (c.outcome == "ok") {
            auto h = p.dev.objects().resolve(c.to);
            ASSERT_TRUE(h.ok()) << c.behaviour;
            EXPECT_EQ(*h, p.a) << c.behaviour;
        }
    }
}

TEST(MtpRename, ASourceNoLongerInItsFolderIsReported) {
    Phone p;
    // The listing puts a.txt in the cache.
    ASSERT_TRUE(p.dev.objects().list_dir("/sdcard/Docs").ok());
    // Removes a.txt on the phone's side, so the cached listing still shows it.
    p.rig.phone.locked([&](PhoneStore& s) { s.remove(p.a); });
    EXPECT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/a.txt", "/sdcard/DCIM/a.txt")),
              "/sdcard/Docs/a.txt is no longer on the phone");
    // No MoveObject was sent: the source's absence was found first.
    EXPECT_EQ(p.rig.changes.record().moves, 0);
}

TEST(MtpRename, APhoneRefusingTheNewNameIsReported) {
    // The name was free when checked and taken by the time the phone
    // renames: a phone that refuses duplicates says no.
    Phone p;
    // With this setting the phone refuses a rename to a name already present in the folder.
    p.rig.changes.behaviour().rename_duplicates = DuplicateNames::Refuse;
    // The hook adds b.txt as the rename command arrives, after the session's own check found the
    // name free.
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        if (r.code == op::SetObjectPropValue) p.rig.phone.store().add_file(p.docs, "b.txt", {});
    });
    EXPECT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/a.txt", "/sdcard/Docs/b.txt")),
              "rename to “b.txt” failed (MTP 0x2002)");
    // The refused rename leaves the object under its old name.
    EXPECT_EQ(p.rig.phone.store().find(p.a)->name, "a.txt");
}

TEST(MtpPush, APhoneThatRefusesRenamesStillGetsWholeFilesUnderTheirNames) {
    struct Case {
        const char* behaviour;
        std::string remote;
        std::vector<std::string> uploaded_as;  // the first push, then a second new file
        std::vector<std::string> docs_after;
    } cases[] = {
        {"a new file is sent again under its name, and the next one goes there at once",
         "/sdcard/Docs/n.txt",
         {".korvel.upload.*.n.txt", "n.txt", "m.txt"},
         {"a.txt", "n.txt", "m.txt"}},
        {"a replacement has a new copy stand in until the named one is in place",
         "/sdcard/Docs/a.txt",
         {".korvel.upload.*.a.txt", ".korvel.new.*.a.txt", "a.txt", "m.txt"},
         {"a.txt", "m.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        // Every rename is answered with a refusal.
        p.rig.phone.set_operation(
            phone_ops::SET_OBJECT_PROP_VALUE,
            {true, [](const PhoneRequest&) { return PhoneReply::rc(0x2005); }});
        std::string local = p.rig.local("upload.txt");
        write_file(local, "new content");
        // Both pushes must succeed even though renames are refused.
        EXPECT_EQ(outcome(p.dev.transfers().push(local, c.remote)), "ok") << c.behaviour;
        // A second push, to the new name m.txt, shows what the session learned: uploaded_as ends
        // with a plain "m.txt", sent with no hidden copy.
        EXPECT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/m.txt")), "ok")
            << c.behaviour;
        std::vector<std::string> uploaded;
        for (const ObjectInfoDataset& d : p.rig.changes.record().object_infos)
            uploaded.push_back(without_token(d.filename));
        EXPECT_EQ(uploaded, c.uploaded_as) << c.behaviour;
        PhoneStore& s = p.rig.phone.store();
        EXPECT_EQ(names_in(s, p.docs), c.docs_after) << c.behaviour;
        for (const std::string& name : c.docs_after) {
            // In the first case a.txt was never pushed and keeps "old!!". Every other name listed
            // must hold the new content.
            if (name == "a.txt" && !c.remote.ends_with("a.txt")) continue;
            EXPECT_EQ(text_of(*s.find(*find_named(s, p.docs, name))), "new content")
                << c.behaviour << ": " << name;
        }
    }
}

namespace {

// A fresh session, as after the phone was plugged in again: its first
// listing of /Docs mends what the cut left. The names and contents the
// phone then holds in /Docs, sorted.
std::vector<std::pair<std::string, std::string>> listed_afresh(Phone& p) {
    { MtpDevice closed = std::move(p.dev); }
    // Faults still queued, such as a cut that never fired, are cleared so they cannot hit the new
    // session.
    p.rig.phone.clear_faults();
    p.rig.phone.replug();
    // A new device object is a new session, so its first listing of Docs mends leftovers as after
    // a real reconnect.
    p.dev = p.rig.open();
    auto listed = p.dev.objects().list_dir("/sdcard/Docs");
    EXPECT_TRUE(listed.ok()) << listed.error().alt();
    std::vector<std::pair<std::string, std::string>> out;
    PhoneStore& s = p.rig.phone.store();
    // Reads the store directly, so the result shows what is on the phone, not what the session
    // believes.
    for (uint32_t h : s.children(STORAGE_INTERNAL, p.docs))
        out.emplace_back(s.find(h)->name, text_of(*s.find(h)));
    // Sorted by name, then content, so expected lists need not follow the store's order.
    std::sort(out.begin(), out.end());
    return out;
}

// Cuts the phone off in the data of the nth upload from now on.
void cut_in_send(Phone& p, int nth) {
    // The counter is shared with the hook the phone stores, so it keeps counting across commands
    // and lives as long as the hook.
    auto sends = std::make_shared<int>(0);
    // Captures p by reference. The hook lives in p's phone, so it cannot outlive p.
    p.rig.phone.add_command_hook([&p, sends, nth](const PhoneRequest& r) {
        // Counts SendObjectInfo commands. On the nth it queues a fault on the next SendObject, so
        // that upload's data phase is cut.
        if (r.code != op::SendObjectInfo || ++*sends != nth) return;
        Fault cut = fault(FaultKind::UnplugMidData, op::SendObject);
        cut.value = 3;
        p.rig.phone.inject(cut);
    });
}

}  // namespace

// On a phone that refuses renames and writes an upload over the file of its
// name (as umtprd does), a failed replacement leaves its checked new copy
// under a hidden name. The same upload again, cut while its own stand-in
// goes, never writes over that copy: a name an object holds is never drawn,
// even when the token source offers it first.
TEST(MtpPush, ARetryAfterAFailedReplacementNeverWritesOverTheCopyItLeft) {
    const std::string token = "00000000000000a1";
    struct Case {
        const char* behaviour;
        std::string left;                  // the whole new copy the failed replacement left
        std::optional<std::string> named;  // what is under a.txt, if anything
    } cases[] = {
        {"this version's copy beside a partial file", hidden_name(HiddenKind::New, token, "a.txt"),
         "earl"},
        {"this version's copy, nothing under the name",
         hidden_name(HiddenKind::New, token, "a.txt"), std::nullopt},
        {"an earlier version's copy beside a partial file", ".korvel-new-a.txt", "earl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        PhoneStore& s = p.rig.phone.store();
        // a.txt is removed, so each case alone decides what lies under the name.
        s.remove(p.a);
        // The planted copy holds "earlier new copy", and it must still be there whole after the
        // cut.
        s.add_file(p.docs, c.left, bytes_of("earlier new copy"));
        if (c.named) s.add_file(p.docs, "a.txt", bytes_of(*c.named));
        // With Overwrite, an upload to a name already present writes over that file rather than
        // adding another. Drawing a held hidden name would therefore destroy the copy.
        p.rig.changes.behaviour().upload_duplicates = DuplicateNames::Overwrite;
        p.rig.phone.set_operation(op::SetObjectPropValue, {true, [](const PhoneRequest&) {
                                                               return PhoneReply::rc(0x2005);
                                                           }});
        // The held token first, then fresh ones.
        auto draws = std::make_shared<uint64_t>(0);
        // The first draw gives 0xa1, the token written as "00000000000000a1" in the first two
        // cases' left copy. Each later draw gives 0xb2 plus the count after the increment: 0xb4,
        // then 0xb5, and so on.
        p.rig.upload_tokens = [draws] { return (*draws)++ == 0 ? 0xa1 : 0xb2 + *draws; };
        { MtpDevice closed = std::move(p.dev); }
        // Reopened so the platform carries upload_tokens, which only phones opened afterwards use.
        p.dev = p.rig.open();
        std::string local = p.rig.local("upload.txt");
        write_file(local, "new content");
        // The upload copy's send and its refused rename, then the stand-in's
        // send, cut.
        cut_in_send(p, 2);
        // The push must fail at the cut.
        EXPECT_NE(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")), "ok");

        // A new session's first listing of Docs has now run. The left copy must survive its
        // mending as well as the cut.
        std::vector<std::pair<std::string, std::string>> after = listed_afresh(p);
        bool whole_kept = std::any_of(after.begin(), after.end(), [&](const auto& named) {
            return named.first == c.left && named.second == "earlier new copy";
        });
        EXPECT_TRUE(whole_kept) << testing::PrintToString(after);

        // The retry must finish. A fresh listing must then show a.txt alone, with the new content,
        // and no hidden copy.
        ASSERT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")), "ok");
        EXPECT_EQ(listed_afresh(p),
                  (std::vector<std::pair<std::string, std::string>>{{"a.txt", "new content"}}));
    }
}

// Names of up to 254 UTF-16 units work with their hidden copies: each copy's
// name fits a PTP string whole (in the digest form where the long one would
// not), so no rename is sent under a cut name and the session never takes
// its read-back for a phone that refuses renames. A longer name is refused
// before anything is sent, naming it.
TEST(MtpPush, NamesUpTo254UnitsWorkWithTheirHiddenCopies) {
    // Builds a name of exactly `units` UTF-16 units when each unit string is one unit: units - 4
    // copies, then ".txt". For example, 240 gives 236 'x' and ".txt".
    auto name_of = [](size_t units, const std::string& unit) {
        std::string name;
        // i + 4 < units runs units - 4 times. "\xC3\xA9" is two UTF-8 bytes but one UTF-16 unit,
        // so the 244-unit name is 480 bytes plus ".txt".
        for (size_t i = 0; i + 4 < units; ++i) name += unit;
        return name + ".txt";
    };
    struct Case {
        const char* behaviour;
        std::string name;
        bool renames_refused;
        int cut_in_send;  // 0: none
        std::string outcome;
    } cases[] = {
        {"240 units", name_of(240, "x"), false, 0, "ok"},
        {"244 units, two bytes each", name_of(244, "\xC3\xA9"), false, 0, "ok"},
        {"249 units", name_of(249, "x"), false, 0, "ok"},
        {"254 units", name_of(254, "x"), false, 0, "ok"},
        {"254 units on a phone that refuses renames", name_of(254, "x"), true, 0, "ok"},
        {"254 units on a phone that refuses renames, cut as the file goes under its name",
         name_of(254, "x"), true, 3, "cut"},
        {"255 units", name_of(255, "x"), false, 0,
         "“" + name_of(255, "x") + "” is too long for the phone (255 UTF-16 units; at most 254)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        PhoneStore& s = p.rig.phone.store();
        // The name already holds a file, so every push here is a replacement.
        s.add_file(p.docs, c.name, bytes_of("old long"));
        if (c.renames_refused)
            p.rig.phone.set_operation(op::SetObjectPropValue, {true, [](const PhoneRequest&) {
                                                                   return PhoneReply::rc(0x2005);
                                                               }});
        // On a phone that refuses renames, the third SendObjectInfo of a replacement is the send
        // under the real name, and its data is cut.
        if (c.cut_in_send) cut_in_send(p, c.cut_in_send);
        std::string local = p.rig.local("upload.txt");
        write_file(local, "new content");
        std::string pushed = outcome(p.dev.transfers().push(local, "/sdcard/Docs/" + c.name));
        if (c.outcome == "cut") {
            // A cut's error text is not fixed; only the failure is checked.
            EXPECT_NE(pushed, "ok");
        } else {
            EXPECT_EQ(pushed, c.outcome);
        }
        // Every dataset sent, real or hidden, must fit a PTP string. Its name must be the target
        // or a hidden copy that stands for it.
        for (const ObjectInfoDataset& d : p.rig.changes.record().object_infos) {
            EXPECT_LE(ptp_string_units(d.filename), PTP_STRING_MAX_UNITS);
            std::optional<HiddenCopy> hidden = hidden_copy(d.filename);
            EXPECT_TRUE(d.filename == c.name || (hidden && hidden->stands_for(c.name)))
                << d.filename;
        }
        // Only the too-long refusal starts with the quote mark, and no dataset reached the phone
        // for it.
        if (c.outcome.starts_with("“")) {
            EXPECT_TRUE(p.rig.changes.record().object_infos.empty());
            continue;
        }
        if (!c.renames_refused) {
            // The session still renames: the next new file goes through its
            // upload copy.
            ASSERT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/m.txt")), "ok");
            EXPECT_EQ(without_token(p.rig.changes.record().object_infos.back().filename),
                      ".korvel.upload.*.m.txt");
        }
        std::vector<std::pair<std::string, std::string>> after = listed_afresh(p);
        if (c.outcome == "cut") {
            // The stand-in, whole, stays listed beside the partial file.
            bool whole_hidden = std::any_of(after.begin(), after.end(), [&](const auto& named) {
                std::optional<HiddenCopy> hidden = hidden_copy(named.first);
                return hidden && hidden->stands_for(c.name) && named.second == "new content";
            });
            EXPECT_TRUE(whole_hidden) << testing::PrintToString(after);
            // The next upload of the name finishes the job.
            ASSERT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/" + c.name)), "ok");
            after = listed_afresh(p);
            // After the finishing push Docs holds the original a.txt and the long name, with no
            // hidden copy.
            EXPECT_EQ(after, (std::vector<std::pair<std::string, std::string>>{
                                 {"a.txt", "old!!"}, {c.name, "new content"}}));
            continue;
        }
        std::vector<std::pair<std::string, std::string>> expected = {{"a.txt", "old!!"},
                                                                     {c.name, "new content"}};
        if (!c.renames_refused) expected.emplace_back("m.txt", "new content");
        // Sorted like listed_afresh's result, since m.txt is added last but sorts before the long
        // name.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected);
    }
}

// The kept listing says a.txt is the object it was; on the phone it has
// since been renamed, moved or deleted (as an event taken for Korvel's own
// echo would leave it). Before the replacement sets it aside or deletes it,
// the phone is asked, and says otherwise: the object is left as it is, and
// the file goes under its name as the phone's listing now tells.
TEST(MtpPush, AFileChangedOnThePhoneSinceItWasListedIsNeverTakenForTheOneReplaced) {
    struct Case {
        const char* behaviour;
        bool renames_refused;
        std::function<void(Phone&)> meanwhile;
        std::vector<std::string> docs_after;
    } cases[] = {
        {"renamed on the phone",
         false,
         [](Phone& p) { p.rig.phone.store().find(p.a)->name = "renamed-by-user.txt"; },
         {"a.txt", "renamed-by-user.txt"}},
        {"renamed, on a phone that refuses renames",
         true,
         [](Phone& p) { p.rig.phone.store().find(p.a)->name = "renamed-by-user.txt"; },
         {"a.txt", "renamed-by-user.txt"}},
        {"moved into another folder",
         false,
         [](Phone& p) { p.rig.phone.store().find(p.a)->parent = p.dcim; },
         {"a.txt"}},
        {"deleted, another file put under the name",
         false,
         [](Phone& p) {
             p.rig.phone.store().remove(p.a);
             p.rig.phone.store().add_file(p.docs, "a.txt", bytes_of("theirs"));
         },
         {"a.txt"}},
        {"a hidden copy of the name renamed on the phone",
         false,
         [](Phone& p) {
             PhoneStore& s = p.rig.phone.store();
             s.find(*find_named(s, p.docs, ".korvel-new-a.txt"))->name = "mine.txt";
         },
         {"a.txt", "mine.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        // Only the hidden-copy case expects mine.txt last, so its last expected name marks that
        // case.
        bool hidden_copy_renamed = c.docs_after.back() == "mine.txt";
        // That case plants an earlier-form hidden new copy of a.txt for `meanwhile` to rename.
        if (hidden_copy_renamed)
            p.rig.phone.store().add_file(p.docs, ".korvel-new-a.txt", bytes_of("an earlier copy"));
        if (c.renames_refused)
            p.rig.phone.set_operation(op::SetObjectPropValue, {true, [](const PhoneRequest&) {
                                                                   return PhoneReply::rc(0x2005);
                                                               }});
        std::string local = p.rig.local("upload.txt");
        write_file(local, "new content");
        // The listing records a.txt as p.a. The changes below make that record stale without the
        // session seeing them.
        ASSERT_TRUE(p.dev.objects().list_dir("/sdcard/Docs").ok());
        // On the refusing phone, a first push of m.txt teaches the session that renames fail.
        // m.txt is then removed and Docs listed again, so only the staleness under test remains.
        if (c.renames_refused) {
            ASSERT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/m.txt")), "ok");
            p.rig.phone.store().remove(*find_named(p.rig.phone.store(), p.docs, "m.txt"));
            ASSERT_TRUE(p.dev.objects().list_dir("/sdcard/Docs").ok());
        }
        c.meanwhile(p);
        // The push must still succeed and put the new content under a.txt.
        EXPECT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")), "ok");
        PhoneStore& s = p.rig.phone.store();
        std::vector<std::string> names = names_in(s, p.docs);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.docs_after);
        EXPECT_EQ(text_of(*s.find(*find_named(s, p.docs, "a.txt"))), "new content");
        if (hidden_copy_renamed) {
            EXPECT_EQ(text_of(*s.find(*find_named(s, p.docs, "mine.txt"))), "an earlier copy");
            continue;
        }
        // The object the listing took for a.txt, wherever it is now.
        if (const PhoneObject* earlier = s.find(p.a)) {
            EXPECT_EQ(text_of(*earlier), "old!!");
        } else {
            // This branch is allowed only in the one case that removed p.a itself.
            EXPECT_STREQ(c.behaviour, "deleted, another file put under the name");
        }
    }
}

TEST(MtpPush, LeftoversOfFailedUploadsGoWhenTheFolderIsNextSeen) {
    Phone p;
    PhoneStore& s = p.rig.phone.store();
    // Upload copies in the earlier naming form. The push's first listing of Docs this session
    // deletes them.
    s.add_file(p.docs, ".korvel-upload-old.bin", bytes_of("half"));
    s.add_file(p.docs, ".korvel-upload-n.txt", bytes_of("ne"));
    std::string local = p.rig.local("upload.txt");
    write_file(local, "new content");
    ASSERT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/n.txt")), "ok");
    // Only a.txt and the pushed n.txt remain.
    EXPECT_EQ(names_in(s, p.docs), (std::vector<std::string>{"a.txt", "n.txt"}));

    // Leftovers come from cuts, and a cut ends the session: a folder is
    // mended once a session, and one that shows up later waits for the next.
    s.add_file(p.docs, ".korvel-upload-x.jpg", bytes_of("x"));
    auto listed = p.dev.objects().list_dir("/sdcard/Docs");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    // The leftover added later is still listed in this session, beside a.txt and n.txt.
    EXPECT_EQ(listed->size(), 3u);
    { MtpDevice closed = std::move(p.dev); }
    // A new session's first listing mends Docs again.
    p.dev = p.rig.open();
    listed = p.dev.objects().list_dir("/sdcard/Docs");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(names_in(s, p.docs), (std::vector<std::string>{"a.txt", "n.txt"}));
}

TEST(MtpPush, ALeftoverRenamedOnThePhoneSinceTheListingStays) {
    // Someone renames the leftover on the phone between the listing and the
    // tidy's next command about it: the phone, asked just before the
    // delete, no longer calls it a hidden copy, and it stays.
    Phone p;
    PhoneStore& s = p.rig.phone.store();
    const uint32_t left = s.add_file(p.docs, ".korvel-upload-x.jpg", bytes_of("x"));
    // Counts commands whose first parameter is the leftover's handle, and renames it on the second
    // one. `seen` lives in the mutable lambda.
    p.rig.phone.add_command_hook([&s, left, seen = 0](const PhoneRequest& r) mutable {
        // The first command about it is the listing's own question.
        if (!r.params.empty() && r.params.front() == left && ++seen == 2)
            s.find(left)->name = "x.jpg";
    });
    auto listed = p.dev.objects().list_dir("/sdcard/Docs");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    // Asked again just before the delete, the phone gave the new name, so the leftover was not
    // deleted.
    ASSERT_NE(s.find(left), nullptr) << "the renamed file was deleted";
    EXPECT_EQ(names_in(s, p.docs), (std::vector<std::string>{"a.txt", "x.jpg"}));
}

namespace {

// A name of 254 UTF-16 units, whose hidden copies take the digest form.
const std::string kLongName = std::string(250, 'y') + ".txt";
// The fixed token used to build digest-form hidden names of kLongName in the cases.
const std::string kToken = "00000000000000a1";

// A file or folder planted in Docs before the listing. A folder gets an "inside.txt" and ignores
// `content`.
struct Planted {
    std::string name;
    bool folder = false;
    std::string content;
};

}  // namespace

// What a session's first listing of a folder does with what cut uploads may
// have left there, beside /Docs/a.txt ("old!!"); names for b.txt have no
// object under b.txt. Only files are ours: a folder named like a hidden copy
// stays with all it holds, and a folder under the name holds no copy of it.
TEST(MtpPush, AListingMendsWhatCutsLeftAndNothingElse) {
    using Listing = std::vector<std::pair<std::string, std::string>>;  // name, content or "/"
    // Each case plants names in Docs and may make the phone refuse renames or deletes. It lists
    // Docs once, then compares both the store and the listing with `after`, where "/" marks a
    // folder.
    struct Case {
        const char* behaviour;
        std::vector<Planted> planted;
        bool renames_refused;
        bool deletes_refused;
        Listing after;
    } cases[] = {
        {"an upload copy goes",
         {{".korvel-upload-a.txt", false, "hal"}},
         false,
         false,
         {{"a.txt", "old!!"}}},
        {"an old copy goes once its name has a file",
         {{".korvel-old-a.txt", false, "older"}},
         false,
         false,
         {{"a.txt", "old!!"}}},
        {"an old copy whose name has nothing takes it back",
         {{".korvel-old-b.txt", false, "b whole"}},
         false,
         false,
         {{"a.txt", "old!!"}, {"b.txt", "b whole"}}},
        {"a new copy beside a file of its name stays, since either may be partial",
         {{".korvel-new-a.txt", false, "new whole"}},
         false,
         false,
         {{".korvel-new-a.txt", "new whole"}, {"a.txt", "old!!"}}},
        {"a new copy whose name has nothing takes it back",
         {{".korvel-new-b.txt", false, "b new"}},
         false,
         false,
         {{"a.txt", "old!!"}, {"b.txt", "b new"}}},
        {"an earlier version's kept copy beside a file of its name stays",
         {{".korvel-kept-a.txt", false, "kept"}},
         false,
         false,
         {{".korvel-kept-a.txt", "kept"}, {"a.txt", "old!!"}}},
        {"an earlier version's kept copy whose name has nothing takes it back",
         {{".korvel-kept-b.txt", false, "b kept"}},
         false,
         false,
         {{"a.txt", "old!!"}, {"b.txt", "b kept"}}},
        {"a folder named like an upload copy stays",
         {{".korvel-upload-x", true, ""}},
         false,
         false,
         {{".korvel-upload-x", "/"}, {"a.txt", "old!!"}}},
        {"a folder named like an old copy stays beside a file of its name",
         {{".korvel-old-a.txt", true, ""}},
         false,
         false,
         {{".korvel-old-a.txt", "/"}, {"a.txt", "old!!"}}},
        {"folders named like new or kept copies never take the name",
         {{".korvel-new-b.txt", true, ""}, {".korvel-kept-c.txt", true, ""}},
         false,
         false,
         {{".korvel-kept-c.txt", "/"}, {".korvel-new-b.txt", "/"}, {"a.txt", "old!!"}}},
        {"a folder under the name holds no copy of it: hidden copies stay",
         {{"b.txt", true, ""},
          {".korvel-old-b.txt", false, "b old"},
          {".korvel-new-b.txt", false, "b new"}},
         false,
         false,
         {{".korvel-new-b.txt", "b new"},
          {".korvel-old-b.txt", "b old"},
          {"a.txt", "old!!"},
          {"b.txt", "/"}}},
        {"a prefix alone is a name of the user's",
         {{".korvel-upload-", false, "mine"}, {".korvel-old-", false, "mine too"}},
         false,
         false,
         {{".korvel-old-", "mine too"}, {".korvel-upload-", "mine"}, {"a.txt", "old!!"}}},
        // This version's names, with tokens fixed here.
        {"an upload copy of this version goes",
         {{".korvel.upload.00000000000000a1.a.txt", false, "hal"}},
         false,
         false,
         {{"a.txt", "old!!"}}},
        {"an old copy of this version goes once its name has a file",
         {{".korvel.old.00000000000000a1.a.txt", false, "older"}},
         false,
         false,
         {{"a.txt", "old!!"}}},
        {"an old copy of this version whose name has nothing takes it back",
         {{".korvel.old.00000000000000a1.b.txt", false, "b whole"}},
         false,
         false,
         {{"a.txt", "old!!"}, {"b.txt", "b whole"}}},
        {"a new copy of this version whose name has nothing takes it back",
         {{".korvel.new.00000000000000a1.b.txt", false, "b new"}},
         false,
         false,
         {{"a.txt", "old!!"}, {"b.txt", "b new"}}},
        {"beside an old copy a new copy never takes the name; the old one does (old listed first)",
         {{".korvel.old.00000000000000a1.b.txt", false, "b old"},
          {".korvel.new.00000000000000b2.b.txt", false, "b n"}},
         false,
         false,
         {{".korvel.new.00000000000000b2.b.txt", "b n"}, {"a.txt", "old!!"}, {"b.txt", "b old"}}},
        {"beside an old copy a new copy never takes the name; the old one does (new listed first)",
         {{".korvel.new.00000000000000b2.b.txt", false, "b n"},
          {".korvel.old.00000000000000a1.b.txt", false, "b old"}},
         false,
         false,
         {{".korvel.new.00000000000000b2.b.txt", "b n"}, {"a.txt", "old!!"}, {"b.txt", "b old"}}},
        {"so too with an earlier version's names",
         {{".korvel-new-b.txt", false, "b n"}, {".korvel-old-b.txt", false, "b old"}},
         false,
         false,
         {{".korvel-new-b.txt", "b n"}, {"a.txt", "old!!"}, {"b.txt", "b old"}}},
        {"two new copies of a name with nothing, either may be partial: both stay",
         {{".korvel.new.00000000000000a1.b.txt", false, "b new"},
          {".korvel-kept-b.txt", false, "b n"}},
         false,
         false,
         {{".korvel-kept-b.txt", "b n"},
          {".korvel.new.00000000000000a1.b.txt", "b new"},
          {"a.txt", "old!!"}}},
        {"two old copies of a name with nothing, which is later unknown: both stay",
         {{".korvel.old.00000000000000a1.b.txt", false, "b old"},
          {".korvel.old.00000000000000b2.b.txt", false, "b older"}},
         false,
         false,
         {{".korvel.old.00000000000000a1.b.txt", "b old"},
          {".korvel.old.00000000000000b2.b.txt", "b older"},
          {"a.txt", "old!!"}}},
        {"nor does a new copy beside two old copies",
         {{".korvel.old.00000000000000a1.b.txt", false, "b old"},
          {".korvel.new.00000000000000c3.b.txt", false, "b n"},
          {".korvel.old.00000000000000b2.b.txt", false, "b older"}},
         false,
         false,
         {{".korvel.new.00000000000000c3.b.txt", "b n"},
          {".korvel.old.00000000000000a1.b.txt", "b old"},
          {".korvel.old.00000000000000b2.b.txt", "b older"},
          {"a.txt", "old!!"}}},
        {"a digest-form old copy goes once a file has the name of that digest",
         {{kLongName, false, "long"},
          {hidden_name(HiddenKind::Old, kToken, kLongName), false, "lo"}},
         false,
         false,
         {{"a.txt", "old!!"}, {kLongName, "long"}}},
        {"a digest-form new copy whose name nothing holds stays listed: its name is not known",
         {{hidden_name(HiddenKind::New, kToken, kLongName), false, "long new"}},
         false,
         false,
         {{hidden_name(HiddenKind::New, kToken, kLongName), "long new"}, {"a.txt", "old!!"}}},
        {"a digest-form upload copy goes, its name known or not",
         {{hidden_name(HiddenKind::Upload, kToken, kLongName), false, "lo"}},
         false,
         false,
         {{"a.txt", "old!!"}}},
        {"names like ours but without a token, or with a broken digest, are the user's",
         {{".korvel.old.b.txt", false, "mine"},
          {".korvel.new.00000000000000a1#b.txt", false, "mine too"}},
         false,
         false,
         {{".korvel.new.00000000000000a1#b.txt", "mine too"},
          {".korvel.old.b.txt", "mine"},
          {"a.txt", "old!!"}}},
        {"on a phone that refuses renames an old copy stays listed",
         {{".korvel-old-b.txt", false, "b old"}},
         true,
         false,
         {{".korvel-old-b.txt", "b old"}, {"a.txt", "old!!"}}},
        {"on a phone that refuses DeleteObject the set-aside copy stays listed",
         {{".korvel-old-a.txt", false, "older"}, {".korvel-upload-a.txt", false, "hal"}},
         false,
         true,
         {{".korvel-old-a.txt", "older"}, {".korvel-upload-a.txt", "hal"}, {"a.txt", "old!!"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        PhoneStore& s = p.rig.phone.store();
        std::vector<uint32_t> inside;
        for (const Planted& planted : c.planted) {
            // Each planted folder gets a file inside, kept in `inside`, so the test can check that
            // nothing in a folder named like a hidden copy is deleted.
            if (planted.folder) {
                uint32_t folder = s.add_folder(p.docs, planted.name);
                inside.push_back(s.add_file(folder, "inside.txt", bytes_of("theirs")));
            } else {
                s.add_file(p.docs, planted.name, bytes_of(planted.content));
            }
        }
        auto refuse = [](const PhoneRequest&) { return PhoneReply::rc(0x2005); };
        if (c.renames_refused) p.rig.phone.set_operation(op::SetObjectPropValue, {true, refuse});
        if (c.deletes_refused) p.rig.phone.set_operation(op::DeleteObject, {false, refuse});

        // The first listing of Docs this session mends what cuts left: each copy is deleted, takes
        // its name back, or stays.
        auto listed = p.dev.objects().list_dir("/sdcard/Docs");
        ASSERT_TRUE(listed.ok()) << listed.error().alt();
        Listing stored;
        // Read from the phone's store directly, with folders shown as "/".
        for (uint32_t h : s.children(STORAGE_INTERNAL, p.docs)) {
            const PhoneObject* o = s.find(h);
            stored.emplace_back(o->name, o->is_dir() ? "/" : text_of(*o));
        }
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, c.after);
        // The listing returned must show the same names as the store after mending. A copy that
        // took its name back is listed under that name, and a deleted one not at all.
        std::vector<std::string> shown, expected;
        for (const Entry& e : *listed) shown.push_back(e.name);
        for (const auto& [name, content] : c.after) expected.push_back(name);
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, expected);
        // Every file inside a planted folder survives.
        for (uint32_t h : inside) EXPECT_NE(s.find(h), nullptr);
    }
}

// A push finds the hidden copies of its name beside it and, once the phone
// holds the new file whole under the name, deletes the files among them; a
// folder named like one is never taken for a copy.
TEST(MtpPush, APlacedFileEndsItsNamesHiddenCopiesButNoFolder) {
    struct Case {
        const char* behaviour;
        bool renames_refused;
    } cases[] = {
        {"on a phone that takes renames", false},
        {"on a phone that refuses them", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        PhoneStore& s = p.rig.phone.store();
        // Listed once this session already: the push finds them itself.
        ASSERT_TRUE(p.dev.objects().list_dir("/sdcard/Docs").ok());
        // An earlier-form new copy and kept copy of a.txt, both files, which the push deletes once
        // a.txt is in place.
        s.add_file(p.docs, ".korvel-new-a.txt", bytes_of("an earlier new copy"));
        s.add_file(p.docs, ".korvel-kept-a.txt", bytes_of("an earlier kept copy"));
        // Folders named like old and upload copies, one holding a file; both must stay.
        uint32_t folder = s.add_folder(p.docs, ".korvel-old-a.txt");
        uint32_t inside = s.add_file(folder, "inside.txt", bytes_of("theirs"));
        s.add_folder(p.docs, ".korvel-upload-a.txt");
        // Made behind this session's back: as the phone's events about them
        // would, the cached lists go.
        p.dev.objects().drop_folders();
        if (c.renames_refused)
            p.rig.phone.set_operation(op::SetObjectPropValue, {true, [](const PhoneRequest&) {
                                                                   return PhoneReply::rc(0x2005);
                                                               }});
        std::string local = p.rig.local("upload.txt");
        write_file(local, "new content");
        ASSERT_EQ(outcome(p.dev.transfers().push(local, "/sdcard/Docs/a.txt")), "ok");
        std::vector<std::string> names = names_in(s, p.docs);
        std::sort(names.begin(), names.end());
        // Only the two folders and a.txt remain; both hidden files are gone.
        EXPECT_EQ(names,
                  (std::vector<std::string>{".korvel-old-a.txt", ".korvel-upload-a.txt", "a.txt"}));
        EXPECT_EQ(text_of(*s.find(*find_named(s, p.docs, "a.txt"))), "new content");
        // The file inside the folder named like an old copy still exists.
        EXPECT_NE(s.find(inside), nullptr);
    }
}

// Every object a push makes, renames or deletes on its way mends the folder's
// cached children as the phone answers: whatever step it ends at, the next
// look at the folder, served from the cache, holds what the phone holds.
// Renames the phone answers OK without doing are no failed command, so
// nothing else would drop the cache.
TEST(MtpPush, EveryStepOfAPlacementKeepsTheCachedFolderTrue) {
    struct Case {
        const char* behaviour;
        const char* name;
        // The renames (1 first) the phone answers OK and leaves undone.
        std::vector<int> undone;
        bool stale;  // a hidden new copy of the name lies beside it
        bool ok;
    } cases[] = {
        {"a replacement by renames", "a.txt", {}, true, true},
        {"the old copy's rename aside undone: replaced without renames", "a.txt", {1}, false, true},
        {"the new copy's rename and the way back undone: the old copy stays hidden",
         "a.txt",
         {2, 3},
         false,
         false},
        {"a new file's rename undone: uploaded again under its name", "b.txt", {1}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p;
        PhoneStore& s = p.rig.phone.store();
        // In the stale case, an earlier-form hidden new copy lies beside a.txt. The push deletes
        // it too, and the cache must drop it.
        if (c.stale) s.add_file(p.docs, ".korvel-new-a.txt", bytes_of("an earlier new copy"));
        // The listing fills the cache of Docs' children that the check below reads.
        ASSERT_TRUE(p.dev.objects().list_dir("/sdcard/Docs").ok());
        // The phone's own rename handler, copied so the wrapper can pass on renames it does not
        // fake.
        PhoneOperation set = *p.rig.phone.operation(op::SetObjectPropValue);
        int renames = 0;
        p.rig.phone.set_operation(op::SetObjectPropValue,
                                  {true, [&, set](const PhoneRequest& r) {
                                       ++renames;
                                       if (std::count(c.undone.begin(), c.undone.end(), renames))
                                           return PhoneReply::rc(rc::OK);
                                       return set.run(r);
                                   }});
        std::string local = p.rig.local("upload.txt");
        write_file(local, "new content");
        // With the second and third renames faked the push reports failure; the other cases
        // succeed.
        EXPECT_EQ(p.dev.transfers().push(local, std::string("/sdcard/Docs/") + c.name).ok(), c.ok);

        // No command may be sent between here and the read-back: children must come from the
        // cache.
        size_t before = p.rig.commands();
        auto cached = p.dev.objects().children(p.docs);
        ASSERT_TRUE(cached.ok());
        EXPECT_EQ(p.rig.commands(), before) << "the folder was listed again, not served cached";
        // `seen` holds the cache's (handle, name) pairs and `held` the store's. Sorted, they must
        // be equal, whatever step the push ended at.
        std::vector<std::pair<uint32_t, std::string>> seen, held;
        for (const Child& k : *cached) seen.emplace_back(k.handle, k.name);
        for (uint32_t h : s.children(STORAGE_INTERNAL, p.docs))
            held.emplace_back(h, s.find(h)->name);
        std::sort(seen.begin(), seen.end());
        std::sort(held.begin(), held.end());
        EXPECT_EQ(seen, held);
    }
}
