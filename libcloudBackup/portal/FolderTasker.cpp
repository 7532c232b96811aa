/*
 * Carries one folder request from answer to finished background task. rcvResponse() ends the task
 * itself on an error status and otherwise lets the subclass's handleAnswer() read the body;
 * abortResponse() covers a request that gets no answer. Both delete the object, so it must live on
 * the heap and nobody may use it afterwards.
 */
#include "libcloudBackup/portal/FolderTasker.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "db/Schema.h"
#include "libaapi/AAPIResponse.h"

// The kind is kept by reference, so it must outlive the tasker, as a namespace constant does.
FolderTasker::FolderTasker(ManagementModule* module, const Kind& kind)
    : mModule(module), mKind(kind), mTask(kind.taskText) {}

FolderTasker::~FolderTasker() = default;

void FolderTasker::rcvResponse(const AAPIRequest*, const AAPIResponse& response, const std::string& body) {
    try {
        if (response.mStatus != AAPI_RC_OK) {
            std::string message = "Unknown problem";
            try {
                DataSet answer = DataSet::fromXML(body);
                answer.getOptionalStringVal("msg", message);
            } catch (const Exception& e) {
                // A body that is not readable XML only costs the detail: the task still fails with
                // "Unknown problem".
                DlogFunc(DLOG_DEBUG, "FolderTasker: unreadable failure answer: %s\n", e.what());
            }
            mTask.endBgTask(TASK_STATUS_FAILED, message, newResult(mKind.failure));
            failed();
        } else if (!handleAnswer(DataSet::fromXML(body))) {
            // The subclass expects a further answer on this channel, so the object has to stay
            // alive.
            return;
        }
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s failed with exception %s\n", mKind.name, e.what());
        failed();
    }
    delete this;
}

void FolderTasker::abortResponse(const AAPIRequest*) {
    try {
        mTask.endBgTask(TASK_STATUS_FAILED, "Unknown error", newResult(mKind.failure));
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s (abort) failed with exception %s\n", mKind.name, e.what());
    }
    failed();
    delete this;
}

DataSet FolderTasker::newResult(int rc) const {
    DataSet result(DataSet::OBJ, mKind.resultClass);
    setRC(result, rc);
    return result;
}

void FolderTasker::setRC(DataSet& result, int rc) const {
    result.setAttribute(mKind.rcField, DataSet(enumString(mKind.rcEnum, rc).c_str()));
}

void FolderTasker::complete(DataSet result) { mTask.endBgTask(TASK_STATUS_COMPLETED, "Completed OK", result); }

void FolderTasker::copyIfPresent(DataSet from, DataSet& to, const char* name) {
    DataSet value = from.getAttributeNoThrow(name);
    if (value != DataSet::NullDataSet) to.setAttribute(name, DataSet(value.value("")));
}

std::string FolderTasker::base64(const Key& key) {
    return StringUtils::base64Encode(key.data(), static_cast<unsigned>(key.size()));
}
