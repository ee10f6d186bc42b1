// The object layer against the simulated phone: listings and what they cost,
// the storage choice, the path model and object sizes.
#include "mtp/device.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "mtp/codes.hpp"
#include "testing/phone/phone_quirks.hpp"
#include "testing/phone/sim_rig.hpp"
#include "testing/phone/whole_device_lists.hpp"

using namespace korvel_core;
using namespace korvel_core::mtp;
using namespace korvel_testing;
using namespace std::chrono_literals;

namespace {

// Every test here builds its rig from this configuration.
PhoneConfig quiet_phone() {
    PhoneConfig c;
    c.interrupt = false;  // no listener thread: these tests do not need events
    return c;
}

int64_t local_noon_jan31() {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 31;
    t.tm_hour = 12;
    // -1 leaves it to mktime to decide whether daylight saving applies, so noon stays noon in any
    // local zone.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Operation codes the phone received from index `from` on.
std::vector<uint16_t> codes_since(SimPhone& phone, size_t from) {
    std::vector<uint16_t> all = phone.codes();
    // `from` is clamped to the log's length, so a start past the end gives an empty list instead
    // of an out-of-range iterator.
    return std::vector<uint16_t>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                 all.end());
}

// Expands (code, count) runs in order: {{A, 1}, {B, 3}} becomes A, B, B, B.
std::vector<uint16_t> ops(std::initializer_list<std::pair<uint16_t, int>> runs) {
    std::vector<uint16_t> out;
    for (auto [code, n] : runs) out.insert(out.end(), static_cast<size_t>(n), code);
    return out;
}

// A folder /Many of `n` files f00, f01, ... of 10·i bytes.
uint32_t fill_many(SimPhone& phone, int n) {
    PhoneStore& s = phone.store();
    // The returned folder handle is 1 on a fresh store, which
    // BrokenPropertyListsFallBackToObjectInfo asserts before relying on it.
    uint32_t many = s.add_folder(ROOT_PARENT, "Many");
    for (int i = 0; i < n; ++i)
        s.add_pattern_file(many, strf("f%02d", i), static_cast<uint64_t>(i) * 10);
    return many;
}

// The listing expected from fill_many, in the order the files were added. Every file's
// modification time is local noon on 31 January 2024.
std::vector<Entry> many_entries(int n) {
    std::vector<Entry> out;
    for (int i = 0; i < n; ++i) {
        std::string name = strf("f%02d", i);
        // Entry paths join the directory text given to list_dir, so a listing of "/sdcard/Many"
        // yields "/sdcard/Many/f00".
        out.push_back(Entry{name, "/sdcard/Many/" + name, EntryKind::File,
                            static_cast<uint64_t>(i) * 10, local_noon_jan31()});
    }
    return out;
}

// EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that returns
// void.
MtpDevice connect_ok(SimRig& rig) {
    auto dev = rig.connect();
    EXPECT_TRUE(dev.ok()) << dev.error().alt();
    return std::move(dev).value();
}

}  // namespace

// With 31 children the listing asks for each child's ObjectInfo; from 32 it asks for four property
// lists instead. Setting the variable to an empty string is enough to switch the lists off.
TEST(MtpListing, SmallFoldersCostOneObjectInfoEachLargeOnesFourPropertyLists) {
    struct Case {
        const char* behaviour;
        int objects;
        bool no_prop_list;
        std::vector<uint16_t> codes;
    } cases[] = {
        {"31 objects: one GetObjectInfo each", 31, false,
         ops({{op::GetObjectHandles, 1}, {op::GetObjectInfo, 31}})},
        {"32 objects: four property lists", 32, false,
         ops({{op::GetObjectHandles, 1}, {op::GetObjectPropList, 4}})},
        {"property lists switched off by an empty KORVEL_MTP_NO_PROP_LIST", 32, true,
         ops({{op::GetObjectHandles, 1}, {op::GetObjectInfo, 32}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        SimRig rig(quiet_phone());
        fill_many(rig.phone, c.objects);
        if (c.no_prop_list) rig.env.set("KORVEL_MTP_NO_PROP_LIST", "");
        MtpDevice dev = connect_ok(rig);
        // Resolving first keeps the path walk's own operations out of the window measured below.
        ASSERT_TRUE(dev.objects().resolve("/sdcard/Many").ok());

        size_t before = rig.phone.codes().size();
        auto entries = dev.objects().list_dir("/sdcard/Many");
        ASSERT_TRUE(entries.ok()) << c.behaviour << ": " << entries.error().alt();
        EXPECT_EQ(*entries, many_entries(c.objects)) << c.behaviour;
        EXPECT_EQ(codes_since(rig.phone, before), c.codes) << c.behaviour;
    }
}

TEST(MtpListing, BrokenPropertyListsFallBackToObjectInfo) {
    const int kObjects = 33;
    // /Many is handle 1, so the files are handles 2 to 34; handle 7 is f05, which is entry index
    // kVictim − 2 = 5.
    const uint32_t kVictim = 7;  // a handle inside /Many
    // Takes a copy of the listing, applies the edit and returns it, so each case can describe its
    // expected entries inline.
    auto with = [](std::vector<Entry> e, const std::function<void(std::vector<Entry>&)>& f) {
        f(e);
        return e;
    };
    std::vector<Entry> plain = many_entries(kObjects);
    struct Case {
        const char* behaviour;
        PropListFault fault;
        // The number of property lists asked before the listing stops using them. An unparseable
        // size list ends at 3, so no date list is asked, and a refused or truncated name list ends
        // at 1.
        int prop_lists;
        // A fallback throws away what the lists gave and asks GetObjectInfo for all 33 objects.
        // Dates refused, an INT8 size or a text format are taken as they are, without a fallback.
        bool falls_back;
        std::vector<Entry> entries;
    } cases[] = {
        {"an object without a name", PropListFault::MissingName, 4, true, plain},
        {"an object without a size", PropListFault::MissingSize, 4, true, plain},
        {"a size given as text", PropListFault::TextSize, 4, true, plain},
        {"a 128-bit size makes the size list unparseable", PropListFault::Int128Size, 3, true,
         plain},
        {"names refused: nothing else is asked", PropListFault::NoNames, 1, true, plain},
        {"a truncated list", PropListFault::Truncated, 1, true, plain},
        {"dates refused: listed without dates", PropListFault::NoDates, 4, false,
         with(plain,
              [](auto& e) {
                  for (Entry& x : e) x.modified.reset();
              })},
        {"an INT8 size of -1 reads as 255", PropListFault::Int8Size, 4, false,
         with(plain, [&](auto& e) { e[kVictim - 2].size = 255; })},
        {"a text format is a file", PropListFault::TextFormat, 4, false, plain},
    };
    for (const Case& c : cases) {
        SimRig rig(quiet_phone());
        ASSERT_EQ(fill_many(rig.phone, kObjects), 1u);
        break_prop_lists(rig.phone, c.fault, kVictim);
        MtpDevice dev = connect_ok(rig);
        // "/Many" and "/sdcard/Many" reach the same folder, because the "/sdcard" prefix is the
        // root.
        ASSERT_TRUE(dev.objects().resolve("/Many").ok());

        size_t before = rig.phone.codes().size();
        auto entries = dev.objects().list_dir("/sdcard/Many");
        ASSERT_TRUE(entries.ok()) << c.behaviour << ": " << entries.error().alt();
        EXPECT_EQ(*entries, c.entries) << c.behaviour;
        EXPECT_EQ(codes_since(rig.phone, before),
                  ops({{op::GetObjectHandles, 1},
                       {op::GetObjectPropList, c.prop_lists},
                       {op::GetObjectInfo, c.falls_back ? kObjects : 0}}))
            << c.behaviour;
    }
}

// With OnlyItself a depth-1 list returns only the folder itself. The first listing asks one name
// list, sees this, and fetches 40 ObjectInfos; later listings in the same session skip property
// lists entirely.
TEST(MtpListing, APhoneThatIgnoresTheDepthIsAskedOncePerSession) {
    const int kObjects = 40;
    SimRig rig(quiet_phone());
    fill_many(rig.phone, kObjects);
    PhoneStore& s = rig.phone.store();
    uint32_t more = s.add_folder(ROOT_PARENT, "More");
    for (int i = 0; i < kObjects; ++i) s.add_pattern_file(more, strf("g%02d", i), 1);
    // Like umtprd: a depth-1 list describes the folder, none of its children.
    WholeDeviceConfig lists;
    lists.fault = WholeDeviceFault::OnlyItself;
    serve_whole_device_lists(rig.phone, lists);
    const std::vector<uint16_t> first_listing =
        ops({{op::GetObjectHandles, 1}, {op::GetObjectPropList, 1}, {op::GetObjectInfo, kObjects}});
    {
        MtpDevice dev = connect_ok(rig);
        ASSERT_TRUE(dev.objects().resolve("/Many").ok());
        ASSERT_TRUE(dev.objects().resolve("/More").ok());

        size_t before = rig.phone.codes().size();
        auto many = dev.objects().list_dir("/sdcard/Many");
        ASSERT_TRUE(many.ok()) << many.error().alt();
        EXPECT_EQ(*many, many_entries(kObjects));
        // The name list alone shows it: formats, sizes and dates are not asked.
        EXPECT_EQ(codes_since(rig.phone, before), first_listing);

        before = rig.phone.codes().size();
        auto other = dev.objects().list_dir("/More");
        ASSERT_TRUE(other.ok()) << other.error().alt();
        EXPECT_EQ(other->size(), static_cast<size_t>(kObjects));
        EXPECT_EQ(codes_since(rig.phone, before),
                  ops({{op::GetObjectHandles, 1}, {op::GetObjectInfo, kObjects}}));
    }
    // The next session asks again.
    MtpDevice again = connect_ok(rig);
    ASSERT_TRUE(again.objects().resolve("/Many").ok());
    size_t before = rig.phone.codes().size();
    ASSERT_TRUE(again.objects().list_dir("/Many").ok());
    EXPECT_EQ(codes_since(rig.phone, before), first_listing);
}

TEST(MtpListing, TopLevelUsesParentZeroAndIgnoresTheSecondStorage) {
    SimRig rig(quiet_phone());
    PhoneStore& s = rig.phone.store();
    // 32 top-level files, enough to reach the property-list threshold seen in the first listing
    // test.
    for (int i = 0; i < 32; ++i) s.add_pattern_file(ROOT_PARENT, strf("f%02d", i), 1);
    // These three files sit on the second storage and must not show up in the listing.
    for (int i = 0; i < 3; ++i) s.add_pattern_file(ROOT_PARENT, strf("card%d", i), 1, STORAGE_CARD);
    MtpDevice dev = connect_ok(rig);
    ASSERT_EQ(dev.session().storage(), STORAGE_INTERNAL);

    size_t before = rig.phone.commands().size();
    auto entries = dev.objects().list_dir("/");
    ASSERT_TRUE(entries.ok()) << entries.error().alt();
    ASSERT_EQ(entries->size(), 32u);
    EXPECT_EQ(entries->front().path, "/f00");

    std::vector<CommandRecord> sent = rig.phone.commands();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    // One GetObjectHandles and four GetObjectPropList, and nothing else for the root.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].params, (std::vector<uint32_t>{STORAGE_INTERNAL, 0, ROOT_HANDLE}));
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(sent[i].code, op::GetObjectPropList);
        EXPECT_EQ(sent[i].params.at(0), 0u) << "the root's children are asked as object 0's";
        EXPECT_EQ(sent[i].params.at(4), 1u);
    }
}

// Connecting asks GetStorageIDs up to five times and sleeps 300 ms between asks. Three empty
// answers then success make 4 asks and 3 sleeps; giving up after five leaves storage 0, yet the
// connection still succeeds.
TEST(MtpStorage, LockedPhonesAreAskedFiveTimes) {
    struct Case {
        const char* behaviour;
        int empty_answers;
        std::vector<Fault> faults;
        uint32_t storage_after_connect;
        int asks_at_connect;
    } cases[] = {
        {"unlocked after three empty answers", 3, {}, STORAGE_INTERNAL, 4},
        {"two refusals, then the storage",
         0,
         {Fault{FaultKind::Respond, op::GetStorageIDs, 0x2002, 0, {}, 2}},
         STORAGE_INTERNAL,
         3},
        {"still locked after five", -1, {}, 0, 5},
    };
    for (const Case& c : cases) {
        SimRig rig(quiet_phone());
        rig.phone.store().add_folder(ROOT_PARENT, "DCIM");
        // Zero skips locking; any other value is handed to lock_storages as it stands.
        if (c.empty_answers) lock_storages(rig.phone, c.empty_answers);
        for (const Fault& f : c.faults) rig.phone.inject(f);
        MtpDevice dev = connect_ok(rig);
        EXPECT_EQ(dev.session().storage(), c.storage_after_connect) << c.behaviour;
        auto asks = [&] {
            auto codes = rig.phone.codes();
            return std::count(codes.begin(), codes.end(), op::GetStorageIDs);
        };
        EXPECT_EQ(asks(), c.asks_at_connect) << c.behaviour;
        // One sleep fewer than the number of asks, since no sleep follows the last ask.
        EXPECT_EQ(rig.clock.sleeps(), std::vector<Clock::Duration>(c.asks_at_connect - 1, 300ms))
            << c.behaviour;
    }
}

// Fifteen empty answers: the connection uses 5 asks and 4 sleeps, and each of the two failed
// listings uses another 5 and 4, giving 15 asks and 12 sleeps.
TEST(MtpStorage, ListingALockedPhoneReportsAndTriesAgainLater) {
    SimRig rig(quiet_phone());
    lock_storages(rig.phone, 15);
    MtpDevice dev = connect_ok(rig);
    ASSERT_EQ(dev.session().storage(), 0u);

    for (int call = 0; call < 2; ++call) {
        auto r = dev.objects().list_dir("/sdcard");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "No storage available — unlock your phone and tap “Allow access to phone "
                  "data”, then click Refresh.");
    }
    auto codes = rig.phone.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), op::GetStorageIDs), 15);
    EXPECT_EQ(rig.clock.sleeps().size(), 12u);

    // The sixteenth ask is answered: the phone was unlocked.
    auto r = dev.objects().list_dir("/sdcard");
    ASSERT_TRUE(r.ok()) << r.error().alt();
    EXPECT_EQ(dev.session().storage(), STORAGE_INTERNAL);
}

TEST(MtpPaths, ResolveCachesEveryPrefixAndForgetDropsSubtrees) {
    SimRig rig(quiet_phone());
    PhoneStore& s = rig.phone.store();
    uint32_t dcim = s.add_folder(ROOT_PARENT, "DCIM");
    uint32_t dcimx = s.add_folder(ROOT_PARENT, "DCIMX");
    uint32_t camera = s.add_folder(dcim, "Camera");
    uint32_t photo = s.add_file(camera, "a.jpg", {1, 2, 3});
    uint32_t notes = s.add_file(ROOT_PARENT, "notes.txt", {});
    MtpDevice dev = connect_ok(rig);

    // The walk lists the root and DCIM before it misses, and it caches every child seen, so Camera
    // and DCIMX are known although nobody asked for them. Cache keys drop the "/sdcard" prefix.
    auto missing = dev.objects().resolve("/sdcard/DCIM/Nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "no such folder: Nope");
    // Every child of the folders walked through is known from then on.
    EXPECT_EQ(
        dev.paths().entries(),
        (std::map<std::string, uint32_t>{
            {"/DCIM", dcim}, {"/DCIMX", dcimx}, {"/notes.txt", notes}, {"/DCIM/Camera", camera}}));

    size_t walked = rig.phone.codes().size();
    auto found = dev.objects().resolve("/sdcard/DCIM/Camera/a.jpg");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, photo);
    // From the cached /DCIM/Camera, only Camera is listed and only a.jpg's ObjectInfo is fetched.
    EXPECT_EQ(rig.phone.codes().size() - walked, 2u)
        << "the walk starts at /DCIM/Camera: one listing, one ObjectInfo";
    ASSERT_TRUE(dev.objects().resolve("/DCIMX").ok());
    EXPECT_EQ(dev.paths().entries(),
              (std::map<std::string, uint32_t>{{"/DCIM", dcim},
                                               {"/DCIMX", dcimx},
                                               {"/notes.txt", notes},
                                               {"/DCIM/Camera", camera},
                                               {"/DCIM/Camera/a.jpg", photo}}));
    size_t before = rig.phone.codes().size();
    // A relative path with a trailing slash resolves to the same cached handle.
    EXPECT_EQ(*dev.objects().resolve("DCIM/Camera/a.jpg/"), photo);
    EXPECT_EQ(*dev.objects().resolve("/sdcard"), ROOT_HANDLE);
    EXPECT_EQ(rig.phone.codes().size(), before) << "cached paths and the root cost nothing";

    // Gives the index a listing to hold, so the check below can see that forget drops it.
    dev.index_for_tests().keep(rig.clock.now(), std::make_shared<const std::vector<Entry>>());
    // Forgetting /DCIM removes /DCIM and /DCIM/Camera but keeps /DCIMX: paths are matched by whole
    // components, not by string prefix.
    dev.objects().forget("/sdcard/DCIM");
    EXPECT_EQ(dev.paths().entries(),
              (std::map<std::string, uint32_t>{{"/DCIMX", dcimx}, {"/notes.txt", notes}}));
    EXPECT_FALSE(dev.index().held());

    // A file in the middle of a path is asked for its children; the phone's
    // refusal is the answer.
    auto through_file = dev.objects().resolve("/notes.txt/x");
    ASSERT_FALSE(through_file.ok());
    EXPECT_EQ(through_file.error().message(), "op 0x1007 → MTP response 0x201a");
    EXPECT_EQ(dev.paths().find("/notes.txt"), notes);

    // Forgetting the root empties the whole cache, and invalidate does the same after it is filled
    // again.
    dev.objects().forget("/");
    EXPECT_TRUE(dev.paths().entries().empty());
    ASSERT_TRUE(dev.objects().resolve("/DCIM").ok());
    dev.objects().invalidate();
    EXPECT_TRUE(dev.paths().entries().empty());
}

TEST(MtpPaths, CacheNeverHoldsTheRootOrOddNames) {
    SimRig rig(quiet_phone());
    PhoneStore& s = rig.phone.store();
    uint32_t sdcard = s.add_folder(ROOT_PARENT, "sdcard");
    s.add_file(sdcard, "inner.txt", {});
    s.add_file(ROOT_PARENT, "top.txt", {});
    uint32_t odd = s.add_folder(ROOT_PARENT, "Odd");
    for (std::string name : {std::string(""), std::string("."), std::string(".."),
                             std::string("a/b"), std::string("x\0y", 3), std::string("ok")})
        s.add_file(odd, name, {});
    MtpDevice dev = connect_ok(rig);

    // A top-level folder named "sdcard" maps to the root's own key; caching
    // it would turn every later look-up of the root into that folder.
    for (int pass = 0; pass < 2; ++pass) {
        auto root = dev.objects().list_dir("/");
        ASSERT_TRUE(root.ok()) << root.error().alt();
        ASSERT_EQ(root->size(), 3u) << "pass " << pass;
        EXPECT_EQ((*root)[0].path, "/sdcard");
        EXPECT_EQ((*root)[1].name, "top.txt");
        EXPECT_FALSE(dev.paths().contains(""));
    }

    auto listed = dev.objects().list_dir("/Odd");
    ASSERT_TRUE(listed.ok()) << listed.error().alt();
    std::vector<std::string> names;
    for (const Entry& e : *listed) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", ".", "..", "a/b", std::string("x\0y", 3), "ok"}))
        << "odd names are still listed";
    for (const auto& [key, handle] : dev.paths().entries())
        EXPECT_TRUE(key == "/top.txt" || key == "/Odd" || key == "/Odd/ok") << "cached: " << key;
    // "a/b" is split at its slash like any path, so the walk looks for a folder "a" and fails
    // there.
    auto nested = dev.objects().resolve("/Odd/a/b");
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().message(), "no such folder: a");
    // A ".." that the phone itself lists is walked to, but not remembered.
    ASSERT_TRUE(dev.objects().resolve("/Odd/..").ok());
    EXPECT_FALSE(dev.paths().contains("/Odd/.."));
}

TEST(MtpListing, AStaleCachedHandleIsResolvedAgain) {
    SimRig rig(quiet_phone());
    uint32_t old_dcim = rig.phone.store().add_folder(ROOT_PARENT, "DCIM");
    MtpDevice dev = connect_ok(rig);
    ASSERT_TRUE(dev.objects().list_dir("/sdcard").ok());
    ASSERT_EQ(dev.paths().find("/DCIM"), old_dcim);

    // The folder was replaced behind the driver's back.
    rig.phone.locked([&](PhoneStore& s) {
        s.remove(old_dcim);
        uint32_t fresh = s.add_folder(ROOT_PARENT, "DCIM");
        s.add_file(fresh, "new.jpg", {7});
    });
    // The debug variable makes the driver log the failed cached handle and the retry to stderr,
    // which is captured here.
    rig.env.set("KORVEL_MTP_DEBUG", "1");
    testing::internal::CaptureStderr();
    auto r = dev.objects().list_dir("/sdcard/DCIM");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().alt();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].path, "/sdcard/DCIM/new.jpg");
    ASSERT_TRUE(dev.paths().find("/DCIM"));
    EXPECT_NE(*dev.paths().find("/DCIM"), old_dcim);
    EXPECT_NE(log.find("[mtp] listing /sdcard/DCIM via cached handle failed (op 0x1007 → MTP "
                       "response 0x2009); re-resolving"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[mtp] GetObjectHandles → InvalidObjectHandle (0x2009)\n"),
              std::string::npos)
        << "the debug line names what the error's codes stand for: " << log;

    // Without a cached handle the phone's refusal is the answer.
    rig.phone.inject(Fault{FaultKind::Respond, op::GetObjectHandles, 0x2002, 0, {}, 1});
    // With the cache cleared there is no stale handle to retry, so the error reaches the caller
    // unchanged.
    dev.objects().invalidate();
    auto refused = dev.objects().list_dir("/");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "op 0x1007 → MTP response 0x2002");
}

// The ObjectInfo size is 32 bits wide, so 5 GB is only known through a property list. Without one
// the size is unknown, a small size still comes from ObjectInfo, and a text size falls back to
// ObjectInfo.
TEST(MtpObjects, ObjectSizeNeedsPropertyListsBeyondFourGigabytes) {
    struct Case {
        const char* behaviour;
        uint64_t size;
        int prop_lists;  // 1: as the phone has them, 0: refused, -1: the size as text
        std::optional<uint64_t> answer;
    } cases[] = {
        {"5 GB through a property list", 5'000'000'000ull, 1, 5'000'000'000ull},
        {"5 GB without property lists is unknown", 5'000'000'000ull, 0, std::nullopt},
        {"a small file without property lists", 1234, 0, 1234},
        {"a text size falls back to ObjectInfo", 1234, -1, 1234},
    };
    for (const Case& c : cases) {
        SimRig rig(quiet_phone());
        uint32_t h = rig.phone.store().add_pattern_file(ROOT_PARENT, "big.mkv", c.size);
        if (c.prop_lists == 0) refuse_prop_lists(rig.phone);
        if (c.prop_lists < 0) break_prop_lists(rig.phone, PropListFault::TextSize, h);
        MtpDevice dev = connect_ok(rig);
        EXPECT_EQ(dev.objects().object_size(h), c.answer) << c.behaviour;
        // A handle the phone does not have gives no size in every case.
        EXPECT_EQ(dev.objects().object_size(999), std::nullopt) << c.behaviour;
    }
}
