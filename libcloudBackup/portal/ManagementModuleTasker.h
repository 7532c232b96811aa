#pragma once
// The background task of one folder command: started running when made,
// ended once with the command's outcome; a task still open when the tasker
// goes ends as failed, so no client waits for it forever. Main thread.
#include "libagent/BgTasker.h"

#include <string>

class ManagementModuleTasker : public BgTasker {
public:
    explicit ManagementModuleTasker(std::string text);
    ~ManagementModuleTasker() override;

    void queryBgTask(int id, int& percentage, E_TaskRunningStatus& status, std::string& description,
                     DataSet& result) override;
    void endBgTask(E_TaskRunningStatus status, const std::string& text, DataSet result);
    int getTaskId() const { return mTaskId; }

private:
    std::string mText;
    int mTaskId;
    // Above 100: no percentage known.
    int mPercentage = 101;
};
