#pragma once
// No credentials: the request body is left as it is.
#include "libcloudBackup/portal/IManagementAuthentication.h"

class ManagementAuthenticationNoAuth : public IManagementAuthentication {
public:
    void setAuthOnReq(DataSet&) override {}
};
