/*
 * Derives the flags shared by the backup services; the old suspended flag is saved before it is
 * overwritten, so that a change shows.
 */
#include "UNIX_GUI/tray/ServiceStatus.h"

#include "UNIX_GUI/tray/serviceControler.h"

void ServiceStatus::updateBackupFlags(serviceControler* model, int backupState) {
    m_wasSuspended = m_suspended;
    m_enabled = backupState != backupStateNone && backupState != backupStateNotAvailable;
    m_suspended = m_enabled && model->getParam("suspended", false) == QLatin1String("true");
}
