#pragma once
// One management request to the portal (attach, replacement candidates,
// login, public information) with the reading of its answer: the operation
// is the answer channel of its own request and reports to the answer
// interface given to sendOpRequest (cmdComplete with a result data set, or
// cmdError with a ManagementRC ordinal and a text). The connector, the
// authentication and the answer interface are not owned; the answer
// interface must outlive the request. Main thread only.
#include "libaapi/AAPIBufferedResponseChannel.h"

#include <string>

class CmdResponseIface;
class DataSet;
class IManagementAuthentication;
class KOLPConnector;

class IManagementOperation : public AAPIBufferedResponseChannel {
public:
    // Throws Exception when the request cannot be built or sent.
    virtual void sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth,
                               AAPIBufferedResponseChannel* channel, CmdResponseIface* response) = 0;
    virtual std::string getOpDescription() = 0;
    virtual std::string getOpProgressDescription() { return mProgress; }

protected:
    // Posts command with param in the "user-defined" envelope to url.
    static void post(KOLPConnector* connector, const std::string& command, const DataSet& param,
                     const std::string& url, AAPIBufferedResponseChannel* channel);
    // The answer body as a data set; null when empty.
    static DataSet parseAnswer(const std::string& body);
    // The portal's "msg" of a refused request, else "Unknown problem"; never throws.
    static std::string refusalText(const std::string& body);
    // A "ManagementResult" (or another class) data set with rc set.
    static DataSet makeResult(const char* className, int rc);

    CmdResponseIface* mResponse = nullptr;
    std::string mProgress;
};
