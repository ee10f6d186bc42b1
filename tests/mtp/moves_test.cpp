// Moves between folders: the phone's many answers to MoveObject, the copy
// fallback and what it must never delete.
#include "mtp/moves.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/temp_dir.hpp"
#include "mtp/codes.hpp"
#include "tests/mtp/transfer_rig.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;

namespace {

// /Docs/a.txt ("old!!"), /Docs/Trip/{p1.jpg, Sub/p2.jpg} and an empty /DCIM.
struct Phone {
    // The body runs after every member initializer, so the answer is set after the device is
    // opened and before any move.
    explicit Phone(MoveAnswer answer) { rig.changes.behaviour().move = answer; }
    TransferRig rig;
    PhoneStore& store = rig.phone.store();
    // ROOT_PARENT puts a folder at the top of the storage.
    uint32_t docs = store.add_folder(ROOT_PARENT, "Docs");
    uint32_t a = store.add_file(docs, "a.txt", bytes_of("old!!"));
    uint32_t trip = store.add_folder(docs, "Trip");
    uint32_t p1 = store.add_file(trip, "p1.jpg", bytes_of("photo one"));
    uint32_t sub = store.add_folder(trip, "Sub");
    uint32_t p2 = store.add_file(sub, "p2.jpg", bytes_of("photo two"));
    uint32_t dcim = store.add_folder(ROOT_PARENT, "DCIM");
    // Declared last, so the device opens on the full tree built above.
    MtpDevice dev = rig.open();

    // The tree below `folder` as "name" and "folder/name=content" lines.
    std::vector<std::string> tree(uint32_t folder, const std::string& prefix = "") {
        // Depth-first, with each folder line followed by its contents under the folder's prefix.
        // Order is whatever store.children returns.
        std::vector<std::string> out;
        for (uint32_t h : store.children(0xFFFFFFFF, folder)) {
            const PhoneObject& o = *store.find(h);
            if (o.is_dir()) {
                out.push_back(prefix + o.name + "/");
                for (std::string& line : tree(h, prefix + o.name + "/")) out.push_back(line);
            } else {
                out.push_back(prefix + o.name + "=" + text_of(o));
            }
        }
        return out;
    }
    // Keeps only commands that change the phone, so the expectations don't depend on how many
    // listings or lookups a move makes.
    std::vector<uint16_t> change_ops(size_t since) {
        std::vector<uint16_t> out;
        for (uint16_t code : rig.codes_since(since))
            if (code == op::MoveObject || code == op::SendObjectInfo || code == op::SendObject ||
                code == op::DeleteObject || code == op::SetObjectPropValue)
                out.push_back(code);
        return out;
    }
};

// Trip's contents as tree(trip) prints them.
const std::vector<std::string> kTrip{"p1.jpg=photo one", "Sub/", "Sub/p2.jpg=photo two"};

// MoveOps whose folder listings a test writes; files and folders it makes get
// handles from 1000 on.
struct ScriptedOps final : MoveOps {
    // Scripted per case. Handles come only from listings, never from a real store.
    std::function<std::vector<Child>(uint32_t)> listing;
    uint32_t next = 1000;
    std::vector<uint32_t> deleted;

    // Creating a folder and copying a file both take the next handle, so handles run 1000, 1001
    // and so on in creation order.
    Result<uint32_t> create_folder(uint32_t, const std::string&) override { return next++; }
    Status delete_handle(uint32_t h) override {
        deleted.push_back(h);
        return {};
    }
    Result<std::vector<Child>> list_children(uint32_t folder) override { return listing(folder); }
    Result<uint32_t> copy_file_into(uint32_t, uint32_t, const std::string&) override {
        return next++;
    }
    // Always the answer that the first test's log shows leading to a copy, so copy_tree's logic is
    // exercised.
    Result<uint16_t> move_raw(uint32_t, uint32_t) override { return uint16_t{0x2005}; }
};

// A folder child of size 0.
Child folder(uint32_t handle, std::string name) {
    return Child{handle, std::move(name), true, 0, {}};
}

}  // namespace

TEST(MtpMove, EveryAnswerToMoveObjectEndsInOnePlace) {
    const std::string kCopying = "MoveObject(“a.txt”) → 0x2005; copying instead";
    const std::string kNothing =
        "MoveObject(“a.txt”) answered OK but nothing moved; copying instead";
    // The fallback after a failed or empty move: the rejected MoveObject, upload of info and data,
    // a property set, then deletion of the source.
    const std::vector<uint16_t> kCopy{op::MoveObject, op::SendObjectInfo, op::SendObject,
                                      op::SetObjectPropValue, op::DeleteObject};
    struct Case {
        const char* behaviour;
        MoveAnswer answer;
        std::string outcome;
        std::vector<uint16_t> change_ops;
        std::vector<std::string> dcim_after;
        bool same_handle;
        std::string debug;
    } cases[] = {
        {"a correct move keeps the handle",
         MoveAnswer::Correct,
         "ok",
         {op::MoveObject},
         {"a.txt=old!!"},
         true,
         ""},
        {"a move under a new handle takes the one found in the destination",
         MoveAnswer::NewHandle,
         "ok",
         {op::MoveObject},
         {"a.txt=old!!"},
         false,
         ""},
        {"OK while nothing moved: copied, then the source deleted",
         MoveAnswer::NothingMoved,
         "ok",
         kCopy,
         {"a.txt=old!!"},
         false,
         kNothing},
        {"a refusal: copied, then the source deleted",
         MoveAnswer::Refused,
         "ok",
         kCopy,
         {"a.txt=old!!"},
         false,
         kCopying},
        {"a move that shows late is copied, and the late move finds nothing",
         MoveAnswer::Delayed,
         "ok",
         kCopy,
         {"a.txt=old!!"},
         false,
         kNothing},
        {"OK after copying leaves it in both folders",
         MoveAnswer::Copied,
         "move /sdcard/Docs/a.txt → /sdcard/DCIM: the phone reported moving “a.txt” but it is "
         "now in both folders",
         {op::MoveObject},
         {"a.txt=old!!"},
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Phone p(c.answer);
        // Set for every case. The 20 listings below give a late move its chance to land.
        p.rig.changes.behaviour().move_delay = 30;
        p.rig.env.set("KORVEL_MTP_DEBUG", "");
        // Commands before the move are left out of change_ops.
        size_t before = p.rig.commands();
        testing::internal::CaptureStderr();
        Status moved = p.dev.transfers().rename("/sdcard/Docs/a.txt", "/sdcard/DCIM/a.txt");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome(moved), c.outcome) << c.behaviour;
        EXPECT_EQ(p.change_ops(before), c.change_ops) << c.behaviour;
        // Enough later commands for a late move to land.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.dev.objects().list_dir("/sdcard/DCIM").ok());
        EXPECT_EQ(p.tree(p.dcim), c.dcim_after) << c.behaviour;
        // Only Copied leaves the file in Docs; every other answer ends with exactly one a.txt, in
        // DCIM.
        bool in_source = find_named(p.store, p.docs, "a.txt").has_value();
        EXPECT_EQ(in_source, c.answer == MoveAnswer::Copied) << c.behaviour;
        if (moved.ok()) {
            uint32_t now = *find_named(p.store, p.dcim, "a.txt");
            // The path table must resolve the new place to the handle that the store really holds.
            EXPECT_EQ(p.dev.paths().find("/DCIM/a.txt"), now) << c.behaviour;
            // Only a correct move keeps the original handle.
            EXPECT_EQ(now == p.a, c.same_handle) << c.behaviour;
        }
        if (!c.debug.empty()) {
            EXPECT_NE(log.find("[mtp] " + c.debug + "\n"), std::string::npos) << log;
        }
    }
}

TEST(MtpMove, AnObjectGoneFromBothFoldersIsReported) {
    // Gone right after the phone answered the move. The flag outlives the
    // phone, whose closing session still passes the hook.
    bool moved = false;
    Phone p(MoveAnswer::NothingMoved);
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        // The check comes before the flag update, so the removal lands on the command right after
        // MoveObject.
        if (moved) p.store.remove(p.a);
        moved = r.code == op::MoveObject;
    });
    EXPECT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/a.txt", "/sdcard/DCIM/a.txt")),
              "move /sdcard/Docs/a.txt → /sdcard/DCIM: “a.txt” disappeared from the phone during "
              "the move");
}

TEST(MtpMove, AFolderIsCopiedWholeBeforeTheSourceGoes) {
    Phone p(MoveAnswer::Refused);
    std::vector<std::vector<std::string>> source_at_delete;
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        // Snapshots the source at each delete. One snapshot equal to kTrip means the source was
        // still whole when it was deleted.
        if (r.code == op::DeleteObject) source_at_delete.push_back(p.tree(p.trip));
    });
    ASSERT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/Trip", "/sdcard/DCIM/Trip")), "ok");
    std::vector<std::string> expected{"Trip/"};
    for (const std::string& line : kTrip) expected.push_back("Trip/" + line);
    EXPECT_EQ(p.tree(p.dcim), expected);
    EXPECT_EQ(p.tree(p.docs), std::vector<std::string>{"a.txt=old!!"});
    // One DeleteObject, of the source folder, sent once the copy was whole.
    EXPECT_EQ(p.rig.changes.record().delete_requests, std::vector<uint32_t>{p.trip});
    EXPECT_EQ(source_at_delete, std::vector<std::vector<std::string>>{kTrip});
}

TEST(MtpMove, ACopyThatFailsMidwayLeavesTheSourceAndRemovesThePartialCopy) {
    Phone p(MoveAnswer::Refused);
    int uploads = 0;
    // The second file's upload is refused.
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        // Counts SendObject commands as the hook sees them.
        if (r.code == op::SendObject && ++uploads == 1)
            p.rig.phone.inject(answer(op::SendObject, 0x200C));
    });
    EXPECT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/Trip", "/sdcard/DCIM/Trip")),
              "move /sdcard/Docs/Trip → /sdcard/DCIM: move “Trip” by copying: upload of “p2.jpg” "
              "failed (MTP 0x200c)");
    // The source is untouched.
    EXPECT_EQ(p.tree(p.trip), kTrip);
    // DCIM is empty, so the partial copy was removed.
    EXPECT_TRUE(p.tree(p.dcim).empty());
    // No deletion touched the source folder or anything in it.
    for (uint32_t h : p.rig.changes.record().delete_requests)
        EXPECT_TRUE(h != p.trip && h != p.p1 && h != p.sub && h != p.p2) << h;
}

TEST(MtpMove, APhotoTakenDuringTheCopyKeepsTheSourceFolder) {
    Phone p(MoveAnswer::Refused);
    int uploads = 0;
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        // The new file appears in the source mid-copy, after the copy has listed the folder.
        if (r.code == op::SendObject && ++uploads == 2)
            p.store.add_file(p.trip, "new.jpg", bytes_of("just taken"));
    });
    EXPECT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/Trip", "/sdcard/DCIM/Trip")),
              "move /sdcard/Docs/Trip → /sdcard/DCIM: “Trip” was copied to the destination but "
              "the original couldn't be removed: “new.jpg” appeared in it meanwhile");
    std::vector<std::string> source = kTrip;
    source.push_back("new.jpg=just taken");
    EXPECT_EQ(p.tree(p.trip), source);
    // "Trip/", its two files and "Trip/Sub/" make 4 lines: the copy holds what was there when
    // copying began.
    EXPECT_EQ(p.tree(p.dcim).size(), 4u);
    EXPECT_TRUE(p.rig.changes.record().delete_requests.empty());
}

TEST(MtpMove, ACopyOfTheWrongSizeKeepsTheSource) {
    Phone p(MoveAnswer::Refused);
    // The phone keeps only 2 of the 5 bytes of "old!!", so the size check after upload fails.
    p.rig.changes.behaviour().keep_at_most = 2;
    EXPECT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/a.txt", "/sdcard/DCIM/a.txt")),
              "move /sdcard/Docs/a.txt → /sdcard/DCIM: move “a.txt” by copying: the copy of "
              "“a.txt” is incomplete: the phone holds 2 of 5 bytes");
    EXPECT_EQ(text_of(*p.store.find(p.a)), "old!!");
    EXPECT_TRUE(p.tree(p.dcim).empty());
}

TEST(MtpMove, TheCopyGoesThroughAPrivateTemporaryFile) {
    Phone p(MoveAnswer::Refused);
    // The temporary name is the pid and the source handle as 8 hex digits, under the user's temp
    // dir.
    std::string temp = user_temp_dir() + "/" + strf("korvel-move-%d-%08x", ::getpid(), p.a);
    // Whatever lies at that name is never written through.
    std::string victim = p.rig.local("victim.txt");
    write_file(victim, "keep me");
    // A symlink at that name must be replaced, not followed.
    ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    struct stat during {};
    // Stays -1 if no SendObject ever passes the hook.
    int seen = -1;
    p.rig.phone.add_command_hook([&](const PhoneRequest& r) {
        if (r.code == op::SendObject) seen = ::lstat(temp.c_str(), &during);
    });
    ASSERT_EQ(outcome(p.dev.transfers().rename("/sdcard/Docs/a.txt", "/sdcard/DCIM/a.txt")), "ok");
    ASSERT_EQ(seen, 0);
    // During the upload the path is a regular file with mode 0600, not the planted link.
    EXPECT_TRUE(S_ISREG(during.st_mode));
    EXPECT_EQ(during.st_mode & 0777, 0600u);
    struct stat after {};
    // The temporary file is gone after the move.
    EXPECT_NE(::lstat(temp.c_str(), &after), 0);
    EXPECT_EQ(read_file(victim), "keep me");
}

TEST(MtpMove, CopiesStopAtLoopsAndDepth) {
    struct Case {
        const char* behaviour;
        std::function<std::vector<Child>(uint32_t)> listing;
        std::string outcome;
        size_t deletions;
    } cases[] = {
        {"a folder listed inside itself",
         [](uint32_t) { return std::vector<Child>{folder(1, "A")}; },
         "“A” would be copied into itself", 1},
        {"a folder whose copy shows up inside it",
         [](uint32_t h) {
             // Handle 1000 is the first one ScriptedOps gives, so folder 1's listing shows the
             // copy's own folder.
             return h == 1 ? std::vector<Child>{folder(1000, "A copy")} : std::vector<Child>{};
         },
         "“A copy” would be copied into itself", 1},
        {"folders without end",
         [](uint32_t h) { return std::vector<Child>{folder(h + 1, "deeper")}; },
         "“deeper” lies too deep in its folder to be copied", MAX_COPY_DEPTH},
    };
    for (const Case& c : cases) {
        ScriptedOps ops;
        ops.listing = c.listing;
        // The copy starts from folder 1, "A".
        auto copied = copy_tree(ops, folder(1, "A"), 50);
        EXPECT_EQ(copied.ok() ? "ok" : copied.error().alt(), c.outcome) << c.behaviour;
        // The first two cases delete the one folder created. Endless nesting deletes the
        // MAX_COPY_DEPTH folders made before the limit stopped it.
        EXPECT_EQ(ops.deleted.size(), c.deletions) << c.behaviour;
        // The first deletion is the newest folder, so clean-up runs from the deepest copy back up.
        EXPECT_EQ(ops.deleted.front(), ops.next - 1) << c.behaviour;
    }
}

TEST(MtpMove, MoveParentParameterSendsTheRootAsZero) {
    // The root, named either as 0xFFFFFFFF or as 0, goes out as 0; other handles pass through
    // unchanged.
    EXPECT_EQ(move_parent_param(0xFFFFFFFF), 0u);
    EXPECT_EQ(move_parent_param(0), 0u);
    EXPECT_EQ(move_parent_param(17), 17u);
}
