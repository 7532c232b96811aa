#pragma once
// Attaches the device to a user ("attachDevice" posted to the user's URL).
// On success the portal's answer is checked before anything changes: then
// the operator drops its management connection and, with save set, the
// answer joins the schema defaults at "/config/services/". The result never
// carries the shared secret (results are readable by every session); it is
// kept only in the configuration. The operator and the DB are not owned.
#include "db/DataSet.h"
#include "libcloudBackup/portal/DeviceIdentity.h"
#include "libcloudBackup/portal/IManagementOperation.h"

class DBInterface;
class IManagementOperator;

class ManagementOperationAttach : public IManagementOperation {
public:
    ManagementOperationAttach(IManagementOperator* op, DBInterface* db, DeviceIdentity device, std::string user,
                              bool save, std::string deviceToReplace);

    void rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string& body) override;
    void abortResponse(const AAPIRequest* request) override;
    void sendOpRequest(KOLPConnector* connector, IManagementAuthentication* auth, AAPIBufferedResponseChannel* channel,
                       CmdResponseIface* response) override;
    std::string getOpDescription() override { return "attach"; }

    // "/" for no user, "/users/<name>" or "/domains/<domain>/adUsers/<name>";
    // throws "Failed parsing username <name>" for more pieces.
    static std::string getUserURL(const std::string& user);

    // False (with the progress text set) when the answer lacks what the
    // device needs or the configuration refuses it.
    bool handleAttachResponse(DataSet& answer);
    DataSet buildOpRequest(KOLPConnector* connector, IManagementAuthentication* auth);

protected:
    // The attach answer of a 200 or the failure, reported with failureRC.
    void reportAttachAnswer(const std::string& body, int failureRC);
    void reportFailure(int rc, const std::string& text);

    IManagementOperator* mOperator;
    DBInterface* mDB;
    DeviceIdentity mDevice;
    std::string mDeviceName;
    long long mDeviceUID;
    bool mHasDeviceUID;
    bool mSave;
    std::string mServerName;
    std::string mSharedSecret;
    std::string mLastLogin;
    std::string mUser;
    std::string mDeviceToReplace;
};
