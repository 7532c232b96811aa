#pragma once
// Signs a management request with a single-sign-on activation code ("ssoActivationCode").
#include "libcloudBackup/portal/IManagementAuthentication.h"

#include <string>

class ManagementAuthenticationActivationCode : public IManagementAuthentication {
public:
    explicit ManagementAuthenticationActivationCode(std::string activationCode);
    void setAuthOnReq(DataSet& request) override;

private:
    std::string mActivationCode;
};
