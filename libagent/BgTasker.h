#pragma once
// The progress source of background tasks: a module that starts tasks in
// BgTaskMgr implements queryBgTask, which the registry calls (with its list
// lock held) whenever a running task's data set is read. Destroying a tasker
// ends every task it still reports, with TASK_STATUS_STOPPED, and tells the
// waiters of those tasks, so nobody waits for a task that can no longer end.
#include "db/DataSet.h"
#include "libagent/TaskEnums.h"

#include <string>

class BgTasker {
public:
    BgTasker() = default;
    virtual ~BgTasker();
    BgTasker(const BgTasker&) = delete;
    BgTasker& operator=(const BgTasker&) = delete;

    // Fills the four outputs for task id; may leave any of them unchanged.
    virtual void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status,
                             std::string& description, DataSet& result) = 0;
};
