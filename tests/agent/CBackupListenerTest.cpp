// The local backup listener: the settings records it builds from the
// configuration, its settings document, the disk-level commands of a
// machine without a disk-level method, the computed task status, and the
// folder listings of the selection views it serves.
#include "agent/localBackup/CBackupListener.h"

#include "common/Password.h"
#include "libcloudBackup/logicalFS/LogicalFSListener.h"
#include "tests/agent/CBackupTaskSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// An empty text stands for a configuration node that is not set, so a table row can leave out the
// local part by giving "" instead of an empty object.
DataSet xml(const std::string& text) { return text.empty() ? DataSet::NullDataSet : DataSet::fromXML(text); }

std::string obj(const std::string& members) { return "<obj>" + members + "</obj>"; }
// Every value is written as text, booleans and numbers included, so att("port", "8873") leaves the
// conversion to the code under test. Nothing is escaped: a value must not contain markup
// characters unless it is meant as XML.
std::string att(const std::string& id, const std::string& value) {
    return "<att id=\"" + id + "\"><val>" + value + "</val></att>";
}
// Takes members already built with att or attObj, so calls nest to give deeper paths. The object
// stands directly in the att element, without the val wrapper of a plain value.
std::string attObj(const std::string& id, const std::string& members) {
    return "<att id=\"" + id + "\"><obj>" + members + "</obj></att>";
}

// The schema's enumerations give the ordinals.
class CBackupListenerSettingsTest : public agenttest::AgentDBFixture {};

// Each row is one conversion with its own input; the fields from enabled on are the expected
// results. The rows show the precedence: the remote part decides unless the local files block says
// useGlobal false, and then that block's own enabled flag, attributes flag and schedule count.
TEST_F(CBackupListenerSettingsTest, SettingsRecordsFromTheConfiguration) {
    const std::string remoteOn = att("enabled", "true") + att("filesEnabled", "true") + att("share", "backup") +
                                 att("subdir", "desk") + att("user", "u") + att("port", "8873");
    // Expected ordinals and defaults: secure is 1 when the text is absent or unknown and 0 for
    // "always"; logLevel is 1 when absent and 0 for "all"; deleted is 0 when absent or unknown and
    // 2 for "keep"; inplace is -1 when no threshold is set.
    struct Case {
        const char* name;
        std::string remote, local;
        bool suspended;
        bool enabled, xattrs;
        int secure, logLevel, deleted;
        long long inplace;
        bool scheduled;
    } cases[] = {
        {"defaults", obj(remoteOn), "", false, true, false, 1, 1, 0, -1, false},
        {"suspended", obj(remoteOn), "", true, false, false, 1, 1, 0, -1, false},
        {"remote switch off", obj(att("enabled", "false") + att("filesEnabled", "true")), "", false, false, false, 1, 1, 0,
         -1, false},
        {"enumerations", obj(remoteOn + att("secureConnection", "always") + att("localBackupLogFilesLevel", "all") +
                             att("deletedFileHandling", "keep") + att("inplaceThresholdMB", "5")),
         "", false, true, false, 0, 0, 2, 5, false},
        {"unknown texts", obj(remoteOn + att("secureConnection", "odd") + att("deletedFileHandling", "odd")), "", false,
         true, false, 1, 1, 0, -1, false},
        {"global schedule and attributes",
         obj(remoteOn + att("backupExtendedAttributes", "true") + attObj("schedule", att("mode", "daily"))), "", false,
         true, true, 1, 1, 0, -1, true},
        {"own file block", obj(remoteOn + att("filesEnabled", "false")),
         obj(attObj("files", att("useGlobal", "false") + att("enabled", "true") +
                                 att("backupExtendedAttributes", "true") + attObj("schedule", att("mode", "daily")))),
         false, true, true, 1, 1, 0, -1, true},
        {"own file block off", obj(remoteOn), obj(attObj("files", att("useGlobal", "false") + att("enabled", "false"))),
         false, false, false, 1, 1, 0, -1, false},
    };
    for (const Case& c : cases) {
        // Puts the row's name into each failure message, since all rows share the same expectation
        // lines.
        SCOPED_TRACE(c.name);
        CBackupSettings s;
        BMTaskSettings bm;
        // The password comes from a document of its own, separate from the remote and local parts.
        // Here it is given in clear and must come through unchanged; the obscured form is checked
        // after the loop.
        CBackupListener::dsToSettings(xml(c.remote), xml(obj(att("password", "pw"))), xml(c.local), "desk",
                                      c.suspended, s, bm);
        EXPECT_EQ(c.enabled, s.mEnabled);
        EXPECT_EQ(c.xattrs, s.mBackupExtendedAttributes);
        EXPECT_EQ(c.secure, s.mSecureConnection);
        EXPECT_EQ(c.logLevel, s.mLogFilesLevel);
        EXPECT_EQ(c.deleted, s.mDeletedFileHandling);
        EXPECT_EQ(c.inplace, s.mInplaceThresholdMB);
        // Only the presence of a schedule is checked: a null schedule means that none was
        // configured, as in the defaults row.
        EXPECT_EQ(c.scheduled, s.mSchedule != DataSet::NullDataSet);
        EXPECT_EQ("pw", s.mPassword);
        EXPECT_EQ("desk", s.mHostName);
        EXPECT_FALSE(bm.mEnabled) << "no disk-level method on this machine";
    }
    // The configuration keeps the password obscured; the children need it clear.
    CBackupSettings s;
    BMTaskSettings bm;
    // Null remote and local parts are accepted as well, so the conversion must cope with a
    // configuration that holds nothing but the password.
    CBackupListener::dsToSettings(DataSet::NullDataSet, xml(obj(att("password", Password("pw2").getObscured()))),
                                  DataSet::NullDataSet, "desk", false, s, bm);
    EXPECT_EQ("pw2", s.mPassword);
    CServerStatus busy = CBackupListener::serverStatusOf(xml(obj(attObj("status", att("ready", "false") +
                                                                                   att("details", "Busy")))));
    EXPECT_EQ((CServerStatus{false, "Busy"}), busy);
    // Without any status document the server counts as ready with no details, so a missing status
    // does not block backups.
    EXPECT_EQ((CServerStatus{true, ""}), CBackupListener::serverStatusOf(DataSet::NullDataSet));
}

// The shares the cloud backup's sets select.
struct ConfiguredShares : LogicalFSListener {
    // The updates are ignored: the selection views ask this listener only for the configured share
    // names.
    void updateLogicalFileSystem(const VolumeMap&, const ShareMap&, DataSet, bool) override {}
    void updateBackupMaps(const VolumeMap&, const ShareMap&, DataSet) override {}
    std::vector<std::string> getConfiguredShares() override { return shares; }
    std::vector<std::string> shares;
};

// Builds a whole listener on the database of the task fixture. The fixture's own task stays empty
// here, because makeTask is not called; the listener brings its own.
class CBackupListenerTest : public agenttest::CBackupTaskFixture {
protected:
    // The listener was given the database and pointers to fixture members, so it must go before
    // the base class takes its parts down. A test that has already reset it loses nothing, as
    // resetting an empty pointer does nothing.
    void TearDown() override {
        listener.reset();
        CBackupTaskFixture::TearDown();
    }
    void makeListener() {
        listener = std::make_unique<CBackupListener>(db, createStorageIface(nullptr, &shares, scripts()), mTemp.path(),
                                                     &configuredShares, &sla);
        // Started only once the listener exists, the same order as in makeTask.
        start();
    }
    // Calls the listener directly, without a session, and turns the outcome into text: empty on
    // success, otherwise the message of the Exception. Any other kind of exception escapes and
    // fails the test.
    std::string run(const char* className, const char* command, DataSet request = DataSet(DataSet::OBJ)) {
        try {
            listener->execute(className, command, "", &request, nullptr);
            return "";
        } catch (const Exception& e) {
            return e.getMessage();
        }
    }
    // A listing command through the database, as a full-permission client
    // runs it; the level, or the refusal's text.
    std::pair<DataSet, std::string> list(const char* command, const std::string& where, bool withFiles = false) {
        DataSet param(DataSet::OBJ);
        param.setAttribute("path", DataSet(where.c_str()));
        if (withFiles) param.setAttribute("withFiles", DataSet(true));
        std::unique_ptr<NASSession> session(NASSession::generateSession(
            db, SessionPeer::internal("test"), "admin", PERM_FULL, "local", "", 2, SessionFlags::standard()));
        // The disk-level listing is registered under the bareMetal node, the others one level up,
        // so the command name decides where it is sent.
        const char* at = std::string(command) == "backupVolumes" ? "/config/backup/bareMetal" : "/config/backup";
        try {
            // The empty text marks success. Tests check it before they look at the level, because
            // a refusal comes with a null level.
            return {session->execute(at, NASSession::generateCmdDS(command, param, 1)), ""};
        } catch (const std::exception& e) {
            return {DataSet::NullDataSet, e.what()};
        }
    }
    static std::string member(DataSet level, const std::string& name, const char* key) {
        for (DataSet::Iterator it = level.begin(); !it.atEnd(); ++it) {
            if (std::string((*it).getAttribute("name").value("")) != name) continue;
            DataSet value = (*it).getAttributeNoThrow(key);
            return value == DataSet::NullDataSet ? "<none>" : value.value("");
        }
        return "<no entry>";
    }

    ConfiguredShares configuredShares;
    // Declared after configuredShares, so it is also destroyed before it.
    std::unique_ptr<CBackupListener> listener;
};

TEST_F(CBackupListenerTest, DiskLevelCommandsOnAMachineWithoutAMethod) {
    makeListener();
    EXPECT_EQ("Disk-level backup is disabled", run("BMSettings", "startBM"));
    EXPECT_EQ("Disk-level backup is not supported on this machine", run("BMSettings", "stopBM"));
    // The class name picks the level: the file-level start gets its own refusal, as no connection
    // status was ever given to this listener.
    EXPECT_EQ("Not connected to service", run("BackupSettings", "start"));
}

// Fetches the document, changes one member and sends the whole of it back, as a settings page
// would. Both the stored configuration and the returned answer must show the change.
TEST_F(CBackupListenerTest, TheSettingsDocumentRoundTrip) {
    makeListener();
    select({path("data")});
    DataSet request = listener->execute("BackupSettings", "getSettings", "", nullptr, nullptr);
    ASSERT_TRUE(request.isExist("files"));
    ASSERT_NE(DataSet::NullDataSet, request.get("files/fileSelection/directoryTree"));
    // Without an application selection none is stored.
    DataSet other = request.getAttribute("other");
    // The change is made through a second handle, yet it is request that is sent: the test relies
    // on both referring to the same node.
    other.setAttribute("showNotifyOnEnd", DataSet(false));
    DataSet answer = listener->execute("BackupSettings", "setSettings", "", &request, nullptr);
    EXPECT_FALSE(read("/config/backup/local").isExist("includeApps"));
    EXPECT_NE(DataSet::NullDataSet, read("/config/backup/local/includeSets/Folders/directoryTree"));
    // The default passed is true, so a setting that was lost on the way would read as true and
    // fail here.
    EXPECT_FALSE(read("/config/agent/showNotifyOnEnd").boolValue(true));
    EXPECT_FALSE(answer.get("other/showNotifyOnEnd").boolValue(true));
}

TEST_F(CBackupListenerTest, TheActiveTaskIsTheFileLevelOne) {
    makeListener();
    const int backupId = listener->backupTask().backupTask().id();
    DataSet active = read("/proc/activeTaskId");
    // Checked for null first, so that a missing node is reported as such and not as a wrong
    // number.
    ASSERT_NE(DataSet::NullDataSet, active);
    EXPECT_EQ(backupId, active.intValue());
    DataSet taskId = read("/status/backup/task");
    ASSERT_NE(DataSet::NullDataSet, taskId);
    EXPECT_EQ(backupId, taskId.intValue());
    DataSet all = read("/proc/tasksStatus");
    for (const char* name : {"wyx", "activeTask", "wyxr"}) EXPECT_TRUE(all.isExist(name)) << name;
    EXPECT_NE(DataSet::NullDataSet, read("/proc/tasksStatus/activeTask"));
    listener->resetBackup();
    // A reset replaces the task with one that has a new id, so an id kept from before is stale.
    // The status node has to follow to the new one.
    EXPECT_NE(backupId, listener->backupTask().backupTask().id());
    EXPECT_EQ(listener->backupTask().backupTask().id(), read("/status/backup/task").intValue());
}

TEST_F(CBackupListenerTest, TheSelectionViewsAreListedWithTheSettingsFileTypes) {
    // The extension is upper case on disk and lower case in the filter below, so the match must
    // ignore case.
    ASSERT_EQ(0, mkdir(path("pick").c_str(), 0755));
    for (const char* name : {"pick/report.DOC", "pick/notes.txt"}) std::ofstream(path(name)) << "x";
    configuredShares.shares = {"root", "Archive"};
    makeListener();
    ASSERT_TRUE(commitSet("/config/backup/remote",
                          xml(obj(att("share", "backup") +
                                  attObj("excludeFilesFilter",
                                         att("enabled", "true") +
                                             attObj("filter", "<att id=\"fileExtensions\"><list><val>doc</val>"
                                                              "</list></att>"))))));

    // The settings' excluded types mark files; nothing is hidden by type.
    auto picked = list("backupFolders", "/root/root" + path("pick"), true);
    // In the view's path the first "root" is the top of the view and the second is the volume
    // listed below it; the real path follows. A folder /t/pick is thus asked for as
    // /root/root/t/pick.
    ASSERT_EQ("", picked.second);
    EXPECT_EQ("excludedByFileType", member(picked.first, "report.DOC", "constraint"));
    EXPECT_EQ("<none>", member(picked.first, "notes.txt", "constraint"));
    // The same override serves the listing without a logical root.
    auto plain = list("listFolders", path("pick"), true);
    ASSERT_EQ("", plain.second);
    EXPECT_EQ("excludedByFileType", member(plain.first, "report.DOC", "constraint"));

    // A share the backup sets select but the machine lacks shows offline.
    auto sets = list("listBackupFolders", "/root");
    ASSERT_EQ("", sets.second);
    EXPECT_EQ("offlineShare", member(sets.first, "Archive", "type"));
    EXPECT_EQ("volume", member(sets.first, "root", "type"));
    // The disk-level view offers the root alone, not selectable.
    auto volumes = list("backupVolumes", "/root");
    ASSERT_EQ("", volumes.second);
    EXPECT_EQ("notSelectable", member(volumes.first, "root", "constraint"));
    EXPECT_EQ("Path must start with root", list("backupFolders", "/elsewhere").second);

    // A filter turned off marks nothing any more.
    ASSERT_TRUE(commitSet("/config/backup/remote", xml(obj(att("share", "backup")))));
    // Listed anew after the commit, with the same listener: the changed filter must take effect
    // without a restart.
    EXPECT_EQ("<none>", member(list("backupFolders", "/root/root" + path("pick"), true).first, "report.DOC",
                               "constraint"));

    // The commands go with the listener.
    listener.reset();
    // Any refusal will do; the text is left open.
    EXPECT_NE("", list("backupFolders", "/root").second);
}

}  // namespace
