#pragma once
// Reads one item of the portal's public information ("getPublicInfo" posted
// to the empty URL). Every outcome but a broken answer interface completes
// with connectOK: the item when the portal gave it, else the default value.
#include "db/DataSet.h"
#include "libcloudBackup/portal/IManagementOperation.h"

class ManagementOperationGetPublicInfo : public IManagementOperation {
public:
    ManagementOperationGetPublicInfo(std::string name, DataSet defaultValue);

    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    void sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth, AAPIBufferedResponseChannel* channel,
                       CmdResponseIface* response) override;
    std::string getOpDescription() override { return "get public info"; }

private:
    void complete(DataSet value);

    std::string mName;
    DataSet mDefault;
};
