/*
 * Posts a request for the public information and maps each way it can end onto the stored response
 * interface. sendOpRequest keeps that interface; afterwards rcvResponse or abortResponse finishes
 * through complete(), handing over the item or mDefault. cmdError is used only when an Exception
 * is caught.
 */
#include "libcloudBackup/portal/ManagementOperationGetPublicInfo.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementRC.h"

#include <utility>

ManagementOperationGetPublicInfo::ManagementOperationGetPublicInfo(std::string name, DataSet defaultValue)
    : mName(std::move(name)), mDefault(std::move(defaultValue)) {}

void ManagementOperationGetPublicInfo::sendOpRequest(KOLPConnector* connector, IManagementAuthentication*,
                                                     AAPIBufferedResponseChannel* channel, CmdResponseIface* response) {
    mResponse = response;
    mProgress = "getting public info - " + mName;
    DataSet param(DataSet::OBJ);
    param.setAttribute("serverName", DataSet(connector->getServerName().c_str()));
    post(connector, "getPublicInfo", param, "", channel);
}

// Uses mResponse without a test, so callers check it first. A default carries the same connectOK
// as a found item, so the code does not tell the two apart.
void ManagementOperationGetPublicInfo::complete(DataSet value) {
    DataSet result = makeResult("ManagementOperationResult", connectOK);
    result.setAttribute("result", value);
    mResponse->cmdComplete(result);
}

void ManagementOperationGetPublicInfo::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                   const std::string& body) {
    try {
        if (!mResponse) throw Exception("No response interface");
        if (response.mStatus != AAPI_RC_OK) {
            complete(mDefault);
            return;
        }
        mProgress = "Finished successfully";
        DataSet answer = parseAnswer(body);
        DataSet item = answer == DataSet::NullDataSet ? DataSet::NullDataSet : answer.getAttributeNoThrow(mName);
        if (item == DataSet::NullDataSet) {
            complete(mDefault);
            return;
        }
        // The item is wrapped under its own name: for mName "x" and the value 5, the client gets
        // an object with x = 5. mDefault is passed on as it is, so whoever supplies it must give
        // it the shape the client expects.
        DataSet value(DataSet::OBJ);
        value.setAttribute(mName.c_str(), item);
        complete(value);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ManagementOperationGetPublicInfo: Receive response failure %s\n", e.what());
        mProgress = std::string("Failed with exception ") + e.what();
        if (mResponse) mResponse->cmdError(connectFailure, mProgress);
    }
}

void ManagementOperationGetPublicInfo::abortResponse(const AAPIRequest*) {
    if (mResponse) complete(mDefault);
}
