// The sync engine object: what its construction registers (listener paths,
// "/proc" nodes, the commands of "CloudSyncSettings" with their permission
// types), the commands through real sessions, its initial state, the
// opening and closing of the sync cache, and what its teardown leaves.
#include "tests/libcloudBackup/CloudSyncTestEngine.h"

#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DBException.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libcloudBackup/syncCache/SyncCacheInfo.h"
#include "libcloudBackup/syncEngine/CloudSyncCommands.h"
#include "libcloudBackup/syncTransfer/CommandsDispatcher.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSender.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSenderDummy.h"
#include "tests/support/ServerEventRecorder.h"

#include <sys/stat.h>

#include <set>
#include <thread>

using namespace cloudsynctest;

namespace {

// An engine listens here only when its module is the agent's, so a write to this path tells the
// two kinds apart.
const char* const kSessionUserPath = "/config/agent/serverLogin/sessionUsername";

// The engine with a record of the paths its configuration listener was
// told about.
class RecordingCloudSync : public CloudSync {
public:
    using CloudSync::CloudSync;
    // Notes the path and then hands the call on, so the engine still takes over the new value and
    // tests can check its state as well as the call.
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override {
        // A set, so a path reported several times still counts once and count() is always 0 or 1.
        applied.insert(path);
        CloudSync::apply(db, tx, path, data);
    }
    std::set<std::string> applied;
};

// Keeps each of the three possible endings apart, so a test can tell a command that was answered
// from one that failed and from one that never reached the engine.
class RecordingResponse : public CmdResponseIface {
public:
    void cmdComplete(DataSet answer) override {
        completed = true;
        result = answer;
    }
    void cmdError(int code, const std::string& message) override { errors.emplace_back(code, message); }
    void cmdAborted() override { aborted = true; }

    bool completed = false;
    bool aborted = false;
    DataSet result;
    std::vector<std::pair<int, std::string>> errors;
};

// Serves only as a different address in the command table; its answer is never looked at.
class NoCommands : public CommandListener {
public:
    DataSet execute(const std::string&, const std::string&, const std::string&, DataSet*, NASSession*) override {
        return DataSet::NullDataSet;
    }
};

class CloudSyncTest : public CloudSyncFixture {
protected:
    // The listener and type of a command key, or null when none is there.
    CommandListener* listenerOf(const std::string& command, eCmdPermType* type = nullptr) {
        // Only a starting value for the reference argument; it is overwritten when the command is
        // found.
        eCmdPermType permType = CMD_PERM_READ;
        CommandListener* listener = nullptr;
        std::string className;
        try {
            database.db->getExecParams("/config/cloudsync", command, nullptr, permType, listener, className);
        } catch (const DBException&) {
            // The database reports an unregistered command by throwing. Turning that into null
            // lets tests check for a missing listener with a plain comparison.
            return nullptr;
        }
        // Written only when a listener was found. On null the caller's variable keeps what it held
        // before.
        if (type) *type = permType;
        return listener;
    }
    std::vector<std::string> schemaCommands() {
        std::vector<std::string> names;
        // The names come from the schema and not from the engine's table, so the two can be
        // checked against each other.
        for (const auto& method : database.db->getSchema()->getClass("CloudSyncSettings")->methods)
            names.push_back(method.first);
        return names;
    }
    std::unique_ptr<NASSession> session(tUserPermission permission) {
        // The unique_ptr takes ownership of the generated session, so it ends with the test's
        // scope.
        return std::unique_ptr<NASSession>(NASSession::generateSession(database.db, SessionPeer::localUser("root"),
                                                                       "root", permission, "local", "", 2,
                                                                       SessionFlags::standard()));
    }
    // Writes a list with one ready volume, "data", which is enough to make the database tell
    // whoever listens on the volumes path.
    void commitStatusVolume() {
        DataSet volume(DataSet::OBJ, "VolumeStatus");
        volume.setAttribute("name", DataSet("data"));
        volume.setAttribute("ready", DataSet(true));
        DataSet volumes(DataSet::LIST, "name");
        volumes.add(volume);
        ASSERT_TRUE(database.db->setWithTransaction("/status/storage/volumes", volumes));
    }
};

TEST_F(CloudSyncTest, ConstructionListensWherePartsOfItsStateLive) {
    // The last two columns are expectations. The session user is followed only by an agent's
    // engine, and the volumes only while no fixed cache root was given, so the third row expects
    // no call for them.
    struct Case {
        bool agent;
        const char* cacheRoot;
        bool sessionUser;
        bool volumes;
    } cases[] = {
        {true, "", true, true},
        {false, "", false, true},
        {true, "/fixed/cache", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.agent ? "agent" : "no agent") + " cacheRoot=" + c.cacheRoot);
        // Set before the engine is built, because the constructor decides by it which paths to
        // listen on and which event sender to create.
        module.agent = c.agent;
        RecordingCloudSync sync(nullptr, &module, nullptr, c.cacheRoot, nullptr, "/config/template", &fsHelper,
                                nullptr, nullptr);
        // The configuration is loaded once, in the first round, and stays for the following
        // engines. Loading may itself report paths, so the record is cleared before the writes
        // that count.
        if (!store) load();
        sync.applied.clear();
        ASSERT_TRUE(database.db->setWithTransaction(kSessionUserPath, DataSet("alice")));
        commitStatusVolume();
        // The value is written back just as it was read. The test needs the listener to be called,
        // not the value to change.
        DataSet sla = read("/status/services/sla");
        ASSERT_TRUE(database.db->setWithTransaction("/status/services/sla", sla));
        DataSet cloudsync = read("/config/cloudsync");
        cloudsync.setAttribute("path", DataSet("/srv/sync"));
        ASSERT_TRUE(database.db->setWithTransaction("/config/cloudsync", cloudsync));

        EXPECT_EQ(sync.applied.count(kSessionUserPath), c.sessionUser ? 1u : 0u);
        EXPECT_EQ(sync.getSessionUserName(), c.sessionUser ? "alice" : "");
        EXPECT_EQ(sync.applied.count("/status/storage/volumes"), c.volumes ? 1u : 0u);
        EXPECT_EQ(sync.applied.count("/status/services/sla"), 1u);
        EXPECT_EQ(sync.applied.count("/config/cloudsync"), 1u);
        // The two casts are complementary: an agent must have the real sender and not the dummy,
        // any other engine the reverse.
        EXPECT_EQ(dynamic_cast<FileChangeEventSender*>(sync.getFileChangeEventSender()) != nullptr, c.agent);
        EXPECT_EQ(dynamic_cast<FileChangeEventSenderDummy*>(sync.getFileChangeEventSender()) != nullptr, !c.agent);
        // Empties the name again, so the next engine does not find "alice" left over. The second
        // row expects an empty name from an engine that does not listen here.
        ASSERT_TRUE(database.db->setWithTransaction(kSessionUserPath, DataSet("")));
    }
}

TEST_F(CloudSyncTest, TheTemplatePathIsListenedTo) {
    // The path is the constructor's own argument, so what is tested is that the engine listens
    // wherever it was told the template lives.
    RecordingCloudSync sync(nullptr, &module, nullptr, "", nullptr, "/config/template", &fsHelper, nullptr, nullptr);
    load();
    // Drops whatever the loading reported, so the count below can only come from the write of the
    // template.
    sync.applied.clear();
    DataSet templateSet(DataSet::OBJ, "ConfigTemplate");
    ASSERT_TRUE(database.db->setWithTransaction("/config/template", templateSet));
    EXPECT_EQ(sync.applied.count("/config/template"), 1u);
}

TEST_F(CloudSyncTest, EveryCommandOfTheClassIsTheEnginesWithItsType) {
    CloudSync& sync = makeEngine();
    // The two that take a folder out of sync are the agent's dispatcher's.
    CommandsDispatcher dispatcher(database.db, &sync);
    const std::vector<std::string> names = schemaCommands();
    // And the two of the on-demand downloads are the download side's while
    // it exists (DownloadHandOffTest).
    const std::set<std::string> downloadSide{"getCurrDownloadingProgress", "cancelCurrDownloading"};
    // The schema must hold the engine's table plus two commands of the dispatcher and two of the
    // download side: a table of 20 would need 24 names. A command added to the schema alone breaks
    // this sum.
    EXPECT_EQ(names.size(), CLOUD_SYNC_COMMANDS.size() + 2 + downloadSide.size());
    for (const char* name : {"removeFromCloudSync", "stopSyncingFolder"}) {
        eCmdPermType type = CMD_PERM_READ;
        // The cast gives the address of the dispatcher's CommandListener part, which is what the
        // database stores and which may differ from the address of the whole object.
        EXPECT_EQ(listenerOf(name, &type), static_cast<CommandListener*>(&dispatcher)) << name;
        EXPECT_EQ(type, CMD_PERM_CHANGE) << name;
    }
    for (const CloudSyncCommand& command : CLOUD_SYNC_COMMANDS) {
        // Reset for each command, so a type left from the previous one cannot pass for this one's.
        eCmdPermType type = CMD_PERM_READ;
        EXPECT_EQ(listenerOf(command.name, &type), static_cast<CommandListener*>(&sync)) << command.name;
        EXPECT_EQ(type, command.permType) << command.name;
    }
    // Goes over the schema's names once more to catch one that nobody serves. The two download
    // commands are left out because their listener does not exist in this test.
    for (const std::string& name : names) {
        if (downloadSide.count(name) == 0) {
            EXPECT_NE(listenerOf(name), nullptr) << name;
        }
    }
}

TEST_F(CloudSyncTest, ProcNodesAnswerWhileTheEngineLives) {
    makeEngine();
    load();
    EXPECT_NE(read("/proc/cloudsync"), DataSet::NullDataSet);
    EXPECT_NE(read("/proc/cloudsync").getAttributeNoThrow("serviceStatus"), DataSet::NullDataSet);
    EXPECT_NE(read("/proc/cloudsync/throughput"), DataSet::NullDataSet);
    // Once the engine is gone the node must read as null. A handler left registered would be
    // called here on a destroyed object.
    engine.reset();
    EXPECT_EQ(read("/proc/cloudsync"), DataSet::NullDataSet);
}

TEST_F(CloudSyncTest, StartsIdleWithTheInitialHistory) {
    // Nothing is loaded, so the values below are those of the constructor and not of a
    // configuration.
    CloudSync& sync = makeEngine();
    EXPECT_FALSE(sync.isCloudSyncRunning());
    EXPECT_FALSE(sync.isConnected());
    EXPECT_FALSE(sync.isStubsEnabled());
    EXPECT_FALSE(sync.shouldTerm());
    EXPECT_EQ(sync.isCloudStorageDirectModeEnabled(), 2);
    EXPECT_EQ(sync.getFullScanId(), 0);
    EXPECT_STREQ(sync.name(), "Cloud Sync module");
    EXPECT_EQ(sync.getSyncCacheWriter(), nullptr);
    EXPECT_FALSE(sync.skipDownloadOnRename());
    DataSet history = sync.getBackupHistory();
    EXPECT_STREQ(history.getClass(), "BackupHistory");
    // The fallback "x" differs from the expected empty string, so this passes only if the field
    // exists and is empty.
    EXPECT_STREQ(history.get("syncLastStatus/lastSyncResult").value("x"), "");
    // Here the fallback is the empty string, so a missing field cannot be mistaken for "0".
    for (const char* field : {"totalFiles", "totalSize", "portalQuotaData/accountQuota",
                              "portalQuotaData/currentOthersUsage"})
        EXPECT_STREQ(history.get(field).value(""), "0") << field;
    // The check works on a clone and so leaves the engine's own history out of it.
    DataSet copy = history.clone();
    EXPECT_TRUE(database.db->validateType("BackupHistory", copy));
}

TEST_F(CloudSyncTest, ACommandKeyTakenAlreadyStopsTheConstruction) {
    NoCommands other;
    // Takes one of the engine's keys before the engine exists, so the constructor runs into it
    // while registering its commands.
    database.db->registerCommandListener("CloudSyncSettings", "showKnowledge", &other, CMD_PERM_PUBLIC, "");
    try {
        makeEngine();
        FAIL() << "constructed";
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Another command listener already registered on CloudSyncSettings.showKnowledge:");
    }
    // The earlier owner keeps its key: cleaning up after the failed construction must remove only
    // what the engine itself had registered.
    EXPECT_EQ(listenerOf("showKnowledge"), &other);
    // None of the engine's own commands may stay behind, since they would point to an object that
    // was never completed.
    EXPECT_EQ(listenerOf("getFileSynced"), nullptr);
    // The listener is a local object, so its key has to be released before it goes out of scope
    // and while the database still exists.
    database.db->unregisterCommandListener("CloudSyncSettings", "showKnowledge", "");
}

TEST_F(CloudSyncTest, AReadOnlySessionRunsOnlyTheOpenCommands) {
    makeEngine();
    load();
    std::unique_ptr<NASSession> reader = session(PERM_READ);
    for (const CloudSyncCommand& command : CLOUD_SYNC_COMMANDS) {
        SCOPED_TRACE(command.name);
        // A new response for each command, so an answer or an error cannot be carried over to the
        // next check.
        RecordingResponse response;
        std::string refusal;
        // A refusal arrives as an exception, whether from the session's permission check or from
        // the engine. Its text is kept to tell the two apart, and stays empty when nothing was
        // thrown.
        try {
            reader->executeOngoing("/config/cloudsync", NASSession::generateCmdDS(command.name, DataSet::NullDataSet, 1),
                                   &response);
        } catch (const Exception& e) {
            refusal = e.what();
        }
        // A changing command must be stopped by the session, so the text is the permission refusal
        // and the response was never completed.
        if (command.permType == CMD_PERM_CHANGE) {
            EXPECT_EQ(refusal, NASSession::kPermissionDenied);
            EXPECT_FALSE(response.completed);
        } else {
            // The engine has it: answered, or refused by the engine itself.
            EXPECT_NE(refusal, NASSession::kPermissionDenied);
            // There is no portal in this test, so a command let through may end in three ways: an
            // answer, exactly one error, or the engine's exception for the missing connection.
            EXPECT_TRUE(response.completed || response.errors.size() == 1 || refusal == "Not connected to portal");
        }
    }
}

TEST_F(CloudSyncTest, AFullSessionReachesTheChangingCommands) {
    CloudSync& sync = makeEngine();
    load();
    std::unique_ptr<NASSession> admin = session(PERM_FULL);
    RecordingResponse response;
    // The call returns null because the outcome goes to the response object and not into the
    // return value.
    EXPECT_EQ(admin->executeOngoing("/config/cloudsync",
                                    NASSession::generateCmdDS("deleteCloudSyncDB", DataSet::NullDataSet, 1), &response),
              nullptr);
    EXPECT_TRUE(response.completed);
    // The command leaves a request for a reset on the engine; what is checked is this flag, not a
    // deletion.
    EXPECT_TRUE(sync.isResetRequested());
}

TEST_F(CloudSyncTest, OnlyThreeCommandsAnswerAtOnceAndUnknownOnesAreAnInternalError) {
    CloudSync& sync = makeEngine();
    // Called on the engine directly, without a session, so no permission check comes first. These
    // commands return the null set here.
    for (const char* command : {"showKnowledge", "getCloudSyncStatus", "getUpdatedFolders"})
        EXPECT_EQ(sync.execute("CloudSyncSettings", command, "/config/cloudsync", nullptr, nullptr),
                  DataSet::NullDataSet)
            << command;
    // Without parameters there is no file to look up, and the engine answers with the icon for
    // "none" instead of failing.
    DataSet icon = sync.execute("CloudSyncSettings", "getFileSynced", "/config/cloudsync", nullptr, nullptr);
    EXPECT_STREQ(icon.getAttributeNoThrow("FileOverlayIcon").value(""), "FileIconNone");
    // The synced folders are asked of the portal first.
    try {
        sync.execute("CloudSyncSettings", "getSyncedFoldersList", "/config/cloudsync", nullptr, nullptr);
        ADD_FAILURE() << "listed without the portal";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Not connected to portal");
    }
    DataSet params = sync.execute("CloudSyncSettings", "getCloudSyncParams", "/config/cloudsync", nullptr, nullptr);
    EXPECT_STREQ(params.getAttributeNoThrow("cloudSyncEnabled").value(""), "false");
    EXPECT_STREQ(params.getAttributeNoThrow("supportProjects").value(""), "false");
    EXPECT_STREQ(params.getAttributeNoThrow("devName").value("<none>"), "");
    RecordingResponse response;
    try {
        sync.executeOngoing("CloudSyncSettings", "x", "/config/cloudsync", nullptr, &response, nullptr);
        FAIL() << "answered";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Internal Error - CloudSync got unexpected command x");
    }
    // The unknown command ended in an exception and must not have completed the response as well,
    // which is also why the same object can be used again below.
    EXPECT_FALSE(response.completed);
    sync.executeOngoing("CloudSyncSettings", "getCloudSyncParams", "/config/cloudsync", nullptr, &response, nullptr);
    EXPECT_TRUE(response.completed);
    // Both ways into the engine must give the same answer. The sets are compared as XML text, so
    // every member counts.
    EXPECT_EQ(DataSet::toXML(response.result), DataSet::toXML(params));
}

TEST_F(CloudSyncTest, ANeverRunEngineLeavesNothingRegistered) {
    makeEngine();
    load();
    engine.reset();
    // Each command of the table must have lost its listener with the engine.
    for (const CloudSyncCommand& command : CLOUD_SYNC_COMMANDS) EXPECT_EQ(listenerOf(command.name), nullptr);
    // A listener left behind would be called on a freed object here.
    EXPECT_TRUE(database.db->setWithTransaction(kSessionUserPath, DataSet("bob")));
    commitStatusVolume();
    DataSet cloudsync = read("/config/cloudsync");
    // Writes the unchanged settings back to the path that every engine listens on; with the engine
    // destroyed nobody may be called for it.
    EXPECT_TRUE(database.db->setWithTransaction("/config/cloudsync", cloudsync));
}

TEST_F(CloudSyncTest, TheCacheOpensInItsFolderAndClosesOnce) {
    // The engine gets only the user's root. It places the cache in a subfolder of its own, and the
    // path checked below spells that out.
    const std::string userRoot = temp / "cache";
    const std::string cache = userRoot + "/.zovra/cloudSync";
    CloudSync& sync = makeEngine(userRoot);
    load();
    prepareCache(temp / "Sync");
    sync.openCloudSyncDataBase();
    ASSERT_NE(sync.getSyncCacheWriter(), nullptr);
    ASSERT_NE(sync.getSyncCacheDownloadFiles(), nullptr);
    struct stat st;
    // Looks at the disk and not only at the engine's pointers: the database file must exist under
    // its fixed name.
    EXPECT_EQ(::stat((cache + "/" + SyncCacheInfo::DB_FILE_NAME).c_str(), &st), 0);
    // The device id can be read once the cache is open, and sync sessions send it to the portal.
    EXPECT_FALSE(sync.getDeviceUuid().empty());
    sync.closeCloudSyncDataBase();
    EXPECT_EQ(sync.getSyncCacheWriter(), nullptr);
    EXPECT_EQ(sync.getSyncCacheDownloadFiles(), nullptr);
    // A second close with nothing open must do nothing, so callers need not track whether the
    // cache is still open.
    sync.closeCloudSyncDataBase();
    EXPECT_EQ(sync.getSyncCacheWriter(), nullptr);
    // The shared state stays for a reopening.
    EXPECT_NE(sync.getSyncCacheInfo(), nullptr);
    // A close is not final: the same engine must be able to open its cache again and get a new
    // writer.
    sync.openCloudSyncDataBase();
    EXPECT_NE(sync.getSyncCacheWriter(), nullptr);
}

TEST_F(CloudSyncTest, AnOpenFileListRequestHoldsTheCloseUntilItEnds) {
    CloudSync& sync = makeEngine(temp / "cache");
    load();
    prepareCache(temp / "Sync");
    sync.openCloudSyncDataBase();
    // The request holds the cache from its construction to its destruction. It lives in a
    // unique_ptr so the test can end it at a chosen moment.
    auto request = std::make_unique<CloudSync::RequestGetFileSyncedList>(sync, "Docs");
    ASSERT_NE(CloudSync::RequestGetFileSyncedList::sSyncCacheReader, nullptr);
    // Atomic because the closing thread writes it while the test's thread reads it.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        sync.closeCloudSyncDataBase();
        closed = true;
    });
    // Whenever this runs, the request is still open: nothing may be gone.
    EXPECT_FALSE(closed);
    // These checks are EXPECT and not ASSERT: returning early with the thread still joinable would
    // end the whole process through std::terminate.
    EXPECT_NE(CloudSync::RequestGetFileSyncedList::sSyncCacheReader, nullptr);
    // Must come before the join. The closer waits for the request to end, so joining first would
    // leave both threads waiting for good.
    request.reset();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(CloudSync::RequestGetFileSyncedList::sSyncCacheReader, nullptr);
    EXPECT_EQ(sync.getSyncCacheWriter(), nullptr);
}

TEST_F(CloudSyncTest, ResettingTheStatusClearsTheCurrentFilesAndForcesRecounts) {
    CloudSync& sync = makeEngine();
    sync.setCurrentUploadFile("/a/up.txt");
    sync.setCurrentDownloadFile("down.txt", "", "/b");
    // Two files scanned become the total for the delete check and one of them is then checked, so
    // the percentage read below is 1 of 2, or 50.
    sync.increaseScanningCounter();
    sync.increaseScanningCounter();
    // Copies the scanned count as it is at this moment, so it has to come after the two
    // increments.
    sync.setCheckedForDeleteTotalToScanned();
    sync.increaseFilesCheckedForDeleteCounter();
    sync.increaseRemoveDeletedFilesCounter();
    CloudSyncCounters& counters = *sync.getCloudSyncCounters();
    EXPECT_EQ(counters.getFilesCheckedForDeletePercent(), 50);
    sync.resetGlobalStatusData();
    EXPECT_EQ(counters.getScanningCounter(), 0);
    EXPECT_EQ(counters.getFilesCheckedForDeleteCounter(), 0);
    // With nothing scanned and nothing checked the percentage must still come out as 0.
    EXPECT_EQ(counters.getFilesCheckedForDeletePercent(), 0);
    EXPECT_EQ(counters.getRemoveDeletedFilesCounter(), 0);
    EXPECT_EQ(sync.getCurrentUploadFile(), "");
    EXPECT_EQ(sync.getCurrentDownloadPath(), "");
    EXPECT_EQ(sync.getCurrentDownloadFile(), "");
    // The cleared counters no longer say what is outstanding, so both directions are marked to
    // take their next count from the database.
    EXPECT_TRUE(sync.getForceGetUploadCounterFromDB());
    EXPECT_TRUE(sync.getForceGetDownloadCounterFromDB());
}

TEST_F(CloudSyncTest, ATermRequestKeepsTheFirstRestartTime) {
    CloudSync& sync = makeEngine();
    // Without a delay the restart time stays 0, which also means that no time is set yet, so the
    // next call can still set one.
    sync.handleCallTermSync("now", 0);
    EXPECT_TRUE(sync.isShouldTermAndStartSyncFlagSet());
    EXPECT_EQ(sync.getRestartTime(), 0);
    // The clock is read before and after the call because a second may pass in between. With 1000
    // before and 1001 after, any restart time from 1030 to 1031 is right.
    const time_t before = time(nullptr);
    sync.handleCallTermSync("later", 30);
    const time_t first = sync.getRestartTime();
    EXPECT_GE(first, before + 30);
    EXPECT_LE(first, time(nullptr) + 30);
    // The longer delay must not push back the time already set, but the reason is replaced by the
    // latest one.
    sync.handleCallTermSync("again", 600);
    EXPECT_EQ(sync.getRestartTime(), first);
    EXPECT_EQ(sync.getTermReason(), "again");
    // Asking for the end of a run is not yet the restart itself, so this stays false until the
    // engine acts on the request.
    EXPECT_FALSE(sync.isSyncRestarting());
    sync.incrementFullScanId();
    EXPECT_EQ(sync.getFullScanId(), 1);
}

TEST_F(CloudSyncTest, InvitationSettingsRaiseAnEventOnlyWhenTheyChange) {
    CloudSync& sync = makeEngine();
    load();
    // Created after the loading, so events raised by the configuration itself are not recorded.
    ServerEventRecorder recorder({"invitationsAllowedModeChanged"});
    // The pair the engine already holds after loading, so setting it again must raise nothing.
    sync.setInvitationSettings(false, true);
    EXPECT_TRUE(recorder.events().empty());
    // Starting from false and true, each row changes exactly one of the two settings, so a change
    // of either one must be enough for an event.
    struct Case {
        bool allowed;
        bool publicLink;
    } cases[] = {{true, true}, {true, false}, {false, false}};
    for (const Case& c : cases) sync.setInvitationSettings(c.allowed, c.publicLink);
    const auto& events = recorder.events();
    // Stops on a wrong number, since the loop uses the same index for the events and for the table
    // of three rows.
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "invitationsAllowedModeChanged");
        EXPECT_EQ(events[i].second.get("invitationsAllowed").boolValue(), cases[i].allowed);
        EXPECT_EQ(events[i].second.get("invitationPublicLinkAllowed").boolValue(), cases[i].publicLink);
    }
}

}  // namespace
