// The main-thread tasks in the tray's order after each status answer of the
// fake agent, on the test's event loop.
#include "UNIX_GUI/mainthreadtasks/CifsConnection.h"
#include "UNIX_GUI/mainthreadtasks/DoAfterLogin.h"
#include "UNIX_GUI/mainthreadtasks/DoWhenConnected.h"
#include "UNIX_GUI/mainthreadtasks/ExitAppPoint.h"
#include "UNIX_GUI/mainthreadtasks/LinksConroller.h"
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/shellExt/NativityController.h"
#include "UNIX_GUI/tray/AgentVer.h"
#include "UNIX_GUI/tray/CloudLocation.h"
#include "UNIX_GUI/tray/NasLocation.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/windows/WYXMenu.h"
#include "common/AAPITypes.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/support/FakeAgent.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

// Two reports drive the test: the first names this agent's version and lasts until the bookmark
// file is right, the second names 0.0.1 and must make the tasks end the loop with code 0.
TEST(TrayTaskList, TheCumuloBookmarkAppearsAndAnotherAgentVersionEndsTheLoop) {
    TrayTestFolders folders;
    FakeAgent agent(folders.dir() / "api", true);
    Paths::setOverride(PathId::ApiSocket, agent.socketPath());
    agent.script(AAPI_GET, "/config/agent/serverType", {{200, "<val>portal</val>"}});
    const QString cumulo = QString::fromStdString(folders.dir() / "Cumulo");
    ASSERT_TRUE(QDir().mkpath(cumulo));
    // Holds all but the version, so that the two reports sent below differ in serviceVersion
    // alone.
    const ReportValues report =
        withValues(kConnectedPortalReport, {{"CloudSyncPath", cumulo},
                                            {"CloudFolderService", "Enabled"},
                                            {"CloudFolderShortcutsShow", "true"},
                                            {"httpSrvPort", QString::number(agent.webPort())}});
    agent.setStatusReport(statusReport(withValues(report, {{"serviceVersion", getShortAgentVer()}})).toStdString());

    serviceControler model(false, true);
    SettingsCache cache;
    WYXMenu menu;
    MountDrives drives(&model, &cache);
    CloudLocation cloud(&model);
    NasLocation nas(&model);
    LinksConroller links(&model, &cache, &menu, &cloud, &nas);
    DoAfterLogin afterLogin(&model, &cache, &drives);
    CifsConnection cifs(&model);
    NativityController nativity;
    FileStatusContainer fileStatus(&model);
    DoWhenConnected whenConnected(&model, &nativity, &fileStatus);
    ExitAppPoint exitPoint(&model);
    // The order counts: a task whose run answers false stops the pass, and those after it wait for
    // the next status answer. The exit point therefore sees each answer before the others act on
    // it.
    const QList<MainThreadTask*> tasks = {&exitPoint, &afterLogin, &links, &drives, &cifs, &whenConnected};
    int passes = 0;
    QObject::connect(&model, &serviceControler::updateWyxInfoResponseSignal, [&] {
        ++passes;
        for (MainThreadTask* task : tasks)
            if (!task->run()) break;
    });

    const QString bookmarks = QString::fromStdString(folders.dir() / "XDG_CONFIG_HOME/gtk-3.0/bookmarks");
    // One bookmark is a line of the encoded file address, a space and the label.
    const QByteArray expected = QUrl::fromLocalFile(cumulo).toEncoded() + " Cumulo\n";
    bool sawBookmark = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QFile file(bookmarks);
        // The whole file must match, so one that is missing or half written is simply looked at
        // again 20 ms later. The flag lets the report change once only.
        if (sawBookmark || !file.open(QIODevice::ReadOnly) || file.readAll() != expected) return;
        sawBookmark = true;
        agent.setStatusReport(statusReport(withValues(report, {{"serviceVersion", "0.0.1"}})).toStdString());
    });
    watch.start(20);
    QTimer guard;
    guard.setSingleShot(true);
    // Code 7 tells a loop that ran out of time from one the tasks ended with 0.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(60000);

    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(sawBookmark);
    EXPECT_EQ(model.currentState, serviceControler::wyxStatConnected);
    // One pass at least for each of the two reports: the bookmark needs the first, the end of the
    // loop the second.
    EXPECT_GE(passes, 2);
    // The controller's clean-up at the end of the program.
    links.remove(true);
    QFile file(bookmarks);
    // The clean-up empties the bookmark file but leaves it in place, so opening it must still
    // work.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().isEmpty());
    Paths::clearOverrides();
}

}  // namespace
