#pragma once
// Logs the device in ("loginDevice" posted to "/devices/" + the configured
// device name) with its identity and the connector's local address. The DB
// and the IP helper are not owned.
#include "libcloudBackup/portal/IManagementOperation.h"

class DBInterface;
class IPHelper;

class ManagementOperationLogin : public IManagementOperation {
public:
    ManagementOperationLogin(DBInterface* db, std::string deviceMac, std::string osId, IPHelper* ipHelper,
                             bool isTempLogin);

    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    // Throws Exception when no device name is configured.
    void sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth, AAPIBufferedResponseChannel* channel,
                       CmdResponseIface* response) override;
    std::string getOpDescription() override { return "login"; }

private:
    void reportFailure(const std::string& text);

    DBInterface* mDB;
    std::string mDeviceMac;
    std::string mOsId;
    IPHelper* mIPHelper;
    bool mIsTempLogin;
};
