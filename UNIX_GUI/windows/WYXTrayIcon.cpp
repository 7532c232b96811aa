/*
 * Turns the overall state and the model into the tray's icon and tooltip. update() runs both
 * halves; each compares its result with the last one applied and touches the tray just when it
 * differs. Most states map straight to an icon, while state 12 is decided from the services, the
 * drives and the age of the last backup. The tooltip is put together line by line, with empty
 * parts left out.
 */
#include "UNIX_GUI/windows/WYXTrayIcon.h"

#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/AgentVer.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QWidget>

namespace {

// Indexed by icon id in initIcons, so the order must match the ids from iconIdle to iconProcess.
const char* const kIconFiles[] = {"idle.png", "disabled.png", "error.png", "warning.png", "process.png"};

// The states whose state line comes from the services.
bool usesServiceRules(int state) {
    return state == 12 || (state >= 15 && state <= 21) || (state >= 23 && state <= 26);
}

bool backupOffered(serviceControler& model) {
    return model.fileLevelStatus->m_enabled || model.diskLevelStatus->m_enabled;
}

}  // namespace

WYXTrayIcon::WYXTrayIcon(QWidget* parent, SettingsCache* cache, MountDrives* drives)
    : QSystemTrayIcon(parent), m_cache(cache), m_drives(drives) {
    connect(this, &QSystemTrayIcon::activated, this, &WYXTrayIcon::trayIconActivated);
    // Loads and applies an icon before the tray entry is made visible.
    initIcons();
    setVisible(true);
    PlatformFactory::setMainTrayIcon(this);
}

WYXTrayIcon::~WYXTrayIcon() {
    // Clears the registration just when it is still this icon's, so another icon registered since
    // is kept.
    if (PlatformFactory::getMainTrayIcon() == this) PlatformFactory::setMainTrayIcon(nullptr);
}

void WYXTrayIcon::initIcons() {
    const QString folder = PlatformFactory::GetFsUtils()->getResPath() + "/images/";
    for (int id = iconIdle; id <= iconProcess; ++id) m_icons[id] = QIcon(folder + kIconFiles[id]);
    // The id and the icon shown are set together, because updateIcon does nothing when the id is
    // unchanged.
    m_currentIconId = iconDisabled;
    applyIcon(m_icons[iconDisabled]);
}

void WYXTrayIcon::update(int state, serviceControler& model) {
    updateIcon(state, model);
    updateTooltip(state, model);
}

void WYXTrayIcon::trayIconActivated(QSystemTrayIcon::ActivationReason reason) { emit trayIconActivatedSignal(reason); }

int WYXTrayIcon::iconIdFor(int state, serviceControler& model) {
    switch (state) {
        case 0:
        case 1:
            return iconDisabled;
        case 2: case 7: case 9: case 10: case 27: case 28: case 29:
            return iconError;
        // A device never signed in (3) waits for its set-up, and a sign-in
        // being typed or sent (4, 5) has not failed: nothing has gone wrong
        // until the portal refuses it.
        case 4: case 5:
            return model.loginStatus == QLatin1String("failed") ? iconError : iconIdle;
        case 3: case 6: case 8: case 11: case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26:
            return iconIdle;
        case 15:
            return iconWarning;
        case 16: case 17: case 18:
            return iconProcess;
        // State 12 alone goes on to the checks below the switch.
        case 12:
            break;
        default:
            // An unlisted state keeps the icon as it is.
            return m_currentIconId;
    }
    // The order sets the priority: a running sync shows as in progress even in VDI mode or with an
    // overdue backup, and in VDI mode the mount alone decides between the remaining two icons.
    if (model.cloudSyncStatus->m_lastResult == ServiceStatus::ResultInProgress) return iconProcess;
    if (model.isVdiMode()) return m_drives->isMounted() ? iconIdle : iconWarning;
    // Installed 3 days ago with the last good backup 3 days ago counts as overdue; with one 2 days
    // ago it does not. Without an enabled backup service it cannot be overdue.
    const bool overdue = model.daysSinceInstallation() >= 3 && model.daysSinceLastGoodBackup() > 2 &&
                         backupOffered(model);
    if (model.fileLevelStatus->m_suspended || model.getParam("serverReady", false) != QLatin1String("true") ||
        model.cloudSyncStatus->m_suspended || overdue)
        return iconWarning;
    return iconIdle;
}

void WYXTrayIcon::updateIcon(int state, serviceControler& model) {
    const int id = iconIdFor(state, model);
    if (id == m_currentIconId) return;
    m_currentIconId = id;
    applyIcon(m_icons[id]);
}

// Gives the state's line for the tooltip, or an empty string when there is none. The fixed texts
// come first, the states that depend on the services after them.
QString WYXTrayIcon::stateLine(int state, serviceControler& model) {
    const QString device = model.getParam("loginDevName", false);
    switch (state) {
        case 0:
            return tr("IDS_INIT");
        case 1:
            return tr("IDS_DISABLED");
        case 2:
            return tr("IDS_NOT_CONNECTED") + " " + device;
        case 3: case 4: case 7: case 29:
            return tr("IDS_CONFIGURATION_PARAMETEERS");
        case 5: case 6: case 8: case 11: case 22:
            return tr("IDS_CONNECTING_TO").arg(device);
        default:
            break;
    }
    // States such as 9, 10, 27 and 28 have no line and end here.
    if (!usesServiceRules(state)) return QString();
    // Tested before progress, so state 16 with a suspended file-level service reads as suspended
    // and shows no percentage.
    if (model.fileLevelStatus->m_suspended) return tr("IDS_BACK_IS_SUSPENDED");
    const QString serverType = model.getParam("serverType", false);
    // With another server type, state 15 falls through to the connected text below.
    if (state == 15 && serverType == QLatin1String("portal")) return tr("IDS_NOT_SUBSCRIBED");
    if (state == 15 && serverType == QLatin1String("nas")) return tr("IDS_BACKUP_DISABLED");
    const QString percent = model.getParam("percent", false);
    if (state == 16 || state == 17) return tr("IDS_BACKUPING_FILES").arg(percent);
    if (state == 18) return tr("IDS_RESTORING_FILES").arg(percent);
    QString line = tr("IDS_CONNECTED_TO").arg(device);
    if (model.isVdiMode())
        line += "\n" + tr("IDS_CLOUD_MOUNT") + ": " +
                (m_drives->isMounted() ? tr("IDS_CONNECTED") : tr("IDS_NOT_CONNECTED"));
    return line;
}

void WYXTrayIcon::updateTooltip(int state, serviceControler& model) {
    QString warning;
    const int daysWithoutBackup = model.daysSinceLastGoodBackup();
    // Uses the same limits as the overdue test for the icon: in state 12, 3 days since both the
    // installation and the last good backup bring the warning.
    if (state == 12 && backupOffered(model) && model.daysSinceInstallation() >= 3 && daysWithoutBackup >= 3)
        warning = tr("IDS_NO_BACKUP_FOR_DAYS")
                      .arg(QString::number(daysWithoutBackup), daysWithoutBackup > 1 ? QStringLiteral("s") : QString());
    const QString line = stateLine(state, model);
    const bool cumuloLine = usesServiceRules(state) && model.cloudSyncStatus->m_enabled && !model.isVdiMode();

    const QString productName = model.getParam("productName", false);
    // The cache is written with non-empty names alone, so the tooltip keeps the last known name
    // while the parameter is empty, and falls back to "Agent" when there has been none.
    if (!productName.isEmpty()) m_cache->setValue("productName", productName);
    QString tip = m_cache->value("productName", "Agent").toString() + " " + getShortAgentVer();
    if (!line.isEmpty()) tip += "\n" + line;
    const QString lastGood = model.getParam("lastGoodRunSeconds", true);
    // The warning takes the place of the last backup's time; the two are not shown together.
    if (!lastGood.isEmpty() && backupOffered(model) && warning.isEmpty())
        tip += "\n" + tr("IDS_LAST_BACKUP") + ": " + lastGood;
    if (!warning.isEmpty()) tip += "\n" + warning;
    if (cumuloLine) tip += "\n" + tr("IDS_CUMULO") + ": " + model.cloudSyncStatus->m_statusText;

    // An unchanged text is not applied to the tray again.
    if (tip == m_lastTooltip) return;
    m_lastTooltip = tip;
    applyToolTip(tip);
}
