/*
 * Opens the server's share by an smb address built afresh from the state model on each call, so
 * nothing is cached here.
 */
#include "UNIX_GUI/tray/NasLocation.h"

#include "UNIX_GUI/tray/serviceControler.h"

#include <QDesktopServices>
#include <QUrl>

void NasLocation::open() { QDesktopServices::openUrl(QUrl(getPath(), QUrl::TolerantMode)); }

QString NasLocation::getPath() { return "smb://" + m_controller->getParam("serverAddr", false); }

// All three parameters must match exactly; open does not check this itself.
bool NasLocation::isAvailable() {
    return m_controller->getParam("serverType", false) == QLatin1String("nas") &&
           m_controller->getParam("connected", false) == QLatin1String("Connected") &&
           m_controller->getParam("enabled", false) == QLatin1String("true");
}
