/*
 * Runs one command through the session and answers over the channel given to handleRequest. The
 * command may report back before executeOngoing returns or later, so mRequest doubles as the mark
 * that an answer is still owed. Answers and aborts clear that mark through reset before they call
 * out, which keeps a second answer from reaching the channel.
 */
#include "libaapi/DbPostCommand.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DBException.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/DbCommandAudit.h"

namespace {
constexpr int kFileExport = 4;
}

void DbPostCommand::reset() {
    mExecCmd = nullptr;
    mRespIface = nullptr;
    mRequest = nullptr;
}

// The channel is copied and the state cleared first, so a call back into this object from
// sendResponse finds no open request.
void DbPostCommand::sendBack(const AAPIResponse& response, const std::string& body) {
    AAPISAsyncResponseIface* channel = mRespIface;
    reset();
    if (channel) channel->sendResponse(response, body);
}

// Needs mRequest to be set, and uses its session and URI before sendBack clears it.
void DbPostCommand::fail(int status, const std::string& report, const std::string& text) {
    NASSession* session = mRequest->mSession;
    DbCommandAudit::command(session, true, mRequest->mURI, mCommandName, mCommandParams, text);
    session->rollback();
    AAPIResponse response;
    response.mStatus = status;
    sendBack(response, report);
}

void DbPostCommand::handleRequest(const AAPIRequest& request, const std::string& body, unsigned int& timeout,
                                  AAPISAsyncResponseIface* channel) {
    mRequest = &request;
    mRespIface = channel;
    NASSession* session = request.mSession;
    try {
        DataSet command = DataSet::fromXML(body);
        // An error in this block concerns only the audit text, so it is logged and the command
        // still runs.
        try {
            setCommandName(command.get("name").value());
            DataSet param = command.get("param");
            if (param != DataSet::NullDataSet) setCommandParams(DataSet::toXML(param, false, true));
        } catch (const DBException& e) {
            DlogFunc(DLOG_DEBUG, "DbPostCommand: no name for the audit text: %s\n", e.what());
        }
        // The hook gets a clone, so what it changes does not reach the command that is run.
        OnRequest(&request, command.clone());
        mResponseKind = NASSession::getResponseType(command);
        OngoingCommandIface* ongoing = session->executeOngoing(request.mURI, command, this);
        // The answer may have come already, and cleared the request with it.
        if (mRequest) {
            mExecCmd = ongoing;
            // Without an ongoing command the caller's timeout stays as it was.
            if (ongoing) timeout = static_cast<unsigned int>(ongoing->getTimeout());
        }
    } catch (const NoSuchKeyEx& e) {
        fail(AAPI_RC_NOT_FOUND, AAPISUtil::createRcResponse(1, e), e.what());
    } catch (const Exception& e) {
        fail(AAPI_RC_FAILURE, AAPISUtil::createRcResponse(1, e), e.what());
    }
}

void DbPostCommand::cmdComplete(DataSet result) {
    // After abortRequest the channel is cleared too, so a late result is neither committed nor
    // answered.
    if (!mRequest) {
        cmdAborted();
        return;
    }
    NASSession* session = mRequest->mSession;
    try {
        if (!session->commit()) {
            std::string text = session->getError();
            fail(AAPI_RC_FAILURE, AAPISUtil::createRcResponse(1, text), text);
            return;
        }
        AAPIResponse response;
        response.mStatus = AAPI_RC_OK;
        DbCommandAudit::command(session, false, mRequest->mURI, mCommandName, mCommandParams, "");
        std::string body;
        // An export is sent as the plain value and passes neither response hook.
        if (mResponseKind == kFileExport) {
            body = result.value();
            response.mContentType = AAPI_CT_SPREADSHEET;
            response.mLines.push_back("Cache-control: private, max-age=0, must-revalidate");
            response.mLines.push_back("Content-Disposition:attachment;filename=\"data.csv\"");
            response.mLines.push_back("Pragma: no-cache");
        } else {
            // The first hook can change the data before it becomes XML, the second the text made
            // from it.
            OnResponseDS(response, result);
            body = DataSet::toXML(result);
            OnResponseStr(response, body);
        }
        sendBack(response, body);
    } catch (const Exception& e) {
        fail(AAPI_RC_FAILURE, AAPISUtil::createRcResponse(1, e), e.what());
    }
}

void DbPostCommand::cmdError(int code, const std::string& text) {
    if (!mRequest) {
        cmdAborted();
        return;
    }
    mRequest->mSession->rollback();
    AAPIResponse response;
    response.mStatus = AAPI_RC_FAILURE;
    sendBack(response, AAPISUtil::createRcResponse(code, text));
}

void DbPostCommand::cmdAborted() {
    AAPISAsyncResponseIface* channel = mRespIface;
    reset();
    if (channel) channel->abortResponse();
}

// Clears the state before abortCommand, so that a report the command makes from inside that call
// finds no request and sends nothing.
void DbPostCommand::abortRequest() {
    OngoingCommandIface* ongoing = mExecCmd;
    reset();
    if (ongoing) ongoing->abortCommand();
}

void DbPostCommand::OnRequest(const AAPIRequest*, DataSet) {}

void DbPostCommand::OnResponseDS(AAPIResponse&, DataSet&) {}

void DbPostCommand::OnResponseStr(AAPIResponse&, std::string&) {}
