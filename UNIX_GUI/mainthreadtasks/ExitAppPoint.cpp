/*
 * Compares the two version texts for exact equality on each pass.
 */
#include "UNIX_GUI/mainthreadtasks/ExitAppPoint.h"

#include "UNIX_GUI/tray/AgentVer.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QCoreApplication>

bool ExitAppPoint::run() {
    verifyServiceVer();
    return true;
}

void ExitAppPoint::verifyServiceVer() {
    const QString own = getShortAgentVer();
    const QString service = m_controller->getParam("serviceVersion", false);
    // An empty text means no version is known, which is no mismatch, so the tray stays.
    if (service.isEmpty() || service == own) return;
    TRAY_LOG(LogPriorityWarning, "Versions mismatch (due to software upgrade?). Service vesrion:" + service +
                                     "; Tray icon version:" + own);
    // Only asks the event loop to end; control returns to run() as usual.
    QCoreApplication::exit(0);
}
