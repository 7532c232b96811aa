#pragma once
// The owner of the management connection, told by a successful attach to
// drop that connection for good (main thread).
class IManagementOperator {
public:
    virtual void disconnectPermanently() = 0;

protected:
    ~IManagementOperator() = default;
};
