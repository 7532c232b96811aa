#pragma once
// The reason a cloud-sync command did nothing: the agent answers a sync
// command with nothing at all when it has no cloud folders to work with,
// which is the case before the device is signed in to a portal and while
// its link to the portal is down.
#include "cli/BackupConn.h"

class CloudSyncUnavailable {
public:
    // Tells the reason on standard error; the result code, 4.
    static int report(BackupConn& conn);
};
