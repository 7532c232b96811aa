#pragma once
// Runs the user's login script "<CommonWorkingDirectory>/<name>.sh" with
// the platform's shell, its output appended to "<name>.log" in the same
// folder, for at most "postLoginScriptTimeout" seconds (300 when that is
// not a positive number); a script still running then is killed. A missing
// script is silent.
//
// prepare() copies the three values from the state model on the GUI
// thread; run() (through executeFunction, on the runner's worker thread)
// uses the copies.
#include "UNIX_GUI/tray/WYXTask.h"

#include <QString>

#include <mutex>

class serviceControler;

class WYXLoginScript : public WYXTask {
public:
    WYXLoginScript(QString name, serviceControler* controller);
    void prepare();
    void run();
    void executeFunction() override { run(); }

private:
    struct Values {
        QString commonWorkingDirectory;
        QString workingDirectory;
        QString timeout;
    };
    Values values();

    QString m_name;
    serviceControler* m_controller;
    std::mutex m_mutex;
    Values m_values;
};
