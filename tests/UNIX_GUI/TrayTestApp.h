#pragma once
// The tray tests' Qt frame: one offscreen QApplication for the process, in
// English with the built translation loaded, one operating-system release
// file for the process, and the XDG folders of each test in a temporary
// folder of its own, where the test starts with no quit an earlier test
// asked for.
#include "common/Paths.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QLocale>
#include <QSettings>
#include <QTimer>
#include <QTranslator>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

inline void ensureTrayTestApp() {
    static QApplication* app = nullptr;
    if (app) return;
    // Offscreen, unless a run asks for a display (e.g. "xcb" under xvfb-run).
    // The platform layer reads it once per process, as the tray does, in
    // whichever test asks first: every test reads the same one.
    setenv(Paths::envName(PathId::OsRelease), sourcePath("tests/fixtures/os-release").c_str(), 1);
    const QByteArray platform = qgetenv("ZOVRA_TEST_QT_QPA_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    static int argc = 1;
    static char name[] = "UNIX_GUI_tests";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    QCoreApplication::setOrganizationName("Zovra Networks Ltd");
    QCoreApplication::setApplicationName("zovra-agent");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    static QTranslator translator;
    if (!translator.load(QString::fromStdString(builtPath(ZOVRA_TRAY_QM)))) std::abort();
    QCoreApplication::installTranslator(&translator);
}

// Code under test may end by quitting the application (a command does).
// With no loop of the application's own running, Qt keeps that request and
// every later modal loop (a box, a menu) returns at once; a short run of
// the application's loop clears it.
inline void clearQuitRequest() {
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// Points every XDG folder and the home folder into its own temporary folder
// while it lives.
class TrayTestFolders {
public:
    TrayTestFolders() {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
            mkdir((mDir / name).c_str(), 0700);
            setenv(name, (mDir / name).c_str(), 1);
        }
        // Qt reads the settings folder from the environment once per
        // process: each test's settings go to its own.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(mDir / "XDG_CONFIG_HOME"));
        ensureTrayTestApp();
        clearQuitRequest();
    }
    const TempDir& dir() const { return mDir; }
    std::string dataLocation() const { return mDir / "XDG_DATA_HOME/Zovra Networks Ltd/zovra-agent"; }
    std::string home() const { return mDir / "HOME"; }

private:
    TempDir mDir;
};

// An install folder under the test's folder whose res holds the built
// pictures and translations; its path.
inline std::string makeTrayInstall(const TempDir& dir) {
    const std::filesystem::path res = dir / "install/res";
    std::filesystem::create_directories(res / "translations");
    for (const char* kind : {"images", "css"})
        std::filesystem::create_directory_symlink(std::filesystem::path(builtPath(ZOVRA_TRAY_RES)) / kind, res / kind);
    std::filesystem::copy_file(builtPath(ZOVRA_TRAY_QM), res / "translations/tray_icon_en.qm");
    return dir / "install";
}

// The tray's style sheet, from the tree, its icons in the built res folder
// as the tray puts them: pictures exist only through it.
inline QString mainStyleSheet() {
    QFile css(QString::fromStdString(sourcePath("res/css/main.css")));
    if (!css.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(css.readAll()).replace("%RESOURCES%", QString::fromStdString(builtPath(ZOVRA_TRAY_RES)));
}

// Runs the event loop until done answers true; false after the time, generous for a loaded machine.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}
