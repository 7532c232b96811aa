/*
 * Keeps an update's state in members and writes it to the DB as an upgrade state and as a task.
 * beginUpload sets the start time, updateUpgradeStatus changes the state, and armInstallTimer
 * starts ticks that re-arm themselves until the time is over. Steps from ticks and from
 * installStep share one counter, which serves directly as the percentage.
 */
#include "agent/reports/installFrame.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Uptime.h"
#include "db/DB.h"
#include "db/Schema.h"

#include <algorithm>

namespace {

constexpr int kMaxPercent = 90;

// On the process clock, which tests replace.
tDateTime now() { return tDateTime(static_cast<long>(rs_calendar_time())); }

void store(DB* db, const char* path, const DataSet& data) {
    if (!db->setWithTransaction(path, data)) throw Exception(std::string("Cannot write ") + path);
}

}  // namespace

installFrame::installFrame(DB* db) : mDB(db), mTimer(this, &installFrame::tickInstall) {}

void installFrame::updateUpgradeStatus(int status, const std::string& message, const std::string& newVersion) {
    mStatusMessage = message;
    mUpgradeStatus = status;
    // Cleared so that the next update counts from 0 again.
    if (status == kIdle) mStepCount = 0;
    DlogFunc(DLOG_INFO, "Firmware Module: upgrade state %d \"%s\"\n", status, message.c_str());
    DataSet upgrade(DataSet::OBJ, "DeviceUpgradeStatus");
    upgrade.setAttribute("status", DataSet(enumString("UpgradeStatus", status).c_str()));
    upgrade.setAttribute("newVersion", DataSet(newVersion.c_str()));
    store(mDB, "/status/device/upgrade", upgrade);
}

void installFrame::updateTaskStatus() {
    DataSet task(DataSet::OBJ, "UploadTaskStatus");
    task.setAttribute("taskID", DataSet("1"));
    task.setAttribute("status", DataSet(upgradeStatusToTaskStatus(mUpgradeStatus)));
    task.setAttribute("startTime", DataSet(mStartTime.strVal(true).c_str()));
    task.setAttribute("endTime", DataSet(mEndTime.strVal(true).c_str()));
    task.setAttribute("percentComplete", DataSet(getPercentComplete()));
    task.setAttribute("statusMessage", DataSet(mStatusMessage.c_str()));
    store(mDB, "/status/upload", task);
}

// Reads the stored state, not mUpgradeStatus.
int installFrame::testUpgradeStatus() {
    return enumOrdinal("UpgradeStatus", mDB->get("/status/device/upgrade/status", nullptr, false, false).value(""));
}

void installFrame::tickInstall() {
    const tDateTime tick = now();
    // A clock that stands still or was set back adds no step.
    if (tick.isAfter(mLastTick)) {
        ++mStepCount;
        updateTaskStatus();
        mLastTick = tick;
    }
    // A tick at 420 seconds sets the timer again; one at 421 or later returns the state to idle.
    if (tick.seconds() - mStartTime.seconds() < kInstallSeconds) mTimer.set(kTickSeconds);
    else installTimeOver();
}

void installFrame::installTimeOver() { updateUpgradeStatus(kIdle, " ", std::string()); }

void installFrame::installStep() {
    ++mStepCount;
    updateTaskStatus();
}

int installFrame::getPercentComplete() const { return std::min(mStepCount, kMaxPercent); }

int installFrame::upgradeStatusToTaskStatus(int status) { return status == kUpload || status == kInstall ? 0 : 1; }

// Call before armInstallTimer, because ticks measure from mStartTime.
void installFrame::beginUpload() {
    mStartTime = now();
    mLastTick = mStartTime;
}
