// The status window: its form, the page of every state, the simple pages,
// the status bar, the menu and the about page, on offscreen widgets.
#include "UNIX_GUI/tray/TimeFormat.h"
#include "common/AgentVersion.h"
#include "tests/UNIX_GUI/OverlappingTexts.h"
#include "tests/UNIX_GUI/PictureColours.h"
#include "tests/UNIX_GUI/StatusWindowFixture.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/support/ModalDriver.h"
#include "tests/support/SourceTree.h"

#include <QDate>
#include <QMenu>
#include <QProgressBar>
#include <QSet>
#include <QPushButton>

#include <filesystem>
#include <string>

namespace {

using StatusWindowTest = StatusWindowFixture;

// The tests here drive the status window through its state model: they put values into params and
// currentState, call refresh(), showAbout() or setStatusBarText(), then read the widgets back by
// object name. The window takes over model changes at such a call, so the model has to be filled
// first and the expectations come last. Tests that need a whole report use show(), which polls the
// report and sets the state afterwards, so that the page follows the state the test names. Menu
// tests queue an answer before they click, because the menu is answered while the click is still
// running. The picture and screenshot tests set the application's style sheet, which outlives the
// window, and empty it at their end.
struct FormCase {
    const char* name;
    const char* parent;
    QRect geometry;
};

// Looks the widgets up by name and compares parent and rectangle together, since geometry() is
// relative to the parent: moving a widget to another parent changes what its numbers mean.
TEST_F(StatusWindowTest, TheFormPlacesEveryWidgetAndCannotBeResized) {
    EXPECT_EQ(window->objectName(), "WYXDialog");
    // Equal minimum, maximum and current size are what forbids resizing.
    EXPECT_EQ(window->size(), QSize(600, 280));
    EXPECT_EQ(window->minimumSize(), QSize(600, 280));
    EXPECT_EQ(window->maximumSize(), QSize(600, 280));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    // Rectangles are x, y, width, height within the parent. The status bar at y 250 with height 30
    // ends at 280, the window's height. The stack runs from 52 over 228 to the same 280, so the
    // bar covers the stack's lowest 30 rows. Some places are shared on purpose of the layout:
    // widgetFileLevelBackup and widgetCumulo have the same rectangle, and so have
    // pushButtonCloudShow and pushButtonMountDriveShow.
    const FormCase cases[] = {
        {"widgetStatusBar", "WYXDialog", {0, 250, 600, 30}},
        {"labelStatusBarLeft", "widgetStatusBar", {25, 8, 500, 14}},
        {"frameStatusBarLeft", "widgetStatusBar", {6, 7, 16, 16}},
        {"pushButtonSettings", "widgetStatusBar", {555, 7, 16, 16}},
        {"pushButtonMenu", "widgetStatusBar", {577, 7, 16, 16}},
        {"pushButtonClose", "WYXDialog", {580, 10, 10, 10}},
        {"stackedMain", "WYXDialog", {0, 52, 600, 228}},
        {"labelDisabledHeader_2", "page", {120, 25, 281, 30}},
        {"labelNotConfiguredStatus", "pageNotConfigured", {120, 55, 381, 20}},
        {"frameDisabledPic", "pageDisabled", {34, 56, 62, 62}},
        {"linePageBackupSeparator", "pageBackup", {33, 98, 534, 2}},
        {"widgetFileLevelBackup", "pageBackup", {0, 0, 600, 98}},
        {"pushButtonFLBRestore", "widgetFileLevelBackup", {455, 39, 84, 26}},
        {"labelFLBStatusDown", "widgetFileLevelBackup", {141, 59, 200, 30}},
        {"widgetDiskLevelBackup", "pageBackup", {0, 100, 600, 98}},
        {"labelDLBStatusDown", "widgetDiskLevelBackup", {141, 65, 200, 15}},
        {"widgetCumulo", "pageBackup", {0, 0, 600, 98}},
        {"pushButtonCloudShow", "widgetCumulo", {350, 30, 100, 26}},
        {"pushButtonMountDriveShow", "widgetCumulo", {350, 30, 100, 26}},
        {"frameCumuloDownloadingPic", "widgetCumulo", {121, 75, 16, 16}},
        {"pushButtonBackupProgressCancel", "pageBackupProgress", {273, 150, 100, 26}},
        {"progressBarBackupProgress", "pageBackupProgress", {120, 100, 418, 23}},
        {"labelBackupProgressSpeed", "pageBackupProgress", {438, 123, 100, 16}},
        {"labelSettingupSessionStatus", "pageSettingupSession", {120, 55, 341, 20}},
        {"lineNoServicesRegisteredSeparator", "pageNoServicesRegistered", {119, 75, 420, 1}},
        {"labelNextConnectionRetryTime", "pageDisconnected", {120, 55, 341, 45}},
        {"pushButtonReconnect", "pageDisconnected", {273, 150, 100, 26}},
        {"labelLegalInfo", "pageAbout", {416, 134, 150, 16}},
        {"labelConnectedTo", "pageAbout", {300, 97, 266, 16}},
    };
    for (const FormCase& c : cases) {
        QWidget* widget = w(c.name);
        // w() reports a missing name but carries on and returns null, so the test has to stop here
        // before the pointer is used.
        ASSERT_NE(widget, nullptr) << c.name;
        EXPECT_EQ(widget->parentWidget()->objectName(), c.parent) << c.name;
        EXPECT_EQ(widget->geometry(), c.geometry) << c.name;
    }
    // The order is part of the check, because refresh() can also be given a page index: index 5 is
    // pageSettingupSession, which a later test relies on.
    const char* pages[] = {"page",        "pageNotConfigured",    "pageDisabled",
                           "pageBackup",  "pageBackupProgress",   "pageSettingupSession",
                           "pageNoServicesRegistered", "pageDisconnected", "pageAbout"};
    auto* stack = w<QStackedWidget>("stackedMain");
    // An index past the end gives a null widget, so the count must hold before the loop reads the
    // names.
    ASSERT_EQ(stack->count(), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(stack->widget(i)->objectName(), pages[i]) << i;
    // No refresh has run yet, so this page and the progress value below are what the form starts
    // with.
    EXPECT_EQ(page(), "page");
    EXPECT_EQ(w<QProgressBar>("progressBarBackupProgress")->value(), 24);
    // The close button lies above the status bar, the status bar above the stack.
    const QObjectList children = window->children();
    // Qt draws siblings in the order of the parent's child list, the later ones on top. A lower
    // index therefore means lying further below.
    EXPECT_LT(children.indexOf(w("stackedMain")), children.indexOf(w("widgetStatusBar")));
    EXPECT_LT(children.indexOf(w("widgetStatusBar")), children.indexOf(w("pushButtonClose")));
}

// First replaces some of the form's texts with live ones, then checks that retranslate() drops
// those and brings back the defaults, including the bare %1 that a refresh fills with the product
// name.
TEST_F(StatusWindowTest, RetranslatingPutsBackTheFormsTexts) {
    EXPECT_EQ(text("labelDisabledHeader_2"), "Initializing...");
    EXPECT_EQ(text("labelDisabledStatus_2"), "Connecting to service");
    model->params["productName"] = "Acme";
    model->currentState = serviceControler::wyxStatNotAttached;
    window->refresh();
    model->params["loginDevName"] = "portal.test";
    window->showAbout();
    // Shows that the label really left its default. Without this the loop below could pass with a
    // retranslate() that does nothing.
    ASSERT_EQ(text("labelNotConfiguredStatus"), "You do not have permission to configure Acme");
    window->retranslate();
    const std::pair<const char*, const char*> defaults[] = {
        {"labelNotConfiguredStatus", "You do not have permission to configure %1"},
        {"labelAgentVersion", "Agent Version:"},
        {"labelOS", "Operating System:"},
        {"labelInstallationMode", "Installation Mode:"},
        {"labelLegalInfo", "Legal Information"},
        {"labelDisabledStatus", "Service is not running"},
        {"labelFLBStatusUp", "Backup has not yet run"},
        {"labelCumuloStatusUp", "N/A"},
        {"labelBackupProgressFilesCopied", "0 bytes sent"},
        {"labelNextConnectionRetryTime", "reconnect in"},
        {"labelConnectingHeader", "Setting up session..."},
        {"labelNoServicesRegisteredStatus", "No services registered"},
    };
    for (const auto& d : defaults) EXPECT_EQ(text(d.first), d.second) << d.first;
    EXPECT_EQ(w<QPushButton>("pushButtonCumuloViewOnline")->text(), "View online");
    EXPECT_EQ(w<QPushButton>("pushButtonMountDriveShow")->text(), "Open Drive");
    EXPECT_TRUE(w<QPushButton>("pushButtonMenu")->text().isEmpty());
    EXPECT_TRUE(w<QLabel>("labelStatusBarLeft")->alignment() & Qt::AlignAbsolute);
}

// The expected page for a state number, kept as a table of its own so that the window is not
// compared with itself. Numbers without a case, such as 3, 7 or 31, belong to pageNotConfigured.
const char* expectedPage(int state) {
    switch (state) {
    case 0: case 1: return "pageDisabled";
    case 2: return "pageDisconnected";
    case 6: case 8: case 11: case 22: return "pageSettingupSession";
    case 12: return "pageBackup";
    case 15: return "pageNoServicesRegistered";
    case 16: case 17: case 18: return "pageBackupProgress";
    default: return "pageNotConfigured";
    }
}

// The menu's entries as a test sees them, opened from the menu button.
QStringList menuEntries(WYXDialog& window, QRect* geometry = nullptr) {
    // Filled by the callback while the menu is open. The callback holds references to this list
    // and to the geometry pointer, and it has to run within click(), since the list is returned
    // right after it.
    QStringList entries;
    // The answer is queued before the click that opens the menu. It also picks "About", so a
    // caller that counts aboutActionSignal gets one more for this call.
    ModalDriver::answerNext("About", [&](QWidget* widget) {
        auto* menu = qobject_cast<QMenu*>(widget);
        // This leaves just the callback, not the test. The list then stays empty and the caller's
        // comparison fails as well.
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->property("class").toString(), "wyx_dialog_menu");
        entries = ModalDriver::entries(menu);
        if (geometry) *geometry = menu->geometry();
    });
    window.findChild<QPushButton*>("pushButtonMenu")->click();
    return entries;
}

// Goes through 31 states with two values each for admin, VDI, server kind and sign-in again, which
// makes 496 combinations. Each one takes two refreshes: the first brings the settings button and
// the sign-out entry to a known position, the second applies the state under test. That makes it
// visible whether a state sets them or leaves them alone.
TEST_F(StatusWindowTest, EveryStateSelectsItsPageSettingsButtonAndSignOut) {
    std::vector<int> states;
    for (int s = 0; s <= 29; ++s) states.push_back(s);
    states.push_back(31);
    int abouts = 0;
    QObject::connect(window.get(), &WYXDialog::aboutActionSignal, [&] { ++abouts; });
    for (int state : states)
        for (bool admin : {false, true})
            for (bool vdi : {false, true})
                for (const char* server : {"portal", "nas"})
                    for (bool reAuth : {false, true}) {
                        const std::string where = "state " + std::to_string(state) + " admin " +
                                                  std::to_string(admin) + " vdi " + std::to_string(vdi) + " " +
                                                  server + " reAuth " + std::to_string(reAuth);
                        // What a not-configured state keeps: the previous refresh's choice.
                        const bool before = (state + admin + vdi + reAuth) % 2;
                        // The first refresh switches both on (connected, admin, no VDI) or both
                        // off (not admin, still initializing), depending on whether the sum above
                        // is odd. State 3 with admin alone gives 4, so both start off.
                        model->isAdmin = before;
                        model->params["agentType"] = "";
                        model->currentState = before ? serviceControler::wyxStatConnected
                                                     : serviceControler::wyxStatUIInit;
                        model->params["IsReAuthenticationRequiredMode"] = "false";
                        window->refresh();

                        // The inputs are all replaced before the second refresh, so the result
                        // cannot mix the preparing values with those under test.
                        model->isAdmin = admin;
                        model->params["agentType"] = vdi ? "VDI" : "Standard";
                        model->params["serverType"] = server;
                        model->params["IsReAuthenticationRequiredMode"] = reAuth ? "true" : "false";
                        model->currentState = static_cast<serviceControler::WYXStat>(state);
                        window->refresh();

                        EXPECT_EQ(page(), expectedPage(state)) << where;
                        const bool portal = std::string(server) == "portal";
                        // Starts from the earlier choice, so a state that reaches the default
                        // branch is expected to keep it. State 3 with the four flags false has an
                        // odd sum: settings and sign-out were on before and must stay on, although
                        // isAdmin is false by now.
                        bool settings = before, signout = before;
                        switch (state) {
                        case 0: case 1: case 6: case 8: case 11: case 22:
                            // While there is no session, settings are off for everybody, and an
                            // admin gets the sign-out entry just when signing in again is
                            // required.
                            settings = false;
                            signout = admin && reAuth;
                            break;
                        case 2:
                            // The one state here where the server kind counts: when disconnected,
                            // an admin on "nas" loses the settings button but keeps the sign-out
                            // entry.
                            settings = admin && !vdi && portal;
                            signout = admin;
                            break;
                        case 12: case 15: case 16: case 17: case 18:
                            // With a session, VDI takes away the settings button but not the
                            // sign-out entry.
                            settings = admin && !vdi;
                            signout = admin;
                            break;
                        default:
                            break;
                        }
                        EXPECT_EQ(w<QPushButton>("pushButtonSettings")->isEnabled(), settings) << where;
                        // The menu is opened for one server kind, enough to see every rule.
                        if (!vdi && portal) {
                            // Comparing the whole list checks the order of the entries too, and
                            // that nothing else is in the menu.
                            const QStringList expected = signout ? QStringList{"About", "Help", "Sign Out"}
                                                                 : QStringList{"About", "Help"};
                            EXPECT_EQ(menuEntries(*window), expected) << where;
                        }
                    }
    // menuEntries() answers with "About" each time, so the signal must have arrived. The exact
    // number is left open.
    EXPECT_GT(abouts, 0);
}

TEST_F(StatusWindowTest, TheMenuOpensUpwardsFromTheStatusBarsTopRight) {
    // A position away from the origin makes a mix-up of window and screen coordinates show in the
    // result.
    window->move(100, 120);
    window->show();
    model->isAdmin = true;
    model->currentState = serviceControler::wyxStatConnected;
    window->refresh();
    QRect geometry;
    int signouts = 0, abouts = 0;
    QObject::connect(window.get(), &WYXDialog::signoutActionSignal, [&] { ++signouts; });
    QObject::connect(window.get(), &WYXDialog::aboutActionSignal, [&] { ++abouts; });
    // An admin on a connected session gets the three entries About, Help and Sign Out.
    EXPECT_EQ(menuEntries(*window, &geometry).size(), 3);
    const QWidget* bar = w("widgetStatusBar");
    // Adding width and height gives the point just past the lower right corner, whereas
    // QRect::bottomRight() lies one pixel less each way. With the window at (100, 120) and the
    // bar's top right at (600, 250) inside it, both sides come to (700, 370).
    EXPECT_EQ(geometry.topLeft() + QPoint(geometry.width(), geometry.height()),
              window->mapToGlobal(QPoint(bar->x() + bar->width(), bar->y())));
    // The one signal comes from menuEntries(), which chose "About" to close the menu.
    EXPECT_EQ(abouts, 1);
    ModalDriver::answerNext("Sign Out");
    w<QPushButton>("pushButtonMenu")->click();
    EXPECT_EQ(signouts, 1);

    // Takes the https addresses the window opens, so that the test can compare them and no browser
    // is needed.
    UrlRecorder urls({"https"});
    model->params["onlineHelpUrl"] = "https://help.test/tray guide";
    ModalDriver::answerNext("Help");
    w<QPushButton>("pushButtonMenu")->click();
    // With an empty address Help opens nothing, which is why the list below still holds one entry
    // after two clicks.
    model->params["onlineHelpUrl"] = "";
    ModalDriver::answerNext("Help");
    w<QPushButton>("pushButtonMenu")->click();
    // The space in the parameter arrives encoded as %20.
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl("https://help.test/tray%20guide")});
}

// Passing an index bypasses the state: the model stays disconnected, yet page 5 is shown, the
// status bar goes away and the page's label is not filled anew.
TEST_F(StatusWindowTest, AnIndexOnlyShowsThatPageWithoutTheStatusBar) {
    model->currentState = serviceControler::wyxStatDisconnected;
    window->refresh();
    EXPECT_FALSE(w("widgetStatusBar")->isHidden());
    // Read before the call so that the text can be compared with itself afterwards, whatever it
    // is.
    const QString before = text("labelSettingupSessionStatus");
    window->refresh(5);
    EXPECT_EQ(page(), "pageSettingupSession");
    EXPECT_TRUE(w("widgetStatusBar")->isHidden());
    EXPECT_EQ(text("labelSettingupSessionStatus"), before);
}

// Before the first answer the disabled page blames missing permission. A failed poll moves the
// model to wyxStatServiceNotReady, and the same page then says that the service is not running.
TEST_F(StatusWindowTest, TheDisabledPageTellsMissingPermissionUntilAnAnswer) {
    window->refresh();
    EXPECT_EQ(page(), "pageDisabled");
    EXPECT_EQ(text("labelDisabledStatus"), "You do not have permission to manage services");
    // The error look hangs on a dynamic property of the label, separate from its text.
    EXPECT_EQ(w("labelDisabledStatus")->property("status").toString(), "error");
    pollFails();
    ASSERT_EQ(model->currentState, serviceControler::wyxStatServiceNotReady);
    window->refresh();
    EXPECT_EQ(text("labelDisabledStatus"), "Service is not running");
}

// Feeds the rows to one window in turn. The first four share state 15 and differ in the server
// kind, so the texts must follow serverType even when the state has not changed.
TEST_F(StatusWindowTest, SimplePagesTellTheirState) {
    struct Case {
        int state;
        const char* server;
        const char* label;
        const char* expected;
    } cases[] = {
        {15, "nas", "labelNoServicesRegisteredHeader", "Backup disabled"},
        {15, "nas", "labelNoServicesRegisteredStatus", "Not subscribed to backup service"},
        {15, "portal", "labelNoServicesRegisteredHeader", "Not Subscribed"},
        {15, "portal", "labelNoServicesRegisteredStatus", "You are not subscribed to cloud storage services"},
        {3, "portal", "labelNotConfiguredStatus", "You do not have permission to configure Acme"},
        {6, "portal", "labelSettingupSessionStatus", nullptr},
    };
    // Fills the %1 in the text of the not-configured page.
    model->params["productName"] = "Acme";
    for (const Case& c : cases) {
        model->params["serverType"] = c.server;
        model->currentState = static_cast<serviceControler::WYXStat>(c.state);
        window->refresh();
        // A null expectation stands for the model's own status text, so the wording of state 6 is
        // not repeated here.
        const QString expected = c.expected ? QString(c.expected) : model->getWyxStatusText();
        EXPECT_EQ(text(c.label), expected) << c.label;
    }
    // The window has moved on to state 6 by now. The property set for state 3 is still on the
    // label.
    EXPECT_EQ(w("labelNotConfiguredStatus")->property("status").toString(), "error");
    // The no-services page keeps the status bar, without text or clock.
    model->currentState = serviceControler::wyxStatNoServicesRegistered;
    window->refresh();
    EXPECT_FALSE(w("widgetStatusBar")->isHidden());
    EXPECT_TRUE(w("labelStatusBarLeft")->isHidden());
    EXPECT_TRUE(w("frameStatusBarLeft")->isHidden());
}

// The label is built from two optional parts, the error and the retry time, joined by a line break
// when both are there.
TEST_F(StatusWindowTest, TheDisconnectedPageJoinsTheFailureAndTheRetry) {
    model->currentState = serviceControler::wyxStatDisconnected;
    window->refresh();
    // With neither an error nor a time in the model, the form's own text stays.
    EXPECT_EQ(text("labelNextConnectionRetryTime"), "reconnect in");
    model->params["failedConnectionError"] = "Host unreachable";
    model->params["nextRunSeconds"] = "120";
    window->refresh();
    // The expected duration comes from the same formatter the text is meant to use, so this test
    // checks the joining and not the time format.
    const QString retry = TimeFormat::FormatTime("120", false);
    ASSERT_FALSE(retry.isEmpty());
    EXPECT_EQ(text("labelNextConnectionRetryTime"), "Host unreachable\nNext connection retry will be in " + retry);
    // Without an error the text starts with the retry sentence; no empty first line is left.
    model->params["failedConnectionError"] = "";
    window->refresh();
    EXPECT_EQ(text("labelNextConnectionRetryTime"), "Next connection retry will be in " + retry);
    // Zero seconds does not produce a new sentence: the label keeps the one made for 120.
    model->params["nextRunSeconds"] = "0";
    window->refresh();
    EXPECT_EQ(text("labelNextConnectionRetryTime"), "Next connection retry will be in " + retry);

    int requests = 0;
    QObject::connect(model.get(), &serviceControler::connectNowRequestSignal, [&] { ++requests; });
    w<QPushButton>("pushButtonReconnect")->click();
    EXPECT_EQ(requests, 1);
}

// A text starting with a dollar sign may be a token that the window replaces. The small frame
// beside the label is shown along with the next-backup time and hidden in the other cases tested
// here.
TEST_F(StatusWindowTest, TheStatusBarTokens) {
    model->params["nextRunSeconds"] = "3600";
    window->setStatusBarText("$nextBackup");
    EXPECT_EQ(text("labelStatusBarLeft"), "Next backup will run in " + TimeFormat::FormatTime("3600", false));
    EXPECT_FALSE(w("frameStatusBarLeft")->isHidden());
    window->setStatusBarText("$filesCopied");
    EXPECT_EQ(text("labelStatusBarLeft"), "");
    EXPECT_TRUE(w("frameStatusBarLeft")->isHidden());
    model->params["nextRunSeconds"] = "-5";
    // Puts a visible text in place first. The label was already empty from $filesCopied, so
    // without this step an empty result would not prove that the negative time cleared it.
    window->setStatusBarText("Text");
    window->setStatusBarText("$nextBackup");
    EXPECT_EQ(text("labelStatusBarLeft"), "");
    // An unknown token is shown as it stands.
    window->setStatusBarText("$other");
    EXPECT_EQ(text("labelStatusBarLeft"), "$other");
    EXPECT_TRUE(w("frameStatusBarLeft")->isHidden());
}

TEST_F(StatusWindowTest, TheAboutPage) {
    model->params["loginDevName"] = "portal.test";
    model->params["username"] = "ann";
    model->params["connected"] = "Connected";
    // The ampersand and the quotes would break the link's markup if they went in raw. The expected
    // href has them as &amp; and &quot;.
    model->legalInfoUrl = "https://zovra.test/legal?a=1&b=\"2\"";
    window->showAbout();
    EXPECT_EQ(page(), "pageAbout");
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(w("widgetStatusBar")->isHidden());
    EXPECT_EQ(text("labelAgentVersion"), "Agent Version: " + QString(getShortVersionStr()));
    EXPECT_EQ(text("labelOS"), "Operating System: Test Linux 1.2 64 bit");
    EXPECT_EQ(text("labelInstallationMode"), "Installation Mode: Standard");
    EXPECT_TRUE(text("labelCopyrights").contains(QString::number(QDate::currentDate().year())))
        << text("labelCopyrights").toStdString();
    EXPECT_EQ(text("labelConnectedTo"), "Connected to ann@portal.test");
    EXPECT_EQ(text("labelLegalInfo"),
              "<a href=\"https://zovra.test/legal?a=1&amp;b=&quot;2&quot;\">Legal Information</a>");

    // The first row has a link that is not a web address, which leaves the label empty. The second
    // holds UTF-8 bytes read as Latin-1, so that © arrives as two characters, and must be shown as
    // the proper text. The third passes plain ASCII and an http address through unchanged.
    struct Case {
        QString copyright;
        QString legal;
        QString shownCopyright;
        QString shownLegal;
    } cases[] = {
        {"© Société", "javascript:x", "© Société", ""},
        {QString::fromLatin1("\xc2\xa9 Soci\xc3\xa9t\xc3\xa9"), "", "© Société", ""},
        {"plain", "http://a.test/", "plain", "<a href=\"http://a.test/\">Legal Information</a>"},
    };
    // With the device name gone, the connected line is not rewritten: the rows below still expect
    // the text from the first showAbout().
    model->params["loginDevName"] = "";
    for (const Case& c : cases) {
        model->params["copyrightOverride"] = c.copyright;
        model->legalInfoUrl = c.legal;
        window->showAbout();
        EXPECT_EQ(text("labelCopyrights"), c.shownCopyright);
        EXPECT_EQ(text("labelLegalInfo"), c.shownLegal);
        EXPECT_EQ(text("labelConnectedTo"), "Connected to ann@portal.test");
    }
}

// Signed in but with the link down (the portal unreachable, or while it
// signs in again), the about page does not claim a connection that the
// status window and the tray icon say is not there.
TEST_F(StatusWindowTest, TheAboutPageTellsALostConnection) {
    // Host and user are there throughout, so the changing "connected" value alone decides the
    // text. An empty value counts as not connected too.
    model->params["loginDevName"] = "portal.test";
    model->params["username"] = "ann";
    for (const char* state : {"Disconnected", "Connecting", "NotAttached", ""}) {
        model->params["connected"] = state;
        window->showAbout();
        EXPECT_EQ(text("labelConnectedTo").toStdString(), "Not connected") << state;
    }
    // The same window must find its way back once the link is up, so the lost state is not kept.
    model->params["connected"] = "Connected";
    window->showAbout();
    EXPECT_EQ(text("labelConnectedTo").toStdString(), "Connected to ann@portal.test");
}

// Clicks the buttons in a fixed order and compares the complete list of signals, which also
// catches a signal too many or one in the wrong place.
TEST_F(StatusWindowTest, ButtonsSignalTheController) {
    // The suspend buttons signal according to the present state. File level is suspended, so its
    // button gives "unsuspend"; disk level and cloud are not, so theirs give "suspend" and
    // "suspendCumulo".
    model->fileLevelStatus->m_suspended = true;
    model->diskLevelStatus->m_suspended = false;
    model->cloudSyncStatus->m_suspended = false;
    QStringList signals_;
    // Makes a slot that notes its name. The name is copied into the slot because the parameter is
    // gone by the time the signal arrives.
    const auto record = [&](const char* name) { return [&signals_, name] { signals_ << name; }; };
    QObject::connect(window.get(), &WYXDialog::restoreActionSignal, record("restore"));
    QObject::connect(window.get(), &WYXDialog::unsuspendWyxSignal, record("unsuspend"));
    QObject::connect(window.get(), &WYXDialog::suspendActionSignal, record("suspend"));
    QObject::connect(window.get(), &WYXDialog::unsuspendCumuloSignal, record("unsuspendCumulo"));
    QObject::connect(window.get(), &WYXDialog::suspendCumuloActionSignal, record("suspendCumulo"));
    QObject::connect(window.get(), &WYXDialog::openCumuloFolderSignal, record("folder"));
    QObject::connect(window.get(), &WYXDialog::openMountDriveSignal, record("drive"));
    QObject::connect(window.get(), &WYXDialog::settingsActionSignal, record("settings"));
    for (const char* button : {"pushButtonFLBRestore", "pushButtonDLBRestore", "pushButtonFLBUnsuspend",
                               "pushButtonDLBUnsuspend", "pushButtonCloudUnsuspend", "pushButtonCloudShow",
                               "pushButtonMountDriveShow", "pushButtonSettings"}) {
        auto* b = w<QPushButton>(button);
        // click() does nothing on a disabled button, and no refresh has enabled these.
        b->setEnabled(true);
        b->click();
    }
    EXPECT_EQ(signals_, (QStringList{"restore", "restore", "unsuspend", "suspend", "suspendCumulo", "folder", "drive",
                                     "settings"}));
    // The window must be visible first, or the check after the click would pass without the close
    // button doing anything.
    window->show();
    w<QPushButton>("pushButtonClose")->click();
    EXPECT_FALSE(window->isVisible());
}

// A picture button shows what it does: something is drawn in its middle,
// not one patch of colour that a user cannot tell from the next.
TEST_F(StatusWindowTest, PictureButtonsShowTheirPicture) {
    // The style sheet belongs to the application and would carry over to later tests, hence the
    // reset in the last line.
    qApp->setStyleSheet(mainStyleSheet());
    ASSERT_FALSE(qApp->styleSheet().isEmpty());
    const ReportValues portal = {{"connected", "Connected"}, {"serverType", "portal"}, {"serverReady", "true"},
                                 {"CloudBackupService", "OK"}, {"productName", "Acme"}};
    // The file-level suspend button comes twice because it is checked in both positions, running
    // and suspended.
    const struct {
        const char* suspended;
        const char* button;
    } cases[] = {{"false", "pushButtonClose"},
                 {"false", "pushButtonSettings"},
                 {"false", "pushButtonMenu"},
                 {"false", "pushButtonFLBUnsuspend"},
                 {"true", "pushButtonFLBUnsuspend"}};
    // isVisible() is true only when the window itself is shown, so this has to come before the
    // loop.
    window->show();
    for (const auto& c : cases) {
        // A fresh copy for each row, otherwise the "suspended" entries would pile up in the shared
        // report.
        ReportValues report = portal;
        report.push_back({"suspended", c.suspended});
        show(serviceControler::wyxStatConnected, report);
        ASSERT_EQ(page(), "pageBackup");
        QPushButton* button = w<QPushButton>(c.button);
        ASSERT_TRUE(button->isVisible()) << c.button;
        EXPECT_GT(coloursInTheMiddle(button), 1) << c.button << " suspended " << c.suspended;
    }
    qApp->setStyleSheet(QString());
}

// Each service's place shows its picture, not a plain patch of colour.
TEST_F(StatusWindowTest, ServicePicturesShowTheirPicture) {
    qApp->setStyleSheet(mainStyleSheet());
    ASSERT_FALSE(qApp->styleSheet().isEmpty());
    // One report serves both states: the cloud sync values are for the backup page, the running
    // task at 40 percent for the progress page. Which page appears is decided by the state passed
    // to show().
    const ReportValues portal = {{"connected", "Connected"},      {"serverType", "portal"},
                                 {"serverReady", "true"},         {"CloudBackupService", "OK"},
                                 {"CloudSyncMode", "enabled"},    {"CloudSyncPath", "/home/ann/Cumulo"},
                                 {"CloudSyncServiceStatusId", "Synced"}, {"ActiveStatus", "running"},
                                 {"percent", "40"},               {"productName", "Acme"}};
    const struct {
        serviceControler::WYXStat state;
        const char* page;
        const char* frame;
    } cases[] = {{serviceControler::wyxStatConnected, "pageBackup", "frameFLBPic"},
                 {serviceControler::wyxStatConnected, "pageBackup", "frameCumuloPic"},
                 {serviceControler::wyxStatFlbBackupInProgress, "pageBackupProgress", "frameBackupProgressPic"}};
    window->show();
    for (const auto& c : cases) {
        show(c.state, portal);
        ASSERT_EQ(page(), c.page);
        QFrame* frame = w<QFrame>(c.frame);
        // Reading colours makes sense just for a frame that is on the page, so a hidden one ends
        // the test with its name.
        ASSERT_TRUE(frame->isVisible()) << c.frame;
        EXPECT_GT(coloursInTheMiddle(frame), 1) << c.frame << " is a plain patch of colour";
    }
    qApp->setStyleSheet(QString());
}

TEST_F(StatusWindowTest, EveryPageIsSavedAsAScreenshot) {
    qApp->setStyleSheet(mainStyleSheet());
    ASSERT_FALSE(qApp->styleSheet().isEmpty());
    // Saving a picture does not create folders. An existing folder is no error here.
    std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    model->isAdmin = true;
    // Fills as many labels as possible with realistic texts, because the overlap check further
    // down can find only texts that are there.
    const ReportValues portal = {{"connected", "Connected"},     {"serverType", "portal"},
                                 {"serverReady", "true"},        {"CloudBackupService", "OK"},
                                 {"CloudSyncMode", "enabled"},   {"CloudSyncPath", "/home/ann/Cumulo"},
                                 {"taskStatus", "Warning"},
                                 {"taskResultMsg", "2 files skipped"}, {"lastRunSeconds", "7200"},
                                 {"BMtaskStatus", "completed"},  {"BMtaskDescription", "done"},
                                 {"BMlastRunSeconds", "86400"},  {"nextRunSeconds", "3600"},
                                 {"CloudSyncServiceStatusId", "Syncing"},
                                 {"CloudSyncServiceStatusUploadingFiles", "1"},
                                 {"CloudSyncServiceStatusUploadingFileName", "a.docx"},
                                 {"cloudFolderUpSpeed", "1536"}, {"ActiveStatus", "running"},
                                 {"ActiveinternalStatus", "8"},  {"ActiveTransferredFiles", "10"},
                                 {"ActiveTransferredSize", "1048576"}, {"ActiveChangedFiles", "25"},
                                 {"ActiveChangedSize", "5242880"}, {"percent", "40"},
                                 {"throughputMsg", "2048"},      {"elapsedTime", "125"},
                                 {"failedConnectionError", "Host unreachable"}, {"productName", "Acme"},
                                 {"loginDevName", "portal.test"}, {"username", "ann"}};
    // Seven pages are reached through a state. The start page and the about page are saved
    // separately, which makes up the nine of the stack.
    const std::pair<serviceControler::WYXStat, const char*> states[] = {
        {serviceControler::wyxStatServiceNotReady, "pageDisabled"},
        {serviceControler::wyxStatConnecting, "pageSettingupSession"},
        {serviceControler::wyxStatConnected, "pageBackup"},
        {serviceControler::wyxStatFlbBackupInProgress, "pageBackupProgress"},
        {serviceControler::wyxStatNoServicesRegistered, "pageNoServicesRegistered"},
        {serviceControler::wyxStatDisconnected, "pageDisconnected"},
        {serviceControler::wyxStatNotAttached, "pageNotConfigured"},
    };
    const auto save = [&](const QString& name) {
        // The page name becomes part of the file name, for example
        // StatusWindowTest.pageBackup.png, so a new run overwrites the old picture.
        const QString file = QString::fromStdString(builtPath(ZOVRA_ARTEFACTS_DIR)) + "/StatusWindowTest." + name + ".png";
        EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
    };
    window->show();
    // The start page has to be saved before the first show(), whose refresh switches to another
    // page.
    save("page");
    for (const auto& state : states) {
        show(state.first, portal);
        ASSERT_EQ(page(), state.second);
        save(state.second);
        // Joined into one string so that a failure prints the texts that overlap.
        EXPECT_EQ(overlappingTexts(w<QStackedWidget>("stackedMain")->currentWidget()).join("; ").toStdString(), "") << state.second;
    }
    model->legalInfoUrl = "https://zovra.test/legal";
    // Uses the host, user and connection values the last show() left in the model.
    window->showAbout();
    save("pageAbout");
    qApp->setStyleSheet(QString());
}

}  // namespace
