#pragma once
// "sync-unsuspend" (also "unsuspendSync"): switches cloud sync on again.
#include "cli/SyncModeCommand.h"

class SyncUnsuspendCommand : public SyncModeCommand {
public:
    SyncUnsuspendCommand()
        : SyncModeCommand(false, "sync-unsuspend|unsuspendSync", "sync-unsuspend\n",
                          "  sync-unsuspend                           Unsuspend cloud sync\n") {}
};
