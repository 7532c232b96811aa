#pragma once
// The QApplication of every run mode of zovra-tray: before the event loop
// it sets the application's names (which place its settings and data
// folders), reads the tray's start-up settings from the install folder's
// conf.xml (log level, log file, local proxy) and loads the style sheets
// of res/css. GUI thread.
#include <QApplication>
#include <QString>

class AppGeneral : public QApplication {
    Q_OBJECT
public:
    AppGeneral(int& argc, char** argv);
    ~AppGeneral() override;

    // True when the event loop is to run.
    virtual bool doBeforeExec();
    virtual void setAppParams();
    virtual void loadCss();
    virtual void loadConf();

    // The install folder (ZOVRA_INSTALLDIR) and its res folder.
    static QString appPath();
    static QString resPath();
    // Qt reads these only before the application object exists, so the
    // program's entry sets them first.
    static void setHighDpiAttributes();
};
