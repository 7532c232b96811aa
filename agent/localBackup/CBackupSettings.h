#pragma once
// The local backup settings as the local backup listener hands them to the
// rsync task. A plain value, copied on the main loop.
#include "db/DataSet.h"

#include <cstdint>
#include <string>

class CBackupSettings {
public:
    bool mEnabled = false;
    bool mBackupExtendedAttributes = false;
    bool mShareSupportsXattrs = false;
    std::string mHostName;
    int32_t mPort = -1;
    std::string mShare;
    std::string mSubdir;
    // The schedule's data set; null: a schedule that never runs.
    DataSet mSchedule;
    std::string mUser;
    std::string mPassword;
    int32_t mDeletedFileHandling = 0;  // ReplicationDelFileHandle ordinal
    int32_t mSecureConnection = 0;     // SecureConnMode ordinal
    int32_t mLogFilesLevel = 0;        // FilesLogLevel ordinal
    int64_t mInplaceThresholdMB = -1;  // -1: not given

    // Whether a change leaves a running backup alone (only its plan may
    // change): the server's name and port, the attribute switches and the
    // log level take no part.
    bool sameButSchedule(const CBackupSettings& other) const;
    bool sameSchedule(const CBackupSettings& other) const;
};
