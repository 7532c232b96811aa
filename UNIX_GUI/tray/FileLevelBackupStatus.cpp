/*
 * Derives the flags from flbState by the same helper the disk-level service uses.
 */
#include "UNIX_GUI/tray/FileLevelBackupStatus.h"

#include "UNIX_GUI/tray/serviceControler.h"

void FileLevelBackupStatus::update(serviceControler* model) { updateBackupFlags(model, model->flbState); }
