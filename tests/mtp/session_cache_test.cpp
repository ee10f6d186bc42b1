// What one session keeps between operations: the folders' children, mended
// with Korvel's own changes and kept through change events only where the
// phone, asked, agrees with them; the handles that name nothing any more;
// paths resolved from the deepest folder known. A kept list or path never
// decides alone what a change acts on or whether a name is free. And what each operation costs on a
// phone once its folder is known, in exact commands, together with everything that must make the
// next operation ask the phone again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "mtp/backend.hpp"
#include "mtp/codes.hpp"
#include "mtp/folder_cache.hpp"
#include "mtp/gone_objects.hpp"
#include "mtp/paths.hpp"
#include "mtp/replace.hpp"
#include "tests/mtp/hidden_names.hpp"
#include "tests/mtp/transfer_rig.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;
using namespace std::chrono_literals;

namespace {

Child file(uint32_t handle, const std::string& name) {
    return Child{handle, name, false, 1, std::nullopt};
}
Child folder(uint32_t handle, const std::string& name) {
    return Child{handle, name, true, 0, std::nullopt};
}

std::vector<std::string> names(const std::vector<Child>* kids) {
    std::vector<std::string> out;
    if (!kids) return {"(not cached)"};
    for (const Child& c : *kids) out.push_back(c.name);
    return out;
}

// Polls until `done` holds; the bound only keeps a broken build from hanging.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

}  // namespace

TEST(FolderCache, OwnChangesMendTheListsTheyTouch) {
    // Folder 1 holds a.txt (10), Sub (11) and b.txt (12); Sub holds Deep
    // (20), which holds c.txt (30).
    struct Case {
        const char* behaviour;
        // The cache, and the session's count of failed change commands.
        std::function<void(FolderCache&, uint64_t&)> change;
        std::vector<std::string> in_1, in_11, in_20;
    } cases[] = {
        {"a new object goes last",
         [](FolderCache& f, uint64_t&) { f.note_added(1, file(13, "n.txt")); },
         {"a.txt", "Sub", "b.txt", "n.txt"},
         {"Deep"},
         {"c.txt"}},
        {"a handle the folder already lists is listed once",
         [](FolderCache& f, uint64_t&) { f.note_added(1, folder(11, "Sub")); },
         {"a.txt", "Sub", "b.txt"},
         {"Deep"},
         {"c.txt"}},
        {"a folder never listed stays unlisted",
         [](FolderCache& f, uint64_t&) { f.note_added(99, file(13, "n.txt")); },
         {"a.txt", "Sub", "b.txt"},
         {"Deep"},
         {"c.txt"}},
        {"a removed file leaves its folder",
         [](FolderCache& f, uint64_t&) { f.note_removed(12); },
         {"a.txt", "Sub"},
         {"Deep"},
         {"c.txt"}},
        {"a removed folder takes its lists and theirs",
         [](FolderCache& f, uint64_t&) { f.note_removed(11); },
         {"a.txt", "b.txt"},
         {"(not cached)"},
         {"(not cached)"}},
        {"a rename keeps the place",
         [](FolderCache& f, uint64_t&) { f.note_renamed(10, "z.txt"); },
         {"z.txt", "Sub", "b.txt"},
         {"Deep"},
         {"c.txt"}},
        {"a failed change command drops every list",
         [](FolderCache&, uint64_t& failures) { ++failures; },
         {"(not cached)"},
         {"(not cached)"},
         {"(not cached)"}},
        {"no new failure keeps them",
         [](FolderCache&, uint64_t&) {},
         {"a.txt", "Sub", "b.txt"},
         {"Deep"},
         {"c.txt"}},
        {"a listing that names a handle another list holds drops that list",
         [](FolderCache& f, uint64_t&) {
             f.keep(11, {folder(20, "Deep"), file(10, "a.txt")});
         },
         {"(not cached)"},
         {"Deep", "a.txt"},
         {"c.txt"}},
        {"an object added under a handle another list holds drops that list",
         [](FolderCache& f, uint64_t&) { f.note_added(20, file(12, "b.txt")); },
         {"(not cached)"},
         {"Deep"},
         {"c.txt", "b.txt"}},
        {"a listing that names a handle twice is not kept",
         [](FolderCache& f, uint64_t&) {
             f.keep(20, {file(30, "c.txt"), file(30, "c.txt")});
         },
         {"a.txt", "Sub", "b.txt"},
         {"Deep"},
         {"(not cached)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        auto failures = std::make_shared<uint64_t>(0);
        FolderCache f;
        f.follow(failures);
        f.keep(1, {file(10, "a.txt"), folder(11, "Sub"), file(12, "b.txt")});
        f.keep(11, {folder(20, "Deep")});
        f.keep(20, {file(30, "c.txt")});
        c.change(f, *failures);
        EXPECT_EQ(names(f.find(1)), c.in_1);
        EXPECT_EQ(names(f.find(11)), c.in_11);
        EXPECT_EQ(names(f.find(20)), c.in_20);
    }
}

TEST(FolderCache, AListAccountsForAnUndescribedObjectOnlyOnceTheFolderIsKnownWithoutIt) {
    FolderCache f;
    f.keep(1, {file(10, "a.txt")});
    f.keep(2, {file(20, "b.txt")});
    const std::vector<uint32_t> none, only_77{77};
    f.note_undescribed(77);
    EXPECT_EQ(f.undescribed_in(1), only_77);
    f.note_outside(77, 1);  // the phone's handles of folder 1 lack it
    EXPECT_EQ(f.undescribed_in(1), none);
    EXPECT_EQ(f.undescribed_in(2), only_77);
    f.keep(2, {file(20, "b.txt")});  // listed after the event
    EXPECT_EQ(f.undescribed_in(2), none);
    // Another event, again answered without a description: it may have
    // moved anywhere.
    f.note_undescribed(77);
    EXPECT_EQ(f.undescribed_in(1), only_77);
    f.note_described(77);
    EXPECT_EQ(f.undescribed_in(1), none);

    for (uint32_t h = 0; h < FolderCache::MAX_UNDESCRIBED; ++h) f.note_undescribed(1000 + h);
    EXPECT_NE(f.find(1), nullptr);
    f.note_undescribed(999);
    EXPECT_EQ(f.find(1), nullptr) << "one past the limit drops every list";
    EXPECT_EQ(f.undescribed_in(1), none);
}

TEST(FolderCache, FindsEachChildByNameAndHandleAfterEveryChange) {
    // What an upload asks of a kept list (the children of a name, the
    // hidden ones, where a handle is listed) goes straight to them: each
    // change must leave those answers as a look through the list gives.
    auto handles = [](const std::vector<const Child*>& kids) {
        std::vector<uint32_t> out;
        for (const Child* c : kids) out.push_back(c->handle);
        return out;
    };
    FolderCache f;
    f.keep(1, {file(10, "a.txt"), file(11, ".x"), file(12, "b.txt"), file(13, "a.txt")});
    f.keep(2, {file(20, "a.txt")});
    EXPECT_EQ(handles(f.named(1, "a.txt")), (std::vector<uint32_t>{10, 13}));
    EXPECT_EQ(handles(f.dotted(1)), std::vector<uint32_t>{11});
    EXPECT_EQ(handles(f.named(3, "a.txt")), std::vector<uint32_t>{}) << "a folder not listed";

    f.note_removed(10);
    EXPECT_FALSE(f.holds(10));
    EXPECT_EQ(handles(f.named(1, "a.txt")), std::vector<uint32_t>{13});
    // The places after the removed one moved up.
    EXPECT_EQ(f.agreement(13, 1, "a.txt", false), FolderCache::Agreement::Listed);
    EXPECT_EQ(f.agreement(12, 1, "b.txt", false), FolderCache::Agreement::Listed);

    f.note_renamed(12, "a.txt");
    f.note_renamed(11, "y.txt");
    EXPECT_EQ(handles(f.named(1, "a.txt")), (std::vector<uint32_t>{12, 13}));
    EXPECT_EQ(handles(f.named(1, "b.txt")), std::vector<uint32_t>{});
    EXPECT_EQ(handles(f.dotted(1)), std::vector<uint32_t>{});
    EXPECT_EQ(f.agreement(12, 1, "b.txt", false), FolderCache::Agreement::Disagrees);

    f.note_added(1, file(14, ".korvel.upload.x"));
    f.note_added(1, file(13, "c.txt"));  // the same handle: in its place
    EXPECT_EQ(names(f.find(1)),
              (std::vector<std::string>{"y.txt", "a.txt", "c.txt", ".korvel.upload.x"}));
    EXPECT_EQ(handles(f.named(1, "a.txt")), std::vector<uint32_t>{12});
    EXPECT_EQ(handles(f.dotted(1)), std::vector<uint32_t>{14});
    EXPECT_EQ(handles(f.named(2, "a.txt")), std::vector<uint32_t>{20});

    f.keep(1, {file(12, "z.txt")});
    EXPECT_FALSE(f.holds(13));
    EXPECT_FALSE(f.holds(14));
    EXPECT_EQ(f.agreement(14, 1, ".korvel.upload.x", false), FolderCache::Agreement::Disagrees);
    EXPECT_EQ(f.agreement(14, 5, ".korvel.upload.x", false), FolderCache::Agreement::Unlisted);
    f.forget(2);
    EXPECT_FALSE(f.holds(20));
    EXPECT_TRUE(f.holds(12));
}

TEST(GoneObjects, RemembersTheLatestHandlesAndForgetsTheOldestFirst) {
    const uint32_t many = GoneObjects::MAX_OBJECTS;
    GoneObjects gone;
    for (uint32_t h = 1; h <= many; ++h) gone.note(h);
    gone.note(1);  // again: still the oldest
    EXPECT_TRUE(gone.holds(1));
    gone.note(many + 1);
    EXPECT_FALSE(gone.holds(1));
    EXPECT_TRUE(gone.holds(2));
    EXPECT_TRUE(gone.holds(many + 1));
    EXPECT_FALSE(gone.holds(many + 2));
}

namespace {

constexpr uint16_t kObjectAdded = 0x4002, kObjectRemoved = 0x4003, kStoreAdded = 0x4004,
                   kObjectInfoChanged = 0x4007, kObjectPropChanged = 0xC801;

// A phone with change events, opened through a backend, and a folder
// /Camera that this session has listed, holding `photos` files. The phone
// reports each change back as events (`echo`), as real phones do.
struct Listed {
    explicit Listed(size_t photos, bool events = true) : rig(transfer_phone(events)) {
        for (size_t i = 0; i < photos; ++i)
            store.add_file(camera, strf("IMG_%04zu.jpg", i), bytes_of("photo"));
        write_file(rig.local("up.jpg"), "a new photo");
        write_file(rig.local("edit.jpg"), "an edited photo");
        EXPECT_TRUE(backend.list_dir(serial, "/sdcard/Camera").ok());
    }

    TransferRig rig;
    std::string serial = rig.phone.config().serial;
    PhoneStore& store = rig.phone.store();
    uint32_t camera = store.add_folder(ROOT_PARENT, "Camera");
    MtpBackend backend{rig.platform()};

    std::shared_ptr<DeviceEvents> events() { return backend.events_for(serial); }
    uint32_t handle_of(const std::string& name) {
        return find_named(store, camera, name).value_or(0);
    }
    // The phone's events about what changed, once the listener has them.
    void echo(const std::vector<std::pair<uint16_t, uint32_t>>& sent) {
        uint64_t before = events()->changes.load();
        for (const auto& [code, handle] : sent) rig.phone.send_event(code, {handle});
        ASSERT_TRUE(eventually([&] { return events()->changes.load() == before + sent.size(); }));
    }
    // A folder "Album" made on the phone, announced and listed; its handle.
    uint32_t listed_album() {
        uint32_t album = 0;
        rig.phone.locked([&](PhoneStore& s) { album = s.add_folder(ROOT_PARENT, "Album"); });
        echo({{kObjectAdded, album}});
        EXPECT_TRUE(backend.list_dir(serial, "/sdcard/Album").ok());
        return album;
    }
    // What the session asks before its next operation, the events waiting.
    std::vector<uint16_t> take_changes() {
        return codes_of(
            [&] { return backend.with_device(serial, [](MtpDevice&) -> Status { return {}; }); });
    }
    // The commands one operation sent.
    std::vector<CommandRecord> commands_of(const std::function<Status()>& operation) {
        size_t before = rig.commands();
        Status done = operation();
        EXPECT_TRUE(done.ok()) << done.error().alt();
        std::vector<CommandRecord> all = rig.phone.commands();
        return std::vector<CommandRecord>(all.begin() + static_cast<long>(before), all.end());
    }
    std::vector<uint16_t> codes_of(const std::function<Status()>& operation) {
        std::vector<uint16_t> out;
        for (const CommandRecord& r : commands_of(operation)) out.push_back(r.code);
        return out;
    }
    // From now on the phone's echo of each change arrives before the phone
    // answers the command that made it, as on a phone that is not busy: any
    // question sent after that answer comes after the echo. With
    // `renames_late`, the echo of a rename arrives only with the question
    // that reads it back, as on a busy phone: after the session sent it.
    // Noted as the listener notes events: the hook holds the phone, so the
    // listener could not take them from the endpoint before the answer.
    void echo_on_arrival(bool renames_late = false) {
        rig.phone.add_command_hook([this, renames_late,
                                    renamed = uint32_t{0}](const PhoneRequest& r) mutable {
            auto arrive = [&](uint16_t code, uint32_t handle) {
                events()->note_object({code, handle});
                events()->changes.fetch_add(1);
            };
            if (r.code == op::SendObject) {
                // The object SendObjectInfo made, the newest handle.
                std::vector<uint32_t> all = store.all();
                arrive(kObjectAdded, *std::max_element(all.begin(), all.end()));
            } else if (r.code == op::SetObjectPropValue) {
                if (renames_late)
                    renamed = r.params.at(0);
                else
                    arrive(kObjectPropChanged, r.params.at(0));
            } else if (r.code == op::GetObjectInfo && renamed != 0 && r.params.at(0) == renamed) {
                arrive(kObjectPropChanged, std::exchange(renamed, 0));
            } else if (r.code == op::DeleteObject) {
                arrive(kObjectRemoved, r.params.at(0));
            }
        });
    }
    Status upload(const std::string& name, const std::string& local = "up.jpg") {
        return backend.push(serial, rig.local(local), "/sdcard/Camera/" + name);
    }
};

size_t count_of(const std::vector<uint16_t>& codes, uint16_t code) {
    return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

}  // namespace

TEST(SessionCache, EachOperationOnAKnownFolderCostsFewCommandsWhateverItsSize) {
    struct Case {
        const char* behaviour;
        size_t photos;
        // The echo of each change arrives within the operation, rather
        // than after it: before the next command is sent, or for a rename
        // only with the question that reads it back.
        bool echo_in_time = false;
        bool renames_late = false;
    } cases[] = {
        {"an empty folder", 0},
        {"a folder of 3,000", 3000},
        {"an empty folder, each echo come before the next command", 0, true},
        {"an empty folder, each rename's echo come with its read-back", 0, true, true},
    };
    // What the session asks about its own changes before the next
    // operation: nothing when the echo came before the read-back, which
    // then already showed what the echo reports; the new file once when
    // the echo of its rename came later than that question was sent.
    auto asked_after = [](const Case& c) {
        return c.echo_in_time && !c.renames_late ? std::vector<uint16_t>{}
                                                 : std::vector<uint16_t>{op::GetObjectInfo};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Listed p(c.photos);
        if (c.echo_in_time) p.echo_on_arrival(c.renames_late);
        for (int i = 0; i < 3; ++i) {
            std::string name = strf("new_%d.jpg", i);
            std::vector<uint16_t> sent = p.codes_of([&] { return p.upload(name); });
            // SendObjectInfo and SendObject under the hidden name, the size
            // checked, the rename and its read-back.
            EXPECT_EQ(sent, (std::vector<uint16_t>{op::SendObjectInfo, op::SendObject,
                                                   op::GetObjectPropList, op::SetObjectPropValue,
                                                   op::GetObjectInfo}))
                << "upload " << i;
            uint32_t made = p.handle_of(name);
            if (!c.echo_in_time) p.echo({{kObjectAdded, made}, {kObjectPropChanged, made}});
            // An event never tells whose change it was: the phone is asked
            // about the new file, once for both events.
            EXPECT_EQ(p.take_changes(), asked_after(c)) << "upload " << i;
        }
        for (int i = 0; i < 3; ++i) {
            std::string name = strf("new_%d.jpg", i);
            uint32_t old = p.handle_of(name);
            std::vector<uint16_t> sent = p.codes_of([&] { return p.upload(name, "edit.jpg"); });
            // The new copy as above; the phone confirms the old one still
            // holds the name, which is set aside (rename and read-back)
            // before the new one takes it, then deleted.
            EXPECT_EQ(sent, (std::vector<uint16_t>{
                                op::SendObjectInfo, op::SendObject, op::GetObjectPropList,
                                op::GetObjectInfo, op::SetObjectPropValue, op::GetObjectInfo,
                                op::SetObjectPropValue, op::GetObjectInfo, op::DeleteObject}))
                << "replacement " << i;
            EXPECT_EQ(count_of(sent, op::DeleteObject), 1u);
            uint32_t made = p.handle_of(name);
            EXPECT_EQ(text_of(*p.store.find(made)), "an edited photo");
            if (!c.echo_in_time)
                p.echo({{kObjectAdded, made},
                        {kObjectPropChanged, old},
                        {kObjectPropChanged, made},
                        {kObjectRemoved, old}});
            // The old copy, deleted here, is not asked about.
            EXPECT_EQ(p.take_changes(), asked_after(c)) << "replacement " << i;
        }
        for (int i = 0; i < 3; ++i) {
            std::string name = strf("new_%d.jpg", i);
            std::vector<uint16_t> sent = p.codes_of([&] {
                return p.backend.pull(p.serial, "/sdcard/Camera/" + name, p.rig.local("down.jpg"));
            });
            // Size and date from one ObjectInfo, then the one piece.
            EXPECT_EQ(sent, (std::vector<uint16_t>{op::GetObjectInfo, op::GetPartialObject64}))
                << "download " << i;
            EXPECT_EQ(read_file(p.rig.local("down.jpg")), "an edited photo");
        }
        for (int i = 0; i < 3; ++i) {
            std::string name = strf("new_%d.jpg", i);
            uint32_t gone = p.handle_of(name);
            std::vector<uint16_t> sent = p.codes_of(
                [&] { return p.backend.delete_entry(p.serial, "/sdcard/Camera/" + name, false); });
            // The phone confirms that the handle still holds the name first.
            EXPECT_EQ(sent, (std::vector<uint16_t>{op::GetObjectInfo, op::DeleteObject}))
                << "delete " << i;
            if (!c.echo_in_time) p.echo({{kObjectRemoved, gone}});
            EXPECT_EQ(p.take_changes(), std::vector<uint16_t>{});
        }
        EXPECT_EQ(names_in(p.store, p.camera).size(), c.photos);
    }
}

TEST(SessionCache, AnythingButTheEchoOfOwnChangesMakesTheNextUploadListTheFolder) {
    struct Case {
        const char* behaviour;
        bool events = true;
        // What happens after a first upload; the second upload then lists
        // /Camera again, or not.
        std::function<void(Listed&)> meanwhile;
        bool lists_again;
    } cases[] = {
        {"only the echo of the upload", true,
         [](Listed& p) {
             uint32_t made = p.handle_of("first.jpg");
             p.echo({{kObjectAdded, made}, {kObjectPropChanged, made}});
         },
         false},
        {"a photo taken on the phone", true,
         [](Listed& p) {
             uint32_t other = p.store.add_file(p.camera, "IMG_9999.jpg", bytes_of("x"));
             p.echo({{kObjectAdded, other}});
         },
         true},
        {"an object announced as added that the phone no longer holds", true,
         [](Listed& p) {
             p.echo({{kObjectAdded, 0x7777}});
         },
         false},
        {"an object announced as added that the phone cannot describe", true,
         [](Listed& p) {
             uint32_t phantom = p.store.add_file(p.camera, "IMG_9998.jpg", bytes_of("x"));
             PhoneOperation real = *p.rig.phone.operation(op::GetObjectInfo);
             p.rig.phone.set_operation(op::GetObjectInfo,
                                       {false, [real, phantom](const PhoneRequest& r) {
                                            if (r.params.at(0) == phantom)
                                                return PhoneReply::with_data({});
                                            return real.run(r);
                                        }});
             p.echo({{kObjectAdded, phantom}});
         },
         true},
        {"a photo taken on the phone, the question about it refused", true,
         [](Listed& p) {
             uint32_t other = p.store.add_file(p.camera, "IMG_9999.jpg", bytes_of("x"));
             p.rig.phone.inject(answer(op::GetObjectInfo, 0x2019));
             p.echo({{kObjectAdded, other}});
         },
         true},
        {"a photo deleted on the phone", true,
         [](Listed& p) {
             uint32_t gone = p.handle_of("IMG_0003.jpg");
             p.store.remove(gone);
             p.echo({{kObjectRemoved, gone}});
         },
         true},
        {"an object no list holds, changed and gone by the time it is asked about", true,
         [](Listed& p) {
             p.echo({{kObjectPropChanged, 0x7777}});
         },
         false},
        {"an object announced as added that is not there, then as changed", true,
         [](Listed& p) {
             p.echo({{kObjectAdded, 0x7777}});
             EXPECT_EQ(p.take_changes(), (std::vector<uint16_t>{op::GetObjectInfo}));
             // The phone has just said it holds nothing under the handle.
             p.echo({{kObjectInfoChanged, 0x7777}});
             EXPECT_EQ(p.take_changes(), std::vector<uint16_t>{});
         },
         false},
        {"a photo listed here, gone on the phone without its own event", true,
         [](Listed& p) {
             uint32_t gone = p.handle_of("IMG_0003.jpg");
             p.rig.phone.locked([&](PhoneStore& s) { s.remove(gone); });
             p.echo({{kObjectInfoChanged, gone}});
         },
         true},
        {"the echo, come long after the upload", true,
         [](Listed& p) {
             p.rig.clock.advance(60s);
             p.echo({{kObjectAdded, p.handle_of("first.jpg")}});
         },
         false},
        {"a file renamed on the phone just after the read-back that answered for its echo", true,
         [](Listed& p) {
             p.echo_on_arrival();
             ASSERT_TRUE(p.upload("second.jpg").ok());
             uint32_t made = p.handle_of("second.jpg");
             p.rig.phone.locked([&](PhoneStore& s) { s.find(made)->name = "renamed.jpg"; });
             p.echo({{kObjectPropChanged, made}});
         },
         true},
        {"a question about an announced object that got no answer", true,
         [](Listed& p) {
             p.rig.phone.inject(fault(FaultKind::StallIn, op::GetObjectInfo));
             p.echo({{kObjectAdded, p.handle_of("first.jpg")}});
         },
         true},
        {"a storage added", true,
         [](Listed& p) {
             p.echo({{kStoreAdded, 0x00020001}});
         },
         true},
        {"an event without an object", true,
         [](Listed& p) {
             uint64_t before = p.events()->changes.load();
             p.rig.phone.send_event(kObjectAdded, {});
             ASSERT_TRUE(eventually([&] { return p.events()->changes.load() == before + 1; }));
         },
         true},
        {"a refresh asked for", true, [](Listed& p) { p.backend.invalidate(p.serial); }, true},
        {"a phone that reports no changes", false, [](Listed&) {}, true},
        {"a change command the phone refused within an upload that succeeded", true,
         [](Listed& p) {
             // The rename is refused: the upload goes under its own name.
             p.rig.phone.inject(answer(op::SetObjectPropValue, 0x2005));
             EXPECT_TRUE(p.upload("second.jpg").ok());
         },
         true},
        {"a leftover of an earlier upload the phone would not let go", true,
         [](Listed& p) {
             // In a folder not looked at yet this session: what cuts left
             // is mended at a folder's first look only.
             ASSERT_TRUE(p.backend.mkdir(p.serial, "/sdcard/Other").ok());
             uint32_t other = find_named(p.store, ROOT_PARENT, "Other").value_or(0);
             p.store.add_file(other,
                              hidden_name(HiddenKind::Upload, "00000000000000aa", "lost.jpg"),
                              bytes_of("part"));
             p.rig.phone.inject(answer(op::DeleteObject, 0x2002));
             EXPECT_TRUE(p.backend.list_dir(p.serial, "/sdcard/Other").ok());
         },
         true},
        {"a failed upload", true,
         [](Listed& p) {
             p.rig.phone.inject(answer(op::SendObject, 0x2002));
             EXPECT_FALSE(p.upload("second.jpg").ok());
         },
         true},
        {"a failed listing", true,
         [](Listed& p) { EXPECT_FALSE(p.backend.list_dir(p.serial, "/sdcard/Nope").ok()); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Listed p(40, c.events);
        ASSERT_TRUE(p.upload("first.jpg").ok());
        c.meanwhile(p);
        std::vector<CommandRecord> sent = p.commands_of([&] { return p.upload("third.jpg"); });
        // Its 40 photos are listed by property lists; its handles alone
        // are no listing.
        bool listed = std::any_of(sent.begin(), sent.end(), [&](const CommandRecord& r) {
            return r.code == op::GetObjectPropList && r.params.at(0) == p.camera;
        });
        EXPECT_EQ(listed, c.lists_again);
        EXPECT_EQ(names_in(p.store, p.camera).back(), "third.jpg");
    }
}

TEST(SessionCache, AChangeOnThePhoneRightAfterKorvelsOwnIsNotTakenForItsEcho) {
    // Moments after an upload, before its echo is even taken, someone
    // changes the new file on the phone; the next upload of the old name
    // must not take that file for the one to replace.
    struct Case {
        const char* behaviour;
        uint16_t reported_as;
        std::string user_name;  // the file's name after the change
        bool into_album;
        // The upload's own echo came before its read-back, which then
        // answered for it; the user's change comes after that answer.
        bool echo_in_time = false;
    } cases[] = {
        {"renamed on the phone", kObjectPropChanged, "renamed-by-user.jpg", false},
        {"moved on the phone into a folder listed here", kObjectInfoChanged, "first.jpg", true},
        {"renamed on the phone after the read-back had answered for the echo", kObjectPropChanged,
         "renamed-by-user.jpg", false, true},
        {"moved on the phone after the read-back had answered for the echo", kObjectInfoChanged,
         "first.jpg", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Listed p(40);
        const uint32_t album = p.listed_album();
        if (c.echo_in_time) p.echo_on_arrival();
        ASSERT_TRUE(p.upload("first.jpg").ok());
        uint32_t made = p.handle_of("first.jpg");
        if (!c.echo_in_time) p.echo({{kObjectAdded, made}, {kObjectPropChanged, made}});
        p.rig.phone.locked([&](PhoneStore& s) {
            s.find(made)->name = c.user_name;
            if (c.into_album) s.find(made)->parent = album;
        });
        p.echo({{c.reported_as, made}});

        Status again = p.upload("first.jpg", "edit.jpg");
        EXPECT_TRUE(again.ok()) << again.error().alt();
        const PhoneObject* user = p.store.find(made);
        ASSERT_NE(user, nullptr) << "the user's file was deleted";
        EXPECT_EQ(user->name, c.user_name);
        EXPECT_EQ(user->parent, c.into_album ? album : p.camera);
        EXPECT_EQ(text_of(*user), "a new photo");
        std::optional<uint32_t> uploaded = find_named(p.store, p.camera, "first.jpg");
        ASSERT_TRUE(uploaded.has_value());
        EXPECT_NE(*uploaded, made);
        EXPECT_EQ(text_of(*p.store.find(*uploaded)), "an edited photo");
        EXPECT_EQ(names_in(p.store, album), c.into_album ? std::vector<std::string>{"first.jpg"}
                                                         : std::vector<std::string>{});
    }
}

TEST(SessionCache, AnObjectThePhoneWouldNotDescribeIsAskedAboutAgainBeforeAListIsRead) {
    // An object announced as added that the phone answers OK about but does
    // not describe (umtprd does so about files it has just made itself):
    // the lists stay, but before the next upload reads the kept list of
    // /Camera the phone is asked again, and when it still does not
    // describe the object, the folder's handles tell whether it is there.
    struct Case {
        const char* behaviour;
        bool in_camera;               // else in Album, not listed here; none: not there
        bool exists = true;           // else nothing holds the handle
        int undescribed = 0;          // answers without a description; -1: every one
        std::vector<uint16_t> asked;  // before the upload's own commands
        bool lists_again;
    } cases[] = {
        {"gone when asked again", false, false, 1, {op::GetObjectInfo}, false},
        {"described when asked again, in a folder not listed here",
         false,
         true,
         1,
         {op::GetObjectInfo},
         false},
        {"still not described, in a folder not listed here",
         false,
         true,
         -1,
         {op::GetObjectInfo, op::GetObjectHandles},
         false},
        {"still not described, in the folder, under the name uploaded",
         true,
         true,
         -1,
         {op::GetObjectInfo, op::GetObjectHandles},
         true},
        {"described when asked again, in the folder, under the name uploaded",
         true,
         true,
         1,
         {op::GetObjectInfo},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Listed p(40);
        ASSERT_TRUE(p.upload("first.jpg").ok());
        p.take_changes();
        uint32_t other = 0x7777;
        if (c.exists) {
            uint32_t album = 0;
            p.rig.phone.locked([&](PhoneStore& s) {
                album = c.in_camera ? p.camera : s.add_folder(ROOT_PARENT, "Album");
                other = s.add_file(album, "second.jpg", bytes_of("someone's photo"));
            });
        }
        PhoneOperation real = *p.rig.phone.operation(op::GetObjectInfo);
        auto left = std::make_shared<int>(c.undescribed);
        p.rig.phone.set_operation(op::GetObjectInfo,
                                  {false, [real, other, left](const PhoneRequest& r) {
                                       if (r.params.at(0) != other || *left == 0)
                                           return real.run(r);
                                       if (*left > 0) --*left;
                                       return PhoneReply::with_data({});
                                   }});
        p.echo({{kObjectAdded, other}});
        // Judged without a description: nothing is dropped.
        EXPECT_EQ(p.take_changes(), std::vector<uint16_t>{op::GetObjectInfo});

        std::vector<CommandRecord> sent = p.commands_of([&] { return p.upload("second.jpg"); });
        std::vector<uint16_t> first;
        for (size_t i = 0; i < c.asked.size() && i < sent.size(); ++i)
            first.push_back(sent[i].code);
        EXPECT_EQ(first, c.asked);
        EXPECT_EQ(sent.front().params.at(0), other);
        bool listed = std::any_of(sent.begin(), sent.end(), [&](const CommandRecord& r) {
            return r.code == op::GetObjectPropList && r.params.at(0) == p.camera;
        });
        EXPECT_EQ(listed, c.lists_again) << "second upload";
        // Never a second file under the name: the one the phone would not
        // describe is replaced as any other file is.
        std::vector<std::string> in_camera = names_in(p.store, p.camera);
        EXPECT_EQ(std::count(in_camera.begin(), in_camera.end(), "second.jpg"), 1);
        EXPECT_EQ(text_of(*p.store.find(*find_named(p.store, p.camera, "second.jpg"))),
                  "a new photo");
        // The list now accounts for it: the next upload asks nothing about it.
        std::vector<CommandRecord> third = p.commands_of([&] { return p.upload("third.jpg"); });
        EXPECT_FALSE(std::any_of(third.begin(), third.end(), [&](const CommandRecord& r) {
            return !r.params.empty() && r.params.front() == other;
        })) << "third upload";
    }
}

TEST(SessionCache, ANameIsFreeOnlyWhenThePhoneListsNoneSoNow) {
    // Before a rename, the phone lists the folder: a kept list may lack an
    // object the phone announced but would not describe, or one it never
    // announced at all.
    struct Case {
        const char* behaviour;
        bool announced;
        bool into_album;  // a move into Album under the new name
    } cases[] = {
        {"announced, answered with an empty ObjectInfo", true, false},
        {"never announced", false, false},
        {"never announced, in the folder a move goes to", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Listed p(40);
        const uint32_t album = p.listed_album();
        ASSERT_TRUE(p.backend.list_dir(p.serial, "/sdcard/Camera").ok());
        const uint32_t folder = c.into_album ? album : p.camera;
        uint32_t other = 0;
        p.rig.phone.locked(
            [&](PhoneStore& s) { other = s.add_file(folder, "b.jpg", bytes_of("someone's b")); });
        if (c.announced) {
            PhoneOperation real = *p.rig.phone.operation(op::GetObjectInfo);
            p.rig.phone.set_operation(op::GetObjectInfo,
                                      {false, [real, other](const PhoneRequest& r) {
                                           if (r.params.at(0) == other)
                                               return PhoneReply::with_data({});
                                           return real.run(r);
                                       }});
            p.echo({{kObjectAdded, other}});
        }
        std::string to = c.into_album ? "/sdcard/Album/b.jpg" : "/sdcard/Camera/b.jpg";
        EXPECT_EQ(outcome(p.backend.rename(p.serial, "/sdcard/Camera/IMG_0001.jpg", to)),
                  "“b.jpg” already exists in the destination folder");
        EXPECT_EQ(p.store.find(other)->name, "b.jpg");
        EXPECT_EQ(text_of(*p.store.find(other)), "someone's b");
        EXPECT_TRUE(find_named(p.store, p.camera, "IMG_0001.jpg").has_value());
    }
}

TEST(SessionCache, ACachedHandleIsActedOnOnlyWhileThePhoneSaysItHoldsThatName) {
    // The phone renames IMG_0001.jpg to user.jpg and reports nothing (an
    // event lost, or a phone that misses some): the cached path still
    // leads to that object, which must not be changed for IMG_0001.jpg.
    struct Case {
        const char* behaviour;
        std::function<Status(Listed&)> operation;
        std::string outcome;
        bool moved = false;  // moved into Album under its name, not renamed
    } cases[] = {
        {"a delete of a file moved away under its name",
         [](Listed& p) {
             return p.backend.delete_entry(p.serial, "/sdcard/Camera/IMG_0001.jpg", false);
         },
         "/sdcard/Camera/IMG_0001.jpg is no longer on the phone", true},
        {"a delete",
         [](Listed& p) {
             return p.backend.delete_entry(p.serial, "/sdcard/Camera/IMG_0001.jpg", false);
         },
         "/sdcard/Camera/IMG_0001.jpg is no longer on the phone"},
        {"a rename",
         [](Listed& p) {
             return p.backend.rename(p.serial, "/sdcard/Camera/IMG_0001.jpg",
                                     "/sdcard/Camera/x.jpg");
         },
         "/sdcard/Camera/IMG_0001.jpg is no longer on the phone"},
        {"a move",
         [](Listed& p) {
             return p.backend.rename(p.serial, "/sdcard/Camera/IMG_0001.jpg",
                                     "/sdcard/Album/IMG_0001.jpg");
         },
         "/sdcard/Camera/IMG_0001.jpg is no longer on the phone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Listed p(40);
        const uint32_t album = p.listed_album();
        ASSERT_TRUE(p.backend.list_dir(p.serial, "/sdcard/Camera").ok());
        uint32_t user = p.handle_of("IMG_0001.jpg");
        const std::string user_name = c.moved ? "IMG_0001.jpg" : "user.jpg";
        p.rig.phone.locked([&](PhoneStore& s) {
            s.find(user)->name = user_name;
            if (c.moved) s.find(user)->parent = album;
        });
        EXPECT_EQ(outcome(c.operation(p)), c.outcome);
        ASSERT_NE(p.store.find(user), nullptr);
        EXPECT_EQ(p.store.find(user)->name, user_name);
        EXPECT_EQ(p.store.find(user)->parent, c.moved ? album : p.camera);
        EXPECT_EQ(names_in(p.store, album).empty(), !c.moved);
    }
}

TEST(SessionCache, AnObjectNoListHoldsRenamedOnThePhoneLeavesNoPathUnderItsOldName) {
    // A move drops every folder's list but not the paths: the phone's
    // account of a renamed object then agrees with no list, and the path
    // to its old name must go.
    Listed p(40);
    ASSERT_TRUE(p.backend.mkdir(p.serial, "/sdcard/Album").ok());
    ASSERT_TRUE(
        p.backend.rename(p.serial, "/sdcard/Camera/IMG_0002.jpg", "/sdcard/Album/IMG_0002.jpg")
            .ok());
    uint32_t user = p.handle_of("IMG_0001.jpg");
    p.rig.phone.locked([&](PhoneStore& s) { s.find(user)->name = "user.jpg"; });
    p.echo({{kObjectPropChanged, user}});
    EXPECT_EQ(
        outcome(p.backend.pull(p.serial, "/sdcard/Camera/IMG_0001.jpg", p.rig.local("down.jpg"))),
        "download /sdcard/Camera/IMG_0001.jpg: no such folder: IMG_0001.jpg");
}

TEST(SessionCache, AListedObjectThePhoneNoLongerDescribesLeavesNoPathUnderItsOldName) {
    // Only an object no list or path holds may go undescribed: one that is
    // listed here may have been renamed, and its old path must go.
    Listed p(40);
    uint32_t user = p.handle_of("IMG_0001.jpg");
    p.rig.phone.locked([&](PhoneStore& s) { s.find(user)->name = "user.jpg"; });
    PhoneOperation real = *p.rig.phone.operation(op::GetObjectInfo);
    p.rig.phone.set_operation(op::GetObjectInfo, {false, [real, user](const PhoneRequest& r) {
                                                      if (r.params.at(0) == user)
                                                          return PhoneReply::with_data({});
                                                      return real.run(r);
                                                  }});
    p.echo({{kObjectPropChanged, user}});
    EXPECT_EQ(
        outcome(p.backend.pull(p.serial, "/sdcard/Camera/IMG_0001.jpg", p.rig.local("down.jpg"))),
        "download /sdcard/Camera/IMG_0001.jpg: no such folder: IMG_0001.jpg");
}

TEST(SessionCache, APathIsWalkedFromTheDeepestFolderKnownAndEveryChildSeenIsKept) {
    TransferRig rig;
    PhoneStore& s = rig.phone.store();
    uint32_t a = s.add_folder(ROOT_PARENT, "A");
    uint32_t b = s.add_folder(a, "B");
    uint32_t c = s.add_folder(b, "C");
    s.add_file(c, "x.txt", bytes_of("x"));
    s.add_file(c, "y.txt", bytes_of("y"));
    MtpDevice dev = rig.open();
    ASSERT_TRUE(dev.objects().list_dir("/sdcard/A").ok());
    // As before each operation on a phone whose changes are not reported:
    // the paths stay, the folders' children go.
    dev.objects().drop_folders();

    size_t before = rig.commands();
    auto x = dev.objects().resolve("/sdcard/A/B/C/x.txt");
    ASSERT_TRUE(x.ok()) << x.error().alt();
    std::vector<CommandRecord> walk = rig.phone.commands();
    walk.erase(walk.begin(), walk.begin() + static_cast<long>(before));
    // B and C are listed; the root and A, known already, are not.
    std::vector<uint32_t> listed;
    for (const CommandRecord& r : walk)
        if (r.code == op::GetObjectHandles) listed.push_back(r.params.at(2));
    EXPECT_EQ(listed, (std::vector<uint32_t>{b, c}));

    before = rig.commands();
    EXPECT_TRUE(dev.objects().resolve("/sdcard/A/B/C/y.txt").ok());
    EXPECT_EQ(rig.commands(), before) << "a sibling the walk listed costs nothing";
}
