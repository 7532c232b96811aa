// zovra-tray: the run mode comes from the first argument.
#include "UNIX_GUI/tray/AppBrowswerExtension.h"
#include "UNIX_GUI/tray/AppCliCommand.h"
#include "UNIX_GUI/tray/AppCommand.h"
#include "UNIX_GUI/tray/AppTrayIcon.h"

#include <QString>
#include <QTextStream>

#include <memory>

// Qt's offscreen platform, the display of sanitized test runs, keeps its
// screen objects until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

int main(int argc, char** argv) {
    // Upper-casing makes the modes case-blind: "get", "Get" and "GET" all match.
    const QString mode = argc > 1 ? QString::fromUtf8(argv[1]).toUpper() : QString();
    std::unique_ptr<AppGeneral> app;
    // Qt reads its high-DPI attributes when the application object is built, so this comes before
    // the branches below.
    AppGeneral::setHighDpiAttributes();
    // A start without arguments also gives the tray. An empty first argument does not: argc is
    // then 2 and the empty mode falls through to the later tests.
    if (argc < 2 || mode == QLatin1String("TRAYICONMODE") || mode == QLatin1String("APPLICATIONMODE")) {
        app = std::make_unique<AppTrayIcon>(argc, argv);
    } else if (mode == QLatin1String("SHELLEXTCMD")) {
        app = std::make_unique<AppCommand>(argc, argv);
    } else if (mode == QLatin1String("CONNECTIONINFO") || mode == QLatin1String("GET") ||
               mode == QLatin1String("POST") || mode == QLatin1String("DELETE") || mode == QLatin1String("PUT")) {
        app = std::make_unique<AppCliCommand>(argc, argv);
    } else if (AppBrowswerExtension::isExtensionMode(argc, argv)) {
        // Asked last, so the named modes win over the extension test.
        app = std::make_unique<AppBrowswerExtension>(argc, argv);
    } else {
        QTextStream(stdout) << "first parameter must be TrayIconMode/ApplicationMode/ShellExtCmd/get/post/delete/put"
                            << Qt::endl;
        return 1;
    }
    // The event loop runs only after doBeforeExec() agrees; a refusal ends the program with status
    // 1.
    const int status = app->doBeforeExec() ? app->exec() : 1;
    app.reset();
    return status;
}
