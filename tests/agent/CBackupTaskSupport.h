// The rsync task over the real storage, the selection rules and the message
// pipe, with every path of the run in the test's temporary folder and the
// built rsync.zovra as the rsync program.
#pragma once

#include "agent/localBackup/CBackupTask.h"
#include "agent/localBackup/LinuxBackupStorage.h"
#include "agent/localBackup/LocalBackupSettings.h"
#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"
#include "db/NASSession.h"
#include "db/SessionPeer.h"
#include "libagent/MessagePipe.h"
#include "libcloudBackup/portal/SLAManager.h"
#include "tests/agent/StorageScriptsFixture.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace agenttest {

// Reports each service as disabled, so nothing in these tests depends on a subscription.
struct NoSlaManager : SLAManager {
    bool isServiceEnabled(const char*) override { return false; }
    bool isBackupServiceEnabled() override { return false; }
    bool isSyncServiceEnabled() override { return false; }
};

// Counts the notifications per run, not per attempt: a backup that is retried three times still
// ends with a single stop.
struct RunCounter : BackupMethodCallback {
    void onStart() override { ++starts; }
    void onStop() override { ++stops; }
    int starts = 0;
    int stops = 0;
};

// The usual order is makeTask, select, connect and then the start of a backup. The task pointer is
// empty until makeTask, so connect must not come before it.
class CBackupTaskFixture : public StorageScriptsFixture {
protected:
    void SetUp() override {
        StorageScriptsFixture::SetUp();
        ASSERT_EQ(0, mkdir(path("run").c_str(), 0755));
        ASSERT_EQ(0, mkdir(path("bin").c_str(), 0755));
        // A link and not a copy: a test may unlink it and put a script in its place without
        // touching the built program.
        ASSERT_EQ(0, symlink(builtPath(ZOVRA_RSYNC_SHIM).c_str(), path("bin/rsync.zovra").c_str()));
        // The children read the paths table from the environment.
        setEnv("ZOVRA_MSG_PIPE", path("naspipe"));
        setEnv("ZOVRA_RUNDIR", path("run"));
        setEnv("ZOVRA_EXCLUDE_RULE_FILE", path("run/ExcludeRule.txt"));
        setEnv("ZOVRA_RSYNC_LOG_FILE", path("rsync_log_file.txt"));
        setEnv("ZOVRA_RSYNC_DAEMON_LOG", path("rsync.log"));
        setEnv("ZOVRA_RSYNC_DIR", path("bin"));
        // The children report their figures and progress through this pipe; without it a run could
        // not be followed.
        ASSERT_TRUE(MessagePipe::instance()->isOpen());
    }
    void TearDown() override {
        // The task works on a reference to localSettings, so it has to go first.
        task.reset();
        localSettings.reset();
        StorageScriptsFixture::TearDown();
    }

    std::string path(const std::string& name) const { return mTemp / name; }
    // A failed assertion leaves only this helper; the calling SetUp carries on, with the test
    // already marked as failed.
    void setEnv(const char* name, const std::string& value) { ASSERT_EQ(0, setenv(name, value.c_str(), 1)); }

    // Made before the configuration is loaded, as the agent does.
    void makeTask() {
        // Comes first because the task's constructor takes it by reference.
        localSettings = std::make_unique<LocalBackupSettings>(db, &sla);
        task = std::make_unique<CBackupTask>(&runs, createStorageIface(nullptr, &shares, scripts()), mTemp.path(),
                                             *localSettings);
        start();
    }

    // A NAS-attached agent with the given folders in the selection.
    void select(std::initializer_list<std::string> folders) {
        DataSet serverType(DataSet::OBJ, "AgentServerType");
        serverType.setAttribute("serverType", DataSet("NAS"));
        ASSERT_TRUE(commitSet("/config/agent/serverType", serverType));
        // The tree starts with an excluded root and no children, so the selection holds just what
        // the "add" command below puts in.
        DataSet tree(DataSet::OBJ, "DirEntry");
        tree.setAttribute("name", DataSet("root"));
        tree.setAttribute("isIncluded", DataSet(false));
        tree.setAttribute("children", DataSet::NullDataSet);
        DataSet set(DataSet::OBJ, "IncludeSet");
        set.setAttribute("name", DataSet("Folders"));
        set.setAttribute("directoryTree", tree);
        // The list is keyed by name, which lets a path such as includeSets/Folders reach the set.
        DataSet sets(DataSet::LIST, "name", nullptr, true);
        sets.add(set);
        DataSet policy(DataSet::OBJ, "LocalBackupPolicy");
        policy.setAttribute("includeSets", sets);
        ASSERT_TRUE(commitSet("/config/backup/local", policy));
        DataSet list(DataSet::LIST);
        for (const std::string& folder : folders) {
            // "add" takes only what is on the disk.
            std::filesystem::create_directories(folder);
            // The command gets the path without its leading slash and with backslashes:
            // /tmp/x/data becomes tmp\x\data. Folders must therefore be absolute; an empty string
            // would make substr throw.
            std::string windowsForm = folder.substr(1);
            for (char& c : windowsForm)
                if (c == '/') c = '\\';
            list.add(DataSet(windowsForm.c_str()));
        }
        DataSet param(DataSet::OBJ);
        param.setAttribute("files", DataSet(DataSet::LIST));
        param.setAttribute("folders", list);
        std::unique_ptr<NASSession> session(NASSession::generateSession(
            db, SessionPeer::localUser("root"), "root", PERM_FULL, "local", "", 2, SessionFlags::standard()));
        // Runs the real command through a session, so the entries are built by the product's code
        // and not by hand. A refusal throws and fails the test.
        session->execute("/config/backup/local", NASSession::generateCmdDS("add", param, 1));
    }

    // Only the port differs between callers, so a second call with another port stands for a
    // server that has moved.
    CBackupSettings settingsFor(int port) {
        CBackupSettings s;
        s.mEnabled = true;
        s.mHostName = "desk";
        s.mPort = port;
        s.mShare = "backup";
        // Copies land below this folder with their full source path: the module path, then /desk,
        // then /tmp/x/data/a.txt.
        s.mSubdir = "desk";
        s.mUser = "backup";
        s.mPassword = "secret";
        s.mSecureConnection = 2;
        s.mLogFilesLevel = 1;
        return s;
    }
    // The settings and a ready server are in place before the connection is reported. The first
    // flag of setConnStatus is what connects; with false the task is disabled as "Not connected to
    // service".
    void connect(const CBackupSettings& s, const std::string& version = "") {
        task->set(s, CServerStatus{true, ""});
        task->setConnStatus(true, false, "127.0.0.1", version);
    }

    // The limit is generous because the children run at the lowest priority and may start slowly
    // on a loaded machine.
    bool loopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        return runLoopUntil(done, limit);
    }

    // The task is given pointers to runs and shares, so they are declared before it and outlive
    // it.
    NoSlaManager sla;
    NetworkSharesHandler shares;
    RunCounter runs;
    std::unique_ptr<LocalBackupSettings> localSettings;
    std::unique_ptr<CBackupTask> task;
};

}  // namespace agenttest
