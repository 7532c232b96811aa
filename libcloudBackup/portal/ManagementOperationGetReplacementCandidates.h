#pragma once
// Asks which of the user's devices this computer may replace: the attach
// request with "getReplacementCandidates". The portal answers with the list
// ("userDevices"), or attaches at once (a shared secret), which is then
// handled as an attach.
#include "libcloudBackup/portal/ManagementOperationAttach.h"

class ManagementOperationGetReplacementCandidates : public ManagementOperationAttach {
public:
    ManagementOperationGetReplacementCandidates(IManagementOperator* op, DBInterface* db, DeviceIdentity device,
                                                std::string user, bool save);

    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    void sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth, AAPIBufferedResponseChannel* channel,
                       CmdResponseIface* response) override;
    std::string getOpDescription() override { return "get device replacement candidates"; }

    bool handleReplaceCandidatesResponse(DataSet& answer);

private:
    DataSet mReplacementCandidates;
};
