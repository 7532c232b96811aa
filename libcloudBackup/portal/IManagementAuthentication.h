#pragma once
// The credentials of one management request: prepared by calcAuth, then put
// into the request body by setAuthOnReq as the method's one field. An object
// serves one operation and keeps its secret only for its own life; main
// thread only.
#include "libcloudBackup/portal/IManagementAuthenticationCallBack.h"

class DataSet;

class IManagementAuthentication {
public:
    virtual ~IManagementAuthentication() = default;
    // Answers the callback exactly once; this base at once with ok true.
    virtual void calcAuth(IManagementAuthenticationCallBack* callback);
    virtual void setAuthOnReq(DataSet& request) = 0;
};
