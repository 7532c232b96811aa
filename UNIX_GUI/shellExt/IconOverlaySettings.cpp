/*
 * Turns the agent's textual setting into a flag and signals only real changes, so repeated status
 * answers cause no repaints.
 */
#include "UNIX_GUI/shellExt/IconOverlaySettings.h"

#include "UNIX_GUI/tray/serviceControler.h"

IconOverlaySettings::IconOverlaySettings(serviceControler* controller) : m_controller(controller) {
    connect(m_controller, &serviceControler::cloudSyncStatusChanged, this,
            &IconOverlaySettings::onCloudSyncStatusChanged);
}

bool IconOverlaySettings::run() {
    const bool enabled = m_controller->getParam(QStringLiteral("showIconOverlay"), false) == QLatin1String("true");
    if (enabled == m_enabled) return true;
    // Stored before the signal, so that slots calling isEnabled() already see the new value.
    m_enabled = enabled;
    emit changed(m_enabled);
    return true;
}

void IconOverlaySettings::onCloudSyncStatusChanged() { emit cloudSyncStatusChanged(); }
