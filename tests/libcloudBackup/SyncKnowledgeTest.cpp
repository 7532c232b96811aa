// A folder's sync knowledge and the portal's knowledge of it.
#include "libcloudBackup/syncCache/DummyPortalSyncKnowledge.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeData.h"
#include "libcloudBackup/syncCache/PortalSyncKnowledgeForUpload.h"
#include "libcloudBackup/syncCache/SyncKnowledge.h"
#include "tests/fileSync/PortalLink.h"
#include "tests/support/SyncCacheTestSupport.h"
#include "tests/support/TestPortal.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace synccachetest;
using Set = ExceptionsRangeMap::VersionSet;
using Range = ExceptionsRangeMap::VersionRange;
constexpr ExceptionsTypes::ExceptionType FileLocked = ExceptionsTypes::FileLocked;
constexpr ExceptionsTypes::ExceptionType Portal = ExceptionsTypes::Portal;

// Builds a set by adding ranges, both ends included.
Set ranges(std::initializer_list<std::pair<long long, long long>> list) {
    Set set;
    for (const auto& range : list) set += Range(range.first, range.second);
    return set;
}

// Entries with the same type and device add up, so a set with gaps is written as several entries,
// such as 1 to 1 and 3 to 5 for one device.
ExceptionsRangeMap exceptionsOf(std::initializer_list<std::tuple<ExceptionsTypes::ExceptionType, const char*, long long,
                                                                 long long>> list) {
    ExceptionsRangeMap map;
    for (const auto& entry : list) map.insert(std::get<0>(entry), std::get<1>(entry), std::get<2>(entry), std::get<3>(entry));
    return map;
}

// Equal ranges; a type left without devices counts as absent.
bool sameRanges(const ExceptionsRangeMap& a, const ExceptionsRangeMap& b) {
    // Copies device by device. A type without devices has nothing to copy and so disappears, which
    // lets a knowledge that emptied a type equal an expectation that never named it.
    auto withoutEmpty = [](const ExceptionsRangeMap& map) {
        ExceptionsRangeMap out;
        for (const auto& type : map.types())
            for (const auto& device : type.second) out.update(type.first, device.first, device.second);
        return out;
    };
    return withoutEmpty(a) == withoutEmpty(b);
}

TEST(SyncKnowledgeTest, TheVersionModel) {
    // Each change is applied to a new, empty knowledge and compared with the versions and
    // exceptions it should leave.
    struct Case {
        const char* what;
        std::function<void(SyncKnowledge&)> change;
        VersionsVector versions;
        ExceptionsRangeMap exceptions;
    };
    const Case cases[] = {
        {"a lower version in another case leaves the entry",
         [](SyncKnowledge& k) { k.updateVersion({"DEV", 7}); k.updateVersion({"dev", 5}); }, {{"DEV", 7}}, {}},
        {"a higher one takes its spelling",
         [](SyncKnowledge& k) { k.updateVersion({"DEV", 7}); k.updateVersion({"dev", 9}); }, {{"dev", 9}}, {}},
        {"a failure moves from one type to another",
         [](SyncKnowledge& k) {
             // A failure of a single version replaces whatever type held it before: version 5 ends
             // up under Portal alone. It also raises the device's version to 5.
             k.updateCloudSyncKnowledgeFailure(FileLocked, {"d", 5});
             k.updateCloudSyncKnowledgeFailure(Portal, {"d", 5});
         },
         {{"d", 5}}, exceptionsOf({{Portal, "d", 5, 5}})},
        {"a failure range leaves other types alone",
         [](SyncKnowledge& k) {
             // The range form does not clear other types, so version 4 stays under FileLocked
             // although the range 3 to 6 covers it too.
             k.updateCloudSyncKnowledgeFailure(FileLocked, {"d", 4});
             k.updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::Range, "d", 3, 6);
         },
         {{"d", 6}}, exceptionsOf({{FileLocked, "d", 4, 4}, {ExceptionsTypes::Range, "d", 3, 6}})},
        {"a success erases the version everywhere",
         [](SyncKnowledge& k) {
             // The success of 4 splits 3 to 6 into 3 and 5 to 6, and finds the device although its
             // name is given in another case. The success of 8 empties FileLocked.
             k.updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::Range, "d", 3, 6);
             k.updateCloudSyncKnowledgeFailure(FileLocked, {"d", 8});
             k.updateCloudSyncKnowledgeSuccess({"D", 4});
             k.updateCloudSyncKnowledgeSuccess({"d", 8});
         },
         {{"d", 8}}, exceptionsOf({{ExceptionsTypes::Range, "d", 3, 3}, {ExceptionsTypes::Range, "d", 5, 6}})},
        {"a type moves into another",
         [](SyncKnowledge& k) {
             // The moved version 3 joins 1 to 2 into one range, 1 to 3, and device e gets an entry
             // under the new type.
             k.updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::Range, "d", 1, 2);
             k.updateCloudSyncKnowledgeFailure(FileLocked, {"d", 3});
             k.updateCloudSyncKnowledgeFailure(FileLocked, {"e", 9});
             k.updateExceptionsRangeMapType(FileLocked, ExceptionsTypes::Range);
         },
         {{"d", 3}, {"e", 9}}, exceptionsOf({{ExceptionsTypes::Range, "d", 1, 3}, {ExceptionsTypes::Range, "e", 9, 9}})},
        {"erasing ranges",
         [](SyncKnowledge& k) {
             // Taking 2 to 3, 5 and 9 out of 1 to 9 leaves 1, 4 and 6 to 8. The device's version
             // stays at 9, since erasing exceptions does not lower it.
             k.updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::Range, "d", 1, 9);
             k.eraseExceptions("d", ranges({{2, 3}, {5, 5}}));
             k.eraseException({"d", 9});
         },
         {{"d", 9}}, exceptionsOf({{ExceptionsTypes::Range, "d", 1, 1}, {ExceptionsTypes::Range, "d", 4, 4},
                                   {ExceptionsTypes::Range, "d", 6, 8}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncKnowledge knowledge(1);
        c.change(knowledge);
        const VersionsVector versions = knowledge.getVersions();
        EXPECT_EQ(c.versions.size(), versions.size());
        for (const auto& entry : c.versions) {
            // The lookup ignores case, so the spelling of the stored key is compared separately.
            const auto found = versions.find(entry.first);
            ASSERT_NE(versions.end(), found);
            EXPECT_EQ(entry.first, found->first) << "spelling";
            EXPECT_EQ(entry.second, found->second);
        }
        EXPECT_TRUE(sameRanges(c.exceptions, knowledge.getExceptions()));
    }
}

TEST(SyncKnowledgeTest, Questions) {
    SyncKnowledge knowledge(1);
    knowledge.updateVersion({"d", 4});
    // Version 5 lies above the highest known one, 4.
    EXPECT_FALSE(knowledge.isInKnowledge({"d", 5}));
    knowledge.updateVersion({"d", 5});
    EXPECT_TRUE(knowledge.isInKnowledge({"D", 5}));
    EXPECT_FALSE(knowledge.isInKnowledge({"other", 1}));
    knowledge.updateCloudSyncKnowledgeFailure(FileLocked, {"d", 5});
    // An exception takes a version out of the knowledge even though the device's highest version
    // covers it.
    EXPECT_FALSE(knowledge.isInKnowledge({"d", 5}));
    // Compares highest versions only: 5 is newer than 4 but not newer than 5, and the exception on
    // 5 plays no part.
    EXPECT_TRUE(knowledge.hasNewerVersion({"d", 4}));
    EXPECT_FALSE(knowledge.hasNewerVersion({"d", 5}));
    // Starts with a type used nowhere here, so Portal below can only have come from the call.
    ExceptionsTypes::ExceptionType type = ExceptionsTypes::Temporary;
    knowledge.updateCloudSyncKnowledgeFailure(Portal, {"d", 5});
    EXPECT_TRUE(knowledge.getExceptions().isExists("d", 5, type));
    EXPECT_EQ(Portal, type);

    SyncKnowledge ranged(1);
    ranged.updateVersion({"d", 10});
    ranged.updateCloudSyncKnowledgeFailureRange(ExceptionsTypes::Range, "d", 4, 5);
    Set known;
    // The answer is everything from 0 to the highest version without the exceptions: 0 to 10 less
    // 4 to 5.
    ranged.getKnowledgeRange("d", known);
    EXPECT_EQ(ranges({{0, 3}, {6, 10}}), known);
    Set untouched = ranges({{20, 21}});
    // For a device it does not know the call leaves the caller's set alone instead of emptying it.
    ranged.getKnowledgeRange("absent", untouched);
    EXPECT_EQ(ranges({{20, 21}}), untouched);

    // The comparison has a direction. It is true when b has a device that a lacks or when a's
    // version is higher; a lower version in a, or a device found only in a, does not count.
    struct Different {
        VersionsVector a;
        VersionsVector b;
        bool different;
    } cases[] = {
        {{{"a", 5}}, {{"a", 5}, {"b", 1}}, true},
        {{{"a", 6}}, {{"a", 5}}, true},
        {{{"a", 4}}, {{"a", 5}}, false},
        {{{"a", 4}}, {}, false},
        {{{"A", 5}}, {{"a", 5}}, false},
    };
    for (const Different& c : cases) EXPECT_EQ(c.different, SyncKnowledge::isKnowledgeDifferent(c.a, c.b));
}

// The two calls treat a filled target differently. A version the caller already has stays, so A
// keeps 1 against the knowledge's 5. Exception ranges for the same type and device are replaced,
// so 7 to 9 becomes 2, while entries the knowledge lacks remain.
TEST(SyncKnowledgeTest, CopiesOutKeepTheCallersEntries) {
    SyncKnowledge knowledge(1);
    knowledge.updateVersion({"a", 5});
    knowledge.updateCloudSyncKnowledgeFailure(FileLocked, {"a", 2});
    VersionsVector versions{{"A", 1}, {"b", 2}};
    knowledge.getVersionsMap(versions);
    EXPECT_EQ((VersionsVector{{"A", 1}, {"b", 2}}), versions);
    ExceptionsRangeMap exceptions = exceptionsOf({{FileLocked, "a", 7, 9}, {Portal, "z", 1, 1}});
    knowledge.getExceptionsRangeMap(exceptions);
    EXPECT_TRUE(exceptionsOf({{FileLocked, "a", 2, 2}, {Portal, "z", 1, 1}}) == exceptions);
}

TEST(SyncKnowledgeTest, ResolvedExceptionsGoAndTheRestStays) {
    // The portal's ranges for the folder's own device are left out, and that name is compared
    // exactly: "self" is skipped, "SELF" is taken.
    struct Case {
        const char* portalDevice;
        bool portalRangeTaken;
    } cases[] = {{"self", false}, {"SELF", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portalDevice);
        SyncKnowledge knowledge(1);
        knowledge.updateCloudSyncKnowledgeFailureRange(FileLocked, "a", 1, 5);
        knowledge.updateCloudSyncKnowledgeFailureRange(FileLocked, "b", 1, 5);
        knowledge.updateCloudSyncKnowledgeFailureRange(FileLocked, "c", 1, 5);
        knowledge.updateCloudSyncKnowledgeFailureRange(Portal, "a", 20, 22);
        // Sent: ranges of a and b under FileLocked; nothing of Portal.
        const ExceptionsRangeMap sent = exceptionsOf({{FileLocked, "a", 1, 5}, {FileLocked, "b", 2, 3}});
        // Raised again while the answer was applied.
        const ExceptionsRangeMap raised = exceptionsOf({{FileLocked, "a", 4, 4}, {FileLocked, "b", 3, 3}});
        SyncKnowledge portal(1);
        portal.updateCloudSyncKnowledgeFailureRange(Portal, "p", 7, 8);
        portal.updateCloudSyncKnowledgeFailureRange(Portal, c.portalDevice, 30, 30);
        // Takes the sent ranges out, puts the raised ones back and adds the portal's. For b, 1 to
        // 5 less 2 to 3 leaves 1 and 4 to 5, and the raised 3 makes it 1 and 3 to 5.
        knowledge.deleteResolvedExceptions(raised, portal, sent, "self");
        // c sent nothing, so it keeps its ranges; a and b each get their
        // own raised versions back; a's whole range was sent and resolved.
        ExceptionsRangeMap expected = exceptionsOf({{FileLocked, "a", 4, 4},
                                                    {FileLocked, "b", 1, 1},
                                                    {FileLocked, "b", 3, 5},
                                                    {FileLocked, "c", 1, 5},
                                                    {Portal, "a", 20, 22},
                                                    {Portal, "p", 7, 8}});
        if (c.portalRangeTaken) expected.insert(Portal, c.portalDevice, 30, 30);
        EXPECT_TRUE(sameRanges(expected, knowledge.getExceptions()));
    }
}

// The answer to a request for full-disk refusals queues version 2 again;
// the download queue may finish with it before the answer's ranges are
// resolved: refused again for a full disk, it must stay an exception, or
// it is never asked for again; fetched, it must not come back.
TEST(SyncKnowledgeTest, AVersionTheQueueSettledMeanwhileKeepsItsOutcome) {
    constexpr ExceptionsTypes::ExceptionType NoDiskSpace = ExceptionsTypes::NoDiskSpaceAvailable;
    struct Case {
        const char* what;
        // What the download queue does with version 2 between the answer and its resolving.
        std::function<void(SyncKnowledge&)> queueOutcome;
        ExceptionsRangeMap expected;
    } cases[] = {
        {"refused again for a full disk",
         [](SyncKnowledge& k) { k.updateCloudSyncKnowledgeFailure(NoDiskSpace, {"a", 2}); },
         exceptionsOf({{NoDiskSpace, "a", 2, 2}})},
        {"fetched", [](SyncKnowledge& k) { k.updateCloudSyncKnowledgeSuccess({"a", 2}); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncKnowledge knowledge(1);
        knowledge.updateCloudSyncKnowledgeFailure(NoDiskSpace, {"a", 2});
        knowledge.updateCloudSyncKnowledgeFailure(NoDiskSpace, {"a", 5});
        // Still lists version 2 under the full-disk type. Simply taking these ranges out would
        // also erase the new refusal.
        const ExceptionsRangeMap sent = exceptionsOf({{NoDiskSpace, "a", 2, 2}, {NoDiskSpace, "a", 5, 5}});
        // Applying the answer hands version 2 to the download queue; 5 was
        // settled by the answer itself.
        knowledge.updateCloudSyncKnowledgeFailure(ExceptionsTypes::DownloadQueueException, {"a", 2});
        knowledge.updateCloudSyncKnowledgeSuccess({"a", 5});
        // Names version 2 as raised under the queue's type. Simply putting it back would revive a
        // version that was fetched in the meantime.
        const ExceptionsRangeMap raised = exceptionsOf({{ExceptionsTypes::DownloadQueueException, "a", 2, 2}});
        // Must run before the ranges are resolved, since this order is what the test is about.
        c.queueOutcome(knowledge);
        SyncKnowledge portal(1);
        knowledge.deleteResolvedExceptions(raised, portal, sent, "self");
        EXPECT_TRUE(sameRanges(c.expected, knowledge.getExceptions()));
    }
}

TEST(SyncKnowledgeTest, PortalExceptionsOutsideOwnKnowledgeAreTaken) {
    SyncKnowledge own(1);
    own.updateVersion({"a", 10});
    // Own knowledge of a is now 0 to 3 and 6 to 10.
    own.updateCloudSyncKnowledgeFailureRange(FileLocked, "a", 4, 5);
    SyncKnowledge portal(1);
    portal.updateVersion({"a", 12});
    portal.updateVersion({"b", 3});
    // Of 2 to 12, the part that own knowledge lacks is 4 to 5 and 11 to 12. Device c is unknown to
    // it, so its range stays whole.
    portal.updateCloudSyncKnowledgeFailureRange(Portal, "a", 2, 12);
    portal.updateCloudSyncKnowledgeFailureRange(Portal, "c", 1, 1);
    // Changes both sides: the portal's exceptions are cut down to what own knowledge lacks, and
    // own takes over that remainder. Versions 4 to 5 are then held under FileLocked and Portal at
    // once.
    own.addPortalExceptions(portal);
    EXPECT_TRUE(exceptionsOf({{Portal, "a", 4, 5}, {Portal, "a", 11, 12}, {Portal, "c", 1, 1}}) ==
                portal.getExceptions());
    EXPECT_TRUE(exceptionsOf({{FileLocked, "a", 4, 5}, {Portal, "a", 4, 5}, {Portal, "a", 11, 12},
                              {Portal, "c", 1, 1}}) == own.getExceptions());
}

class SyncKnowledgeCacheTest : public SyncCacheReaderTest {};

TEST_F(SyncKnowledgeCacheTest, SavedAndLoadedKnowledgeIsEqual) {
    SyncKnowledge saved(4);
    saved.updateVersion({"a", 10});
    saved.updateVersion({"B", 3});
    saved.updateCloudSyncKnowledgeFailureRange(FileLocked, "a", 4, 5);
    saved.updateCloudSyncKnowledgeFailure(Portal, {"B", 2});
    EXPECT_TRUE(saved.saveCloudSyncKnowledgeToDB(writer.get()));
    // Given a reader, the constructor loads the folder's row. Folder 5 below has none and starts
    // empty.
    SyncKnowledge loaded(4, reader.get());
    EXPECT_EQ(saved.getVersions(), loaded.getVersions());
    EXPECT_TRUE(saved.getExceptions() == loaded.getExceptions());
    SyncKnowledge other(5, reader.get());
    EXPECT_TRUE(other.getVersions().empty());

    TraceCapture trace(DLOG_ERROR);
    // Changed only in memory, so a save that went through would show as a third device in the
    // database.
    saved.updateVersion({"c", 1});
    info.setShouldClose(true);
    EXPECT_FALSE(saved.saveCloudSyncKnowledgeToDB(writer.get()));
    // Put back before the load below, because a load under this flag raises.
    info.setShouldClose(false);
    EXPECT_EQ(3u, saved.getVersions().size());
    EXPECT_EQ(2u, SyncKnowledge(4, reader.get()).getVersions().size());
    EXPECT_NE(std::string::npos, trace.captured().find("Stopped while saveCloudSyncKnowledgeToDB of folder 4"));
}

TEST_F(SyncKnowledgeCacheTest, ALoadThatFailsRaises) {
    // A row for the folder exists, so the failure comes from the stop and not from missing data.
    exec("INSERT OR REPLACE INTO syncKnowledge (folder_id, versionsVector, exceptionsVector) VALUES (6, 'a:1', '');");
    info.setShouldClose(true);
    try {
        SyncKnowledge knowledge(6, reader.get());
        // Reached only when the constructor did not raise.
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ("Stopped while setting SyncKnowledge", e.what());
    }
    info.setShouldClose(false);
}

TEST_F(SyncKnowledgeCacheTest, PortalKnowledgeIsStoredApartAndTheDummyStoresNothing) {
    PortalSyncKnowledge portal(4, reader.get());
    portal.updateVersion({"p", 8});
    portal.updateCloudSyncKnowledgeFailureRange(Portal, "p", 1, 2);
    EXPECT_TRUE(portal.savePortalKnowledgeToDB(4, writer.get()));
    PortalSyncKnowledgeData holder(4, reader.get());
    // A holder that has loaded a folder's knowledge starts with no references, while the dummy
    // below starts with one.
    EXPECT_FALSE(holder.isDummy());
    EXPECT_EQ(0, holder.getRefCount());
    EXPECT_EQ(portal.getVersions(), holder.getPortalSyncKnowledge()->getVersions());
    EXPECT_TRUE(portal.getExceptions() == holder.getPortalSyncKnowledge()->getExceptions());
    EXPECT_TRUE(SyncKnowledge(4, reader.get()).getVersions().empty()) << "not the folder's own knowledge";

    PortalSyncKnowledgeData dummy;
    EXPECT_TRUE(dummy.isDummy());
    EXPECT_EQ(1, dummy.getRefCount());
    dummy.getPortalSyncKnowledge()->updateVersion({"x", 1});
    // Emptied first, so a count of 0 afterwards shows that the dummy wrote no row, although its
    // save answers true.
    exec("DELETE FROM portalKnowledge;");
    EXPECT_TRUE(dummy.getPortalSyncKnowledge()->savePortalKnowledgeToDB(9, writer.get()));
    EXPECT_EQ(0, SideConnection(dbPath()).number("SELECT COUNT(*) FROM portalKnowledge;"));
    // From the 1 it starts with, one step up and two down lead to 0.
    dummy.increaseRefCount();
    dummy.decreaseRefCount();
    dummy.decreaseRefCount();
    EXPECT_EQ(0, dummy.getRefCount());
}

TEST_F(SyncKnowledgeCacheTest, PortalVectorReducedToWhatThePortalLacks) {
    // The portal keeps an entry where it lags behind the agent and gets a 0 for a device it lacks:
    // B becomes 0 and A stays at 7. Equal entries and devices unknown to the agent, such as C, are
    // dropped. The own device is kept even when equal, but only in the same spelling: "a" does not
    // protect A.
    struct Case {
        VersionsVector agent;
        VersionsVector portal;
        const char* own;
        VersionsVector expected;
    } cases[] = {
        {{{"A", 10}, {"B", 3}}, {{"A", 10}, {"C", 5}}, "B", {{"B", 0}}},
        {{{"A", 10}, {"B", 3}}, {{"A", 10}, {"C", 5}}, "A", {{"A", 10}, {"B", 0}}},
        {{{"A", 10}}, {{"A", 7}}, "A", {{"A", 7}}},
        {{{"A", 10}}, {{"A", 7}}, "B", {{"A", 7}}},
        {{{"A", 10}}, {{"A", 10}}, "a", {}},
    };
    for (const Case& c : cases) {
        // A new object for each case, as the reduction changes its versions in place.
        PortalSyncKnowledgeForUpload portal(1, reader.get());
        for (const auto& entry : c.portal) portal.updateVersion(FileVersion(entry.first, entry.second));
        portal.updateVersionsFromDeviceKnowledge(c.agent, c.own);
        EXPECT_EQ(c.expected, portal.getVersions()) << c.own;
    }
}

TEST(SyncKnowledgePortalTest, KnowledgeReadFromThePortalIsWhatItWasGiven) {
    TestPortal portal;
    const int port = portal.listen(TestPortal::Cert::Good);
    // The scripted answer: versions by device, and exceptions as device, first and last version.
    // No type is sent with them, so the client files them all under Portal.
    portal.command({{"cmd", "cloudfs_knowledge"},
                    {"folder", 12},
                    {"versions", JsonValue::Object{{"devA", 5}, {"devB", 9}}},
                    {"exceptions", JsonValue::Array{JsonValue::Array{"devA", 2, 3}, JsonValue::Array{"devC", 7, 7}}}});
    PortalLink link(port, portal.caFile(), "5.0.0");
    // Without a reader it starts empty, so everything checked below came over the connection.
    PortalSyncKnowledge knowledge(12, nullptr);
    link.client().getPortalKnowledge(12, knowledge);
    // devC appears only among the exceptions and must not gain a version from that.
    EXPECT_EQ((VersionsVector{{"devA", 5}, {"devB", 9}}), knowledge.getVersions());
    EXPECT_TRUE(exceptionsOf({{Portal, "devA", 2, 3}, {Portal, "devC", 7, 7}}) == knowledge.getExceptions());
}

}  // namespace
