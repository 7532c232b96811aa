#pragma once
// Keeps the file-level task and the bare-metal task from running at once:
// not ok, with the reason a start is refused. Reasons count only when not ok.
#include <string>

struct CBackupExternalStatus {
    bool mOk = true;
    std::string mReason;
    bool operator==(const CBackupExternalStatus& other) const {
        return mOk == other.mOk && (mOk || mReason == other.mReason);
    }
    bool operator!=(const CBackupExternalStatus& other) const { return !(*this == other); }
};
