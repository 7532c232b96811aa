#pragma once
// What the cloud backup module asks of the machine; nothing is measured on
// this platform. Stateless.
class SysHelper {
public:
    virtual ~SysHelper() = default;
    virtual int getTotalMemoryMB() { return 0; }
};
