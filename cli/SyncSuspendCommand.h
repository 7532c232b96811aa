#pragma once
// "sync-suspend" (also "suspendSync"): switches cloud sync off.
#include "cli/SyncModeCommand.h"

class SyncSuspendCommand : public SyncModeCommand {
public:
    SyncSuspendCommand()
        : SyncModeCommand(true, "sync-suspend|suspendSync", "sync-suspend\n",
                          "  sync-suspend                             Suspend cloud sync\n") {}
};
