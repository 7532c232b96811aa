#include "UNIX_GUI/tray/AppTrayIcon.h"

#include "UNIX_GUI/tray/GuiController.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/OsSignalHandler.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "common/AgentVersion.h"

#include <QEventLoop>
#include <QIcon>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>

#include <csignal>

namespace {

const int kTrayChecks = 5;
const int kTrayCheckPauseMs = 3000;

// Qt tells no public signal when a tray host appears: the checks are paced
// by a timer in a loop of their own, so that the platform keeps reading the
// display and the bus, where the news of a tray host comes from, meanwhile.
bool waitForSystemTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
    QEventLoop loop;
    QTimer pace;
    int checks = 1;
    bool found = false;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        found = QSystemTrayIcon::isSystemTrayAvailable();
        if (found || ++checks == kTrayChecks) loop.quit();
    });
    pace.start(kTrayCheckPauseMs);
    loop.exec();
    return found;
}

}  // namespace

AppTrayIcon::AppTrayIcon(int& argc, char** argv) : AppGeneral(argc, argv) {}

AppTrayIcon::~AppTrayIcon() {
    m_controller.reset();
    m_signalHandler.reset();
}

bool AppTrayIcon::doBeforeExec() {
    AppGeneral::doBeforeExec();
    QString lockName = "zovra_agent_app";
    if (!PlatformFactory::GetFsUtils()->lock(lockName)) {
        QTextStream(stdout) << "Agent already exists." << Qt::endl;
        return false;
    }
    TRAY_LOG(LogPriorityInfo, QString("Agent Started Version ") + getShortVersionStr());
    if (!waitForSystemTray()) {
        QMessageBox::critical(nullptr, "Backup Agent", "Couldn't detect any system tray on this system.");
        return false;
    }
    setQuitOnLastWindowClosed(false);
    setWindowIcon(QIcon(PlatformFactory::GetFsUtils()->getResPath() + "/images/idle.png"));
    m_signalHandler = std::make_unique<OsSignalHandler>(QList<int>{SIGTERM, SIGQUIT});
    m_controller = std::make_unique<GuiController>(true);
    return true;
}
