/*
 * Derives the flags from dlbState by the same helper the file-level service uses.
 */
#include "UNIX_GUI/tray/DiskLevelBackupStatus.h"

#include "UNIX_GUI/tray/serviceControler.h"

void DiskLevelBackupStatus::update(serviceControler* model) { updateBackupFlags(model, model->dlbState); }
