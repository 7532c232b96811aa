#pragma once
// Whether the backup server of local backups is ready, and why not.
#include <string>

struct CServerStatus {
    bool mReady = false;
    std::string mDetails;
    bool operator==(const CServerStatus& other) const {
        return mReady == other.mReady && mDetails == other.mDetails;
    }
    bool operator!=(const CServerStatus& other) const { return !(*this == other); }
};
