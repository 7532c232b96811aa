#pragma once
// Signs a management request with the device's shared secret, in clear text ("sharedSecret").
#include "libcloudBackup/portal/IManagementAuthentication.h"

#include <string>

class ManagementAuthenticationSharedSecret : public IManagementAuthentication {
public:
    explicit ManagementAuthenticationSharedSecret(std::string sharedSecret);
    void setAuthOnReq(DataSet& request) override;

private:
    std::string mSharedSecret;
};
