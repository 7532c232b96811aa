#pragma once
// The volume lookup made on the main thread before an asynchronous log
// switch, so the switch on the read connection's worker asks the storage
// nothing. Created by LoggerSettings, deleted by the switch request.
#include <string>

struct ReadySettings {
    bool storageInitialized = false;
    bool volumeFound = false;
    std::string volumePath;
};
