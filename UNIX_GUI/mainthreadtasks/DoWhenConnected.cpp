/*
 * Calls start() on each connected pass, while m_firstConnect limits the clearing to the first.
 */
#include "UNIX_GUI/mainthreadtasks/DoWhenConnected.h"

#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/tray/serviceControler.h"

bool DoWhenConnected::run() {
    if (m_controller->isConnected()) {
        m_nativity->start();
        if (m_firstConnect && m_nativity->getServer()->isShellConnected()) m_fileStatus->clearAll(true);
        // Dropped even when no extension was connected, so one that connects later causes no
        // clearing.
        m_firstConnect = false;
    } else {
        m_firstConnect = true;
    }
    return true;
}
