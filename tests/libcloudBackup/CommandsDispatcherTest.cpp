// The two commands by which a user interface takes a folder out of sync,
// run through a session of the shipped schema: who may run them, what the
// engine is asked and what the answer carries.
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "libcloudBackup/syncTransfer/CommandsDispatcher.h"
#include "libcloudBackup/syncTransfer/RequestGenerator.h"
#include "tests/libagent/TaskSchemaSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Stands in for the engine behind the dispatcher and keeps the folder ids it was asked to stop, so
// tests can also prove that it was not asked.
class FakeEngine : public RequestGenerator {
public:
    // Null params and a missing "folderID" both give -1, so the caller needs no check of its own.
    long long getFolderID(DataSet* params) const override {
        return params && params->getAttributeNoThrow("folderID") != DataSet::NullDataSet
                   ? params->getAttributeNoThrow("folderID").intValue(-1LL)
                   : -1;
    }
    // The id is noted before it is judged, so a refused folder is counted as well. Folder 7 is the
    // one with an entry; for any other id the null answer is what the dispatcher turns into
    // "FolderHasOpenFiles".
    DataSet stopSyncingFolderHandler(long long folderId) override {
        stopped.push_back(folderId);
        if (folderId != 7) return DataSet::NullDataSet;
        DataSet entry(DataSet::OBJ, "SyncedFolderEntry");
        entry.setAttribute("folderID", DataSet(7LL));
        return entry;
    }
    std::vector<long long> stopped;
};

// Keeps the answer for checks after the call. Completion and failure are separate flags, so a
// command that never answers is told from one that failed.
class Response : public CmdResponseIface {
public:
    void cmdComplete(DataSet answer) override {
        completed = true;
        result = answer;
    }
    void cmdError(int, const std::string&) override { failed = true; }
    void cmdAborted() override { failed = true; }
    bool completed = false;
    bool failed = false;
    DataSet result;
};

class CommandsDispatcherTest : public ::testing::Test {
protected:
    // The sessions differ in the permission alone: user and peer are the same local root, so a
    // refusal comes from the permission.
    std::unique_ptr<NASSession> session(tUserPermission permission) {
        return std::unique_ptr<NASSession>(NASSession::generateSession(database.db, SessionPeer::localUser("root"),
                                                                       "root", permission, "local", "", 2,
                                                                       SessionFlags::standard()));
    }
    // The shape that FakeEngine::getFolderID reads: an object with the one attribute "folderID".
    DataSet params(long long folderId) {
        DataSet out(DataSet::OBJ);
        out.setAttribute("folderID", DataSet(folderId));
        return out;
    }

    tasktest::TempDatabase database;
    FakeEngine engine;
};

TEST_F(CommandsDispatcherTest, StoppingAFolderAnswersItsEntryOrTheSecondResult) {
    // Constructing the dispatcher registers the commands with the database, so it must live for as
    // long as the session runs them.
    CommandsDispatcher dispatcher(database.db, &engine);
    std::unique_ptr<NASSession> admin = session(PERM_FULL);
    const struct {
        const char* command;
        long long folderId;
        const char* rc;
        bool entry;
    } cases[] = {
        {"removeFromCloudSync", 7, "OK", true},
        {"stopSyncingFolder", 7, "OK", true},
        {"stopSyncingFolder", 99, "FolderHasOpenFiles", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.folderId));
        Response response;
        admin->executeOngoing("/config/cloudsync", NASSession::generateCmdDS(c.command, params(c.folderId), 1),
                              &response);
        // Checked without waiting: the answer has to be there when executeOngoing returns.
        ASSERT_TRUE(response.completed);
        // A missing result code reads as "" and so fails the comparison.
        EXPECT_EQ(std::string(c.rc), response.result.getAttributeNoThrow("RemoveCumuloRC").value(""));
        // On success the engine's entry is part of the answer, so "folderID" is present beside the
        // result code; for folder 99 it is not.
        EXPECT_EQ(c.entry, response.result.getAttributeNoThrow("folderID") != DataSet::NullDataSet);
    }
    // Both command names led to the same handler, once per case, and the refused folder 99 reached
    // the engine too.
    EXPECT_EQ((std::vector<long long>{7, 7, 99}), engine.stopped);
}

TEST_F(CommandsDispatcherTest, AReadOnlySessionMayNotStopSyncing) {
    CommandsDispatcher dispatcher(database.db, &engine);
    std::unique_ptr<NASSession> reader = session(PERM_READ);
    Response response;
    // The refusal is an exception, not an answer with an error code, and it comes before the
    // engine is asked.
    EXPECT_ANY_THROW(reader->executeOngoing(
        "/config/cloudsync", NASSession::generateCmdDS("stopSyncingFolder", params(7), 1), &response));
    EXPECT_FALSE(response.completed);
    EXPECT_TRUE(engine.stopped.empty());
}

TEST_F(CommandsDispatcherTest, OtherCommandsGetAnEmptyAnswerAndTheCommandsGoWithTheDispatcher) {
    {
        CommandsDispatcher dispatcher(database.db, &engine);
        Response response;
        // Calls the dispatcher directly, without a session, so no permission is checked. A command
        // it does not handle still completes the response, with no result code in it, so the
        // caller isn't left waiting.
        EXPECT_EQ(nullptr, dispatcher.executeOngoing("CloudSyncSettings", "showKnowledge", "/config/cloudsync",
                                                     nullptr, &response, nullptr));
        ASSERT_TRUE(response.completed);
        EXPECT_EQ(DataSet::NullDataSet, response.result.getAttributeNoThrow("RemoveCumuloRC"));
        // Stopping a folder works through executeOngoing. The same command name given to execute
        // returns the null answer and asks the engine nothing, as the last check confirms.
        EXPECT_EQ(DataSet::NullDataSet,
                  dispatcher.execute("CloudSyncSettings", "stopSyncingFolder", "/config/cloudsync", nullptr, nullptr));
    }
    // Gone with the dispatcher: a second one registers again.
    CommandsDispatcher again(database.db, &engine);
    // Reaching this line shows that the second registration did not throw.
    EXPECT_TRUE(engine.stopped.empty());
}

}  // namespace
