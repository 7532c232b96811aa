#pragma once
// The software update's state and progress: the upgrade state in
// "/status/device/upgrade" (an ordinal of the schema's UpgradeStatus) and
// the update as a task in "/status/upload". While the installer runs, a
// two-second timer adds a progress step per new second and returns the
// state to idle 420 seconds after the upload began, in case the installer
// never replaces the agent. Percentages stop at 90.
//
// One instance for the process (FIRM_init), shared by the upload handlers.
// Main thread only; a failed status write throws to the caller.
#include "common/tBaseTimeDate.h"
#include "libagent/Timer.h"

#include <memory>
#include <string>

class DB;

class installFrame {
public:
    enum { kIdle = 0, kUpload = 1, kInstall = 2 };
    static constexpr long kInstallSeconds = 421;
    static constexpr int kTickSeconds = 2;

    explicit installFrame(DB* db);
    installFrame(const installFrame&) = delete;
    installFrame& operator=(const installFrame&) = delete;

    void updateUpgradeStatus(int status, const std::string& message, const std::string& newVersion);
    void updateTaskStatus();
    // The stored state's ordinal, -1 when its text is no option.
    int testUpgradeStatus();
    void tickInstall();
    void installTimeOver();
    void installStep();
    int getPercentComplete() const;
    static int upgradeStatusToTaskStatus(int status);

    // An upload begins now: the start of the time the update may take.
    void beginUpload();
    void armInstallTimer() { mTimer.set(kTickSeconds); }
    int stepCount() const { return mStepCount; }

private:
    DB* mDB;
    Timer<installFrame> mTimer;
    std::string mStatusMessage;
    int mUpgradeStatus = kIdle;
    int mStepCount = 0;
    tDateTime mLastTick;
    tDateTime mStartTime;
    tDateTime mEndTime;
};
