#pragma once
// Told once, on the main thread, that an authentication method's
// credentials are ready (ok) or could not be made (error text).
#include <string>

class IManagementAuthenticationCallBack {
public:
    virtual void doneCalcAuth(bool ok, std::string error) = 0;

protected:
    ~IManagementAuthenticationCallBack() = default;
};
