/*
 * Maps the overall state to one of a few groups and derives from it which menu entries can be seen
 * and chosen. The constructor makes the entries and ties them to their slots; updateActions then
 * sets them in layers, first by group, then by admin rights, then by VDI mode. A later layer
 * overrides an earlier one, so their order must be kept.
 */
#include "UNIX_GUI/windows/WYXMenu.h"

#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QAction>
#include <QIcon>
#include <QWidget>

namespace {

enum class Group { A, B, C, None };

// Sorts a state number into its group. B and C must be tested before A, whose range 0 to 29 covers
// their numbers too: 20 gives C, 21 gives B, 22 falls through to A, and 30 or a negative number
// gives None.
Group groupOf(int state) {
    if (state == 2 || state == 21 || state == 23 || state == 24) return Group::B;
    if (state == 12 || (state >= 15 && state <= 20) || state == 25 || state == 26) return Group::C;
    if (state >= 0 && state <= 29) return Group::A;
    return Group::None;
}

void setShown(QAction* action, bool visible) { action->setVisible(visible); }

}  // namespace

// Members are initialized in the order the header declares them, not the order written here, and
// addAction appends, so the header's order is the menu's order. The comma expressions add a
// separator just before their action.
WYXMenu::WYXMenu(QWidget* parent)
    : QMenu(parent),
      m_openAction(addAction(QString())),
      m_restoreAction(addAction(QString())),
      m_cumuloAction(addAction(QString())),
      m_nasDriveAction(addAction(QString())),
      m_suspendAction((addSeparator(), addAction(QString()))),
      m_unsuspendAction(addAction(QString())),
      m_suspendCumuloAction(addAction(QString())),
      m_unsuspendCumuloAction(addAction(QString())),
      m_stubDownloadProgressAction(addAction(QString())),
      m_settingsAction((addSeparator(), addAction(QString()))),
      m_aboutAction(addAction(QString())),
      m_signoutAction((addSeparator(), addAction(QString()))) {
    m_openAction->setIcon(QIcon(PlatformFactory::GetFsUtils()->getResPath() + "/images/idle.png"));
    connect(m_openAction, &QAction::triggered, this, &WYXMenu::openActionClicked);
    connect(m_restoreAction, &QAction::triggered, this, &WYXMenu::restoreActionClicked);
    connect(m_cumuloAction, &QAction::triggered, this, &WYXMenu::openCumuloFolderClicked);
    connect(m_nasDriveAction, &QAction::triggered, this, &WYXMenu::openNasDriveFolderClicked);
    connect(m_suspendAction, &QAction::triggered, this, &WYXMenu::suspendActionClicked);
    connect(m_unsuspendAction, &QAction::triggered, this, &WYXMenu::unsuspendActionClicked);
    connect(m_suspendCumuloAction, &QAction::triggered, this, &WYXMenu::suspendCumuloActionClicked);
    connect(m_unsuspendCumuloAction, &QAction::triggered, this, &WYXMenu::unsuspendCumuloActionClicked);
    connect(m_stubDownloadProgressAction, &QAction::triggered, this, &WYXMenu::showStubDownloadProgress);
    connect(m_settingsAction, &QAction::triggered, this, &WYXMenu::settingsActionClicked);
    connect(m_aboutAction, &QAction::triggered, this, &WYXMenu::aboutActionClicked);
    connect(m_signoutAction, &QAction::triggered, this, &WYXMenu::signoutActionClicked);
    // The actions were made with empty texts; this call gives them their first ones.
    retranslate();
}

void WYXMenu::retranslate() {
    m_openAction->setText(tr("IDS_MENU_OPEN"));
    m_restoreAction->setText(tr("IDS_MENU_RESTORE"));
    m_cumuloAction->setText(tr("IDS_MENU_CUMULO"));
    m_nasDriveAction->setText(tr("IDS_MENU_NASDRIVE"));
    m_suspendAction->setText(tr("IDS_MENU_SUSPEND_BACKUP"));
    m_unsuspendAction->setText(tr("IDS_MENU_UNSUSPEND_BACKUP"));
    m_suspendCumuloAction->setText(tr("IDS_MENU_SUSPEND_CUMULO"));
    m_unsuspendCumuloAction->setText(tr("IDS_MENU_UNSUSPEND_CUMULO"));
    m_stubDownloadProgressAction->setText(tr("IDS_MENU_SHOW_STUB_DOWNLOAD_PROGRESS"));
    m_settingsAction->setText(tr("IDS_MENU_SETTINGS"));
    m_aboutAction->setText(tr("IDS_MENU_ABOUT"));
    m_signoutAction->setText(tr("IDS_MENU_SIGNOUT"));
}

void WYXMenu::update(int state, serviceControler& model) { updateActions(state, model); }

void WYXMenu::setCumuloVisible(bool visible) { m_cumuloAction->setVisible(visible); }

void WYXMenu::setNasDriveVisible(bool visible) { m_nasDriveAction->setVisible(visible); }

// Expects the model's three service status objects to be set, as they are read without a check.
void WYXMenu::updateActions(int state, serviceControler& model) {
    const bool admin = model.isAdmin;
    const bool backupEnabled = model.fileLevelStatus->m_enabled || model.diskLevelStatus->m_enabled;
    const bool cumuloEnabled = model.cloudSyncStatus->m_enabled;
    const bool cumuloSuspended = model.cloudSyncStatus->m_suspended;
    const QString suspended = model.getParam("suspended", false);

    const Group group = groupOf(state);
    // For a state outside 0 to 29 the group rules are skipped and the actions keep their earlier
    // settings; the admin, backup and VDI rules below still apply.
    if (group != Group::None) {
        const bool c = group == Group::C;
        m_openAction->setEnabled(true);
        m_restoreAction->setEnabled(c);
        // Group B gets the settings with a portal server alone, group C with whatever server.
        m_settingsAction->setEnabled(c || (group == Group::B &&
                                           model.getParam("serverType", false) == QLatin1String("portal")));
        m_aboutAction->setEnabled(true);
        // In group A signing out is possible just when a new authentication is required; the other
        // groups need no such condition.
        m_signoutAction->setEnabled(group != Group::A || model.getParam("IsReAuthenticationRequiredMode", false) ==
                                                             QLatin1String("true"));
        // The two tests compare with "false" and "true", so at most one of the pair is shown, and
        // neither while the parameter is empty or has another value.
        setShown(m_suspendAction, c && suspended == QLatin1String("false") && admin && backupEnabled);
        setShown(m_unsuspendAction, c && suspended == QLatin1String("true") && admin && backupEnabled);
        setShown(m_suspendCumuloAction, c && admin && cumuloEnabled && !cumuloSuspended);
        setShown(m_unsuspendCumuloAction, c && admin && cumuloEnabled && cumuloSuspended);
        setShown(m_stubDownloadProgressAction, c && m_showStubDownloadProgress);
        // Replaces what setCumuloVisible set before, on each update with a known state.
        setShown(m_cumuloAction, group != Group::A && cumuloEnabled);
    }

    // Has to come after the group rules, which may just have enabled these three.
    if (!admin) {
        m_settingsAction->setEnabled(false);
        m_signoutAction->setEnabled(false);
        m_restoreAction->setEnabled(false);
    }
    // Visibility is separate from the enabled flag: without an enabled backup the entry is gone,
    // while a user who is no admin sees it greyed.
    setShown(m_restoreAction, backupEnabled);
    // Comes last because the lines above may have shown some of these, the restore entry just
    // before.
    if (model.isVdiMode()) {
        for (QAction* action : {m_restoreAction, m_settingsAction, m_unsuspendAction, m_unsuspendCumuloAction,
                                m_cumuloAction})
            setShown(action, false);
    }
}
