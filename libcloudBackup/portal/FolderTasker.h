#pragma once
// What the three folder taskers share: the answer channel of one folder
// request to the portal, which reads the answer, reports the outcome as the
// result of its background task and deletes itself once the answer (or the
// abort) is handled. The passphrase key never goes into a result: every
// session reads "/proc/bgtasks". Main thread.
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libcloudBackup/portal/FolderKeys.h"
#include "libcloudBackup/portal/ManagementModuleTasker.h"
#include "db/DataSet.h"

#include <array>
#include <string>

class ManagementModule;

class FolderTasker : public AAPIBufferedResponseChannel {
public:
    using Key = std::array<char, FolderKeys::kKeyLen>;
    // What tells the taskers apart in their task and result.
    struct Kind {
        const char* taskText;
        const char* name;  // in the error trace
        const char* resultClass;
        const char* rcField;
        const char* rcEnum;
        int failure;  // the rc ordinal of a failed request
    };

    ~FolderTasker() override;
    FolderTasker(const FolderTasker&) = delete;
    FolderTasker& operator=(const FolderTasker&) = delete;

    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) final;
    void abortResponse(const AAPIRequest* request) final;
    int getTaskId() const { return mTask.getTaskId(); }

protected:
    FolderTasker(ManagementModule* module, const Kind& kind);

    // A status 200 answer. False keeps the tasker for a further answer.
    virtual bool handleAnswer(DataSet answer) = 0;
    // The request came to nothing: an error status, an abort or an answer
    // that could not be handled.
    virtual void failed() {}

    DataSet newResult(int rc) const;
    void setRC(DataSet& result, int rc) const;
    // Ends the task completed with this result.
    void complete(DataSet result);
    static void copyIfPresent(DataSet from, DataSet& to, const char* name);
    static std::string base64(const Key& key);

    ManagementModule* mModule;

private:
    const Kind& mKind;
    ManagementModuleTasker mTask;
};
