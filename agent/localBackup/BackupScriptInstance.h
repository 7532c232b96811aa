#pragma once
// One run of the backup scripts: the pre-backup step, then the post-backup
// step, each a child "/bin/sh" on the opened script (TrustedScriptFile)
// started through the process monitor, stopped when it runs past its time
// limit. The limit is checked when the status is asked (queryStatus), so it
// holds at the pace of the caller's polls; the script's end is announced
// through changed() at once. Main thread only; owned by the application
// controller's run record.
#include "agent/localBackup/NonVSSApp.h"
#include "libagent/RSProcessCallback.h"

#include <string>

class RSProcess;

class BackupScriptInstance : public NonVSSApp::NonVssAppInstance, public RSProcessCallback {
public:
    enum State { Idle, Running, Stopping, Clear };

    // timeLimit in seconds; 0 gives 10.
    BackupScriptInstance(const std::string& scriptsFolder, const std::string& logFolder, int timeLimit);
    ~BackupScriptInstance() override;

    void preOp() override;
    void postOp() override;
    void abort() override;
    void queryStatus(int& status, std::string& text, int& percent) override;
    DataSet getFiles() override { return DataSet(DataSet::LIST); }
    void getAdditionalMountPoints(std::vector<BackupStorageIface::Volume>& volumes) override { volumes.clear(); }

    void terminated(RSProcess* process, TerminationCause cause, int second) override;

    State state() const { return mState; }

private:
    void request(bool preBackup);
    void runStateMachine();
    void stepStateMachine();
    void changeState(State next);
    void State_Running_Enter();
    void State_Stopping_Enter();
    void State_Clear_Enter();
    void runScript();
    std::string stepName() const { return mIsPreBackup ? "pre-backup" : "post-backup"; }

    std::string mScriptsFolder;
    std::string mLogFolder;
    int mTimeLimit;
    RSProcess* mScriptProc = nullptr;
    bool mWantRun = false;
    bool mIsPreBackup = false;
    bool mAborted = false;
    std::string mErrorText;
    int mResultStatus = 0;
    std::string mResultText;
    int mStartUptime = 0;
    int mElapsed = 0;
    State mState = Idle;
    bool mStateChanged = false;
    bool mInStateMachine = false;
};
