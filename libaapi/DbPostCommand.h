#pragma once
// POST on a configuration-database path: runs the named command of the
// body's command data set ("name", optional "type" and "param") through the
// request's session and answers when the command completes, now or later.
// Successes and failures are audited; errors the command reports itself are
// answered with its own code and not audited. The three On* hooks let a
// derived command see the request and shape the answer.
//
// Serves one request at a time; owned by its responder. Main thread: the
// command's answer must arrive there too, since it commits.
#include "db/CmdResponseIface.h"
#include "libaapi/AAPISAsyncCommand.h"

#include <string>

class AAPIResponse;
class OngoingCommandIface;

class DbPostCommand : public AAPISAsyncCommand, public CmdResponseIface {
public:
    ~DbPostCommand() override = default;

    void handleRequest(const AAPIRequest& request, const std::string& body, unsigned int& timeout,
                       AAPISAsyncResponseIface* channel) override;
    void abortRequest() override;
    void cmdComplete(DataSet result) override;
    void cmdError(int code, const std::string& text) override;
    void cmdAborted() override;
    virtual void OnRequest(const AAPIRequest* request, DataSet command);
    virtual void OnResponseDS(AAPIResponse& response, DataSet& result);
    virtual void OnResponseStr(AAPIResponse& response, std::string& body);

    void setCommandName(const std::string& name) { mCommandName = name; }
    void setCommandParams(const std::string& params) { mCommandParams = params; }

protected:
    void reset();
    void sendBack(const AAPIResponse& response, const std::string& body);

    OngoingCommandIface* mExecCmd = nullptr;
    AAPISAsyncResponseIface* mRespIface = nullptr;
    const AAPIRequest* mRequest = nullptr;

private:
    // Audits the failure, rolls back and answers with the error report.
    void fail(int status, const std::string& report, const std::string& text);

    int mResponseKind = 0;
    std::string mCommandName;
    std::string mCommandParams;
};
