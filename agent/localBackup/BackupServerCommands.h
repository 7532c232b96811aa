#pragma once
// The commands that tell the backup server of local backups when a backup
// starts and ends, and ask it for the persistent status of the scheduled
// tasks: user-defined commands on "/config/cbck/clientscmd", sent as AAPI
// exec requests over the NAS module's link. Nothing is sent while that link
// is down. Main loop only.
#include "db/DataSet.h"

#include <cstdint>
#include <string>

class AAPIBufferedResponseChannel;
class AAPIRequest;

class BackupServerCommands {
public:
    static const char* const kCommandPath;

    struct EndParam {
        std::string backupType;  // "files" or "baremetal"
        std::string resultCode;  // the GenericRC value's text
        std::string resultMsg;
        int64_t totalFiles = 0;
        int64_t totalSize = 0;
        int64_t transferredFiles = 0;
        int64_t transferredSize = 0;
        std::string resultDisplayMsg;  // sent for "files" only
    };

    // The command data sets and their request bodies.
    static DataSet markStart(const std::string& backupType);
    static DataSet markEnd(const EndParam& end);
    static DataSet getPersStatus();
    static std::string body(DataSet command);

    // Sent with no answer awaited.
    static void sendMarkStart(const std::string& backupType);
    static void sendMarkEnd(const EndParam& end);
    // The answer comes on channel; none when the link is down.
    static AAPIRequest* requestPersStatus(AAPIBufferedResponseChannel* channel);
};
