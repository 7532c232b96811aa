#pragma once
// The front of the local (rsync) backup engine, one per daemon, made by
// BCKLIS_init and deleted by BCKLIS_term on the main loop. For now it holds
// the selection rules and their "LocalBackupPolicy" commands (what a file's
// backup state is, for the file manager's overlays); the rsync task, the
// bare-metal frame and the folder listers join it with the rsync engine.
#include "agent/localBackup/LocalBackupSettings.h"

class DB;
class SLAManager;

class CBackupListener {
public:
    CBackupListener(DB* db, SLAManager* slaManager);

    LocalBackupSettings& localSettings() { return mLocalSettings; }

private:
    LocalBackupSettings mLocalSettings;
};

// slaManager: the management module, which outlives the listener.
void BCKLIS_init(DB* db, SLAManager* slaManager);
void BCKLIS_term();
