/*
 * Reuses the request and the attach handling of the base class and adds the choice between the two
 * kinds of answer. rcvResponse looks for a shared secret first; if there is one,
 * reportAttachAnswer finishes the command, including the disconnect and the optional save.
 * Otherwise the device list is kept in mReplacementCandidates and returned as the result. As in
 * the base class, sendOpRequest has to come first, because it stores the response interface and
 * has mServerName filled.
 */
#include "libcloudBackup/portal/ManagementOperationGetReplacementCandidates.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/portal/ManagementRC.h"

#include <utility>

// The device to replace is passed as empty, since this request only asks for the choices and does
// not send that attribute.
ManagementOperationGetReplacementCandidates::ManagementOperationGetReplacementCandidates(IManagementOperator* op,
                                                                                         DBInterface* db,
                                                                                         DeviceIdentity device,
                                                                                         std::string user, bool save)
    : ManagementOperationAttach(op, db, std::move(device), std::move(user), save, "") {}

void ManagementOperationGetReplacementCandidates::sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth,
                                                                AAPIBufferedResponseChannel* channel,
                                                                CmdResponseIface* response) {
    mResponse = response;
    mProgress = "Get replacement candidates from the portal";
    DataSet param = buildOpRequest(connector, auth);
    param.setAttribute("getReplacementCandidates", DataSet(true));
    post(connector, "attachDevice", param, getUserURL(mUser), channel);
}

// Only a missing "userDevices" is refused; what the list contains is not looked at.
bool ManagementOperationGetReplacementCandidates::handleReplaceCandidatesResponse(DataSet& answer) {
    DataSet devices = answer.getAttributeNoThrow("userDevices");
    if (devices == DataSet::NullDataSet) return false;
    mReplacementCandidates = devices;
    return true;
}

void ManagementOperationGetReplacementCandidates::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                              const std::string& body) {
    try {
        if (!mResponse) throw Exception("No response interface");
        if (response.mStatus != AAPI_RC_OK) {
            reportFailure(GetReplacementCandidatesFailure, refusalText(body));
            return;
        }
        DataSet answer = parseAnswer(body);
        if (answer == DataSet::NullDataSet) throw Exception("Empty answer");
        // This test must precede the one for the list: an answer with both a secret and
        // "userDevices" is an attach, and its secret would otherwise be dropped. If
        // handleAttachResponse refuses the answer, the client gets AttachFailure and not this
        // command's own failure code.
        if (answer.getAttributeNoThrow("sharedSecret") != DataSet::NullDataSet) {
            reportAttachAnswer(body, AttachFailure);
            return;
        }
        if (!handleReplaceCandidatesResponse(answer)) {
            reportFailure(GetReplacementCandidatesFailure, "Failed get replacement candidates");
            return;
        }
        DataSet result = makeResult("ManagementResult", GetReplacementCandidatesOK);
        result.setAttribute("replacementCandidates", mReplacementCandidates);
        mProgress = "Finished successfully";
        mResponse->cmdComplete(result);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ManagementOperationGetReplacementCandidates: Receive response failure %s\n", e.what());
        reportFailure(GetReplacementCandidatesFailure, std::string("Failed with exception ") + e.what());
    }
}

// reportFailure does the null test, so an abort without a response interface just sets the
// progress text.
void ManagementOperationGetReplacementCandidates::abortResponse(const AAPIRequest*) {
    reportFailure(GetReplacementCandidatesFailure, "Failed to get replacement candidates");
}
