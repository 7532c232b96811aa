/*
 * Shows one command as a background task: the constructor registers it with BgTaskMgr, and ending
 * it clears the stored id, which is how the destructor knows whether a task is still open.
 */
#include "libcloudBackup/portal/ManagementModuleTasker.h"

#include "libagent/BgTaskMgr.h"

// mText is declared before mTaskId, so it is already filled when startBgTask reads it.
ManagementModuleTasker::ManagementModuleTasker(std::string text)
    : mText(std::move(text)), mTaskId(BgTaskMgr::instance()->startBgTask(mText, this, TASK_STATUS_RUNNING, 0)) {}

ManagementModuleTasker::~ManagementModuleTasker() {
    if (mTaskId) endBgTask(TASK_STATUS_FAILED, "Task didn't complete", DataSet::NullDataSet);
}

void ManagementModuleTasker::queryBgTask(int, int& percentage, E_TaskRunningStatus&, std::string& description,
                                         DataSet&) {
    description = mText;
    if (mPercentage >= 0 && mPercentage <= 100) percentage = mPercentage;
}

void ManagementModuleTasker::endBgTask(E_TaskRunningStatus status, const std::string& text, DataSet result) {
    const int id = mTaskId;
    mTaskId = 0;
    BgTaskMgr::instance()->endBgTask(id, status, text, result, false);
}
