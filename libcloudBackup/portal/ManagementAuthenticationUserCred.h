#pragma once
// Signs a management request with a Kerberos token ("authBLOB") that the
// Kerberos helper makes for the session and the portal's "kolp" service.
// The helper and the session are not owned; deleting the method while its
// ticket request is pending cancels the request.
#include "libcloudBackup/portal/GSSAPIHelper.h"
#include "libcloudBackup/portal/IManagementAuthentication.h"

#include <memory>
#include <string>

class ManagementAuthenticationUserCred : public IManagementAuthentication, public GSSAPIHelper::Callback {
public:
    ManagementAuthenticationUserCred(GSSAPIHelper* helper, std::string realm, std::string serverName,
                                     NASSession* session);
    ~ManagementAuthenticationUserCred() override;

    // Throws Exception with the helper's text when the principal cannot be named.
    void calcAuth(IManagementAuthenticationCallBack* callback) override;
    void setAuthOnReq(DataSet& request) override;
    void gssAPIResponse(const std::string& token, const std::string& error) override;

private:
    GSSAPIHelper* mHelper;
    IManagementAuthenticationCallBack* mCallback;
    std::string mRealm;
    std::string mServiceName;
    std::string mServerName;
    NASSession* mSession;
    std::string mToken;
    std::unique_ptr<OngoingCommandIface> mPending;
};
