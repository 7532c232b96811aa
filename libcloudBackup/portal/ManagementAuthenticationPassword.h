#pragma once
// Signs a management request with the user's password ("password").
#include "libcloudBackup/portal/IManagementAuthentication.h"

#include <string>

class ManagementAuthenticationPassword : public IManagementAuthentication {
public:
    explicit ManagementAuthenticationPassword(std::string password);
    void setAuthOnReq(DataSet& request) override;

private:
    std::string mPassword;
};
