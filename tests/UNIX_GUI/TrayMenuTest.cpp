// The tray menu's rules: which of the twelve actions are shown and enabled
// for a state and the state model's flags.
#include "UNIX_GUI/windows/WYXMenu.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"

#include <QAction>

#include <string>
#include <vector>

namespace {

// What a row of the table varies. The defaults are an administrator's workstation on a portal,
// with backup and sync enabled and nothing suspended, so a case sets just the fields in which it
// differs.
struct Model {
    bool admin = true;
    bool vdi = false;
    bool backup = true;
    bool cumulo = true;
    bool cumuloSuspended = false;
    // Text rather than a flag, since a report can hold a value that is neither "true" nor "false";
    // the menu then shows neither Suspend nor Unsuspend.
    const char* suspended = "false";
    const char* reAuthentication = "false";
    const char* serverType = "portal";
};

class TrayMenuTest : public TrayModelFixture {
protected:
    // Brings the state model to the wanted values in two steps: the report goes through the poll
    // slot, then the flags are written straight into the model. The direct writes come last so
    // that they win over whatever the report led to.
    void set(const Model& m) {
        poll({{"suspended", m.suspended},
              {"IsReAuthenticationRequiredMode", m.reAuthentication},
              {"serverType", m.serverType},
              {"agentType", m.vdi ? "VDI" : "Workstation"}});
        model->isAdmin = m.admin;
        model->fileLevelStatus->m_enabled = m.backup;
        model->diskLevelStatus->m_enabled = false;
        model->cloudSyncStatus->m_enabled = m.cumulo;
        model->cloudSyncStatus->m_suspended = m.cumuloSuspended;
    }
    // Fixes the column order of the expected strings: the character at an index belongs to the
    // action at that index here. An action moved or added means changing the table's strings as
    // well. EachActionEmitsItsSignalAndHasItsText checks that the menu has the same order.
    static std::vector<QAction*> actions(const WYXMenu& menu) {
        return {menu.m_openAction,         menu.m_restoreAction,         menu.m_cumuloAction,
                menu.m_nasDriveAction,     menu.m_suspendAction,         menu.m_unsuspendAction,
                menu.m_suspendCumuloAction, menu.m_unsuspendCumuloAction, menu.m_stubDownloadProgressAction,
                menu.m_settingsAction,     menu.m_aboutAction,           menu.m_signoutAction};
    }
    static std::string visible(const WYXMenu& menu) {
        std::string out;
        for (QAction* action : actions(menu)) out += action->isVisible() ? '1' : '0';
        return out;
    }
    static std::string enabled(const WYXMenu& menu) {
        std::string out;
        for (QAction* action : actions(menu)) out += action->isEnabled() ? '1' : '0';
        return out;
    }
};

// Columns: Open, Restore, Cumulo folder, NAS files, Suspend, Unsuspend,
// Suspend sync, Unsuspend sync, Download progress, Settings, About, Sign out.
TEST_F(TrayMenuTest, VisibleAndEnabledByStateAndModel) {
    Model nonAdmin;
    nonAdmin.admin = false;
    Model suspendedAll;
    suspendedAll.suspended = "true";
    suspendedAll.cumuloSuspended = true;
    Model neitherWord;
    neitherWord.suspended = "";
    Model reAuth;
    reAuth.reAuthentication = "true";
    Model nas;
    nas.serverType = "nas";
    Model vdiSuspended = suspendedAll;
    vdiSuspended.vdi = true;
    Model vdi;
    vdi.vdi = true;
    Model noBackup;
    noBackup.backup = false;
    Model noBackupNonAdmin = noBackup;
    noBackupNonAdmin.admin = false;
    // The letter in a name is the group of the state. Rows of one group isolate a single rule: in
    // A, Sign out (last character) is enabled with re-authentication and disabled without; in B,
    // Settings (tenth character) is disabled on a NAS and enabled on a portal.
    const struct {
        const char* name;
        int state;
        Model model;
        bool download;
        const char* visible;
        const char* enabled;  // as set, before hiding
    } cases[] = {
        {"C admin", 12, Model(), false, "111110100111", "111111111111"},
        {"C admin, all suspended, download", 16, suspendedAll, true, "111101011111", "111111111111"},
        {"C, suspended neither word", 20, neitherWord, false, "111100100111", "111111111111"},
        {"C non-admin", 12, nonAdmin, true, "111100001111", "101111111010"},
        {"A with re-authentication", 3, reAuth, true, "110100000111", "101111111011"},
        {"A without", 29, Model(), false, "110100000111", "101111111010"},
        {"B on a NAS", 2, nas, false, "111100000111", "101111111011"},
        {"B on a portal", 21, Model(), false, "111100000111", "101111111111"},
        {"VDI keeps Suspend, hides Unsuspend", 12, vdiSuspended, false, "100100000011", "111111111111"},
        {"VDI with nothing suspended", 25, vdi, false, "100110100011", "111111111111"},
        {"no backup service", 12, noBackup, false, "101100100111", "111111111111"},
        {"state out of range", 31, noBackupNonAdmin, false, "101111111111", "101111111010"},
    };
    for (const auto& c : cases) {
        // State 31 lies outside the groups and leaves the Download column at its initial 1
        // although the row passes false, so a menu reused between rows would show leftovers of the
        // row before.
        WYXMenu menu;
        set(c.model);
        menu.setStubDownloadProgressAction(c.download);
        menu.update(c.state, *model);
        EXPECT_EQ(visible(menu), c.visible) << c.name;
        // A hidden action reads as disabled.
        std::string expectedEnabled = c.enabled;
        // For "C non-admin", visible 111100001111 and enabled 101111111010 give 101100001010:
        // Settings is shown but disabled, while Suspend is hidden and therefore expected as 0
        // despite the 1 in the table.
        for (size_t i = 0; i < expectedEnabled.size(); ++i)
            if (c.visible[i] == '0') expectedEnabled[i] = '0';
        EXPECT_EQ(enabled(menu), expectedEnabled) << c.name;
    }
}

TEST_F(TrayMenuTest, FolderActionsFromOutside) {
    WYXMenu menu;
    Model noCumulo;
    noCumulo.cumulo = false;
    set(noCumulo);
    // The two setters differ in weight: the update hides the Cumulo folder again because the model
    // has no sync, though it was just set visible, while the choice made for the NAS folder
    // survives the update.
    menu.setNasDriveVisible(false);
    menu.setCumuloVisible(true);
    menu.update(12, *model);
    EXPECT_FALSE(menu.m_cumuloAction->isVisible());
    EXPECT_FALSE(menu.m_nasDriveAction->isVisible());
    menu.setNasDriveVisible(true);
    // Goes through a state of another group and back, to show that the choice outlasts a change of
    // group.
    menu.update(2, *model);
    menu.update(12, *model);
    EXPECT_TRUE(menu.m_nasDriveAction->isVisible());
}

TEST_F(TrayMenuTest, DownloadProgressWaitsForGroupC) {
    WYXMenu menu;
    set(Model());
    // The setter stores a wish that update() applies: state 2 hides the action and state 12 shows
    // it, with no second call of the setter in between.
    menu.setStubDownloadProgressAction(true);
    EXPECT_TRUE(menu.m_stubDownloadProgressAction->isVisible()) << "visible until the first update";
    menu.update(2, *model);
    EXPECT_FALSE(menu.m_stubDownloadProgressAction->isVisible());
    menu.update(12, *model);
    EXPECT_TRUE(menu.m_stubDownloadProgressAction->isVisible());
    menu.setStubDownloadProgressAction(false);
    EXPECT_TRUE(menu.m_stubDownloadProgressAction->isVisible()) << "until the next update";
    menu.update(12, *model);
    EXPECT_FALSE(menu.m_stubDownloadProgressAction->isVisible());
}

TEST_F(TrayMenuTest, EachActionEmitsItsSignalAndHasItsText) {
    // This menu gets no update, so its actions are still enabled; trigger() on a disabled action
    // would emit nothing.
    WYXMenu menu;
    const struct {
        QAction* action;
        void (WYXMenu::*signal)();
        const char* text;
    } cases[] = {
        {menu.m_openAction, &WYXMenu::openActionSignal, "&Open..."},
        {menu.m_restoreAction, &WYXMenu::restoreActionSignal, "Restore..."},
        {menu.m_cumuloAction, &WYXMenu::openCumuloFolderSignal, "Cumulo..."},
        {menu.m_nasDriveAction, &WYXMenu::openNasDriveFolderSignal, "Access Files..."},
        {menu.m_suspendAction, &WYXMenu::suspendActionSignal, "Suspend Backup"},
        {menu.m_unsuspendAction, &WYXMenu::unsuspendActionSignal, "Unsuspend Backup"},
        {menu.m_suspendCumuloAction, &WYXMenu::suspendCumuloActionSignal, "Suspend Sync"},
        {menu.m_unsuspendCumuloAction, &WYXMenu::unsuspendCumuloActionSignal, "Unsuspend Sync"},
        {menu.m_stubDownloadProgressAction, &WYXMenu::showStubDownloadProgressSignal, "Show Download Progress"},
        {menu.m_settingsAction, &WYXMenu::settingsActionSignal, "Settings..."},
        {menu.m_aboutAction, &WYXMenu::aboutActionSignal, "About..."},
        {menu.m_signoutAction, &WYXMenu::signoutActionSignal, "Sign Out"},
    };
    std::vector<QAction*> inMenu;
    for (QAction* action : menu.actions())
        if (!action->isSeparator()) inMenu.push_back(action);
    ASSERT_EQ(inMenu, actions(menu)) << "menu order";
    EXPECT_EQ(menu.actions().size(), 15) << "with three separators";
    for (const auto& c : cases) {
        int emitted = 0;
        // Connected to the one signal the row names, so an action wired to a different signal
        // counts 0. The lambda refers to this pass's local counter, hence the disconnect before
        // the counter goes out of scope.
        const auto connection = QObject::connect(&menu, c.signal, [&] { ++emitted; });
        c.action->trigger();
        QObject::disconnect(connection);
        EXPECT_EQ(emitted, 1) << c.text;
        EXPECT_EQ(c.action->text(), c.text);
    }
}

}  // namespace
