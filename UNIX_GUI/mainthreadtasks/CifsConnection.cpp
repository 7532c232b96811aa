/*
 * Each run() compares what the state model asks for with m_connected, then drops or opens the
 * connection. m_connected holds the outcome of the last attempt and is not a probe of the share.
 */
#include "UNIX_GUI/mainthreadtasks/CifsConnection.h"

#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/serviceControler.h"
#include "common/Uptime.h"

namespace {

const qint64 kRetryPauseSeconds = 60;

}  // namespace

CifsConnection::CifsConnection(serviceControler* controller)
    : m_cifsController(PlatformFactory::getCifsController()), m_controller(controller) {}

CifsConnection::~CifsConnection() = default;

bool CifsConnection::run() {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(rs_calendar_time());
    const bool wanted = m_controller->getParam("serverType", false) == QLatin1String("nas") &&
                        m_controller->getParam("connected", false) == QLatin1String("Connected") &&
                        m_cifsController->needCifsConn();
    if (!wanted) {
        // Only a connection opened here is dropped. m_lastFailure stays, so the pause still holds
        // if the share is wanted again soon.
        if (m_connected) m_cifsController->deleteConn(m_controller->getParam("loginDevName", false));
        m_connected = false;
        return true;
    }
    if (m_connected) return true;
    // After a failure at 12:00:00, a pass at 12:00:59 returns here and one at 12:01:00 tries
    // again. Before any failure the time is invalid and nothing is held back.
    if (m_lastFailure.isValid() && m_lastFailure.secsTo(now) < kRetryPauseSeconds) return true;
    const int result = m_cifsController->addConnection(
        m_controller->getParam("loginDevName", false), m_controller->getParam("backupShare", false),
        m_controller->getParam("NasUsername", false) + "$", m_controller->getParam("NasPassword", false));
    if (result < 0) {
        m_connected = false;
        m_lastFailure = now;
    } else {
        m_connected = true;
    }
    return true;
}
