#pragma once
// The device as the portal knows it: the values that name it in every
// attach and sign-in request ("deviceType", "deviceMac", "osId", "osName",
// "transientDevice"). They are fixed when the management module is made.
#include <string>

struct DeviceIdentity {
    std::string deviceType;
    std::string deviceMac;
    std::string osId;
    std::string osName;
    bool transientDevice = false;
};
