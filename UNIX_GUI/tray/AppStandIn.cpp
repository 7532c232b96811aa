/*
 * Prints a notice with the mode's name and skips the base class's set-up, which that line does not
 * need.
 */
#include "UNIX_GUI/tray/AppStandIn.h"

#include <QTextStream>

AppStandIn::AppStandIn(int& argc, char** argv, QString mode) : AppGeneral(argc, argv), m_mode(std::move(mode)) {}

bool AppStandIn::doBeforeExec() {
    QTextStream(stdout) << m_mode << " is not available in this build" << Qt::endl;
    return false;
}
