#pragma once
// Runs the user's post-login script once after each sign-in and after each
// completed mount: armed ("doAfterLogin" in the settings cache) while a
// sign-in is pending, fired at the next connected state, cleared when the
// run has ended. The script runs on a worker thread, one run at a time.
// GUI thread; borrows the model, the cache and the mounts, owns the script
// and its runner.
#include "UNIX_GUI/tray/AsyncFunctionRunner.h"
#include "UNIX_GUI/tray/MainThreadTask.h"
#include "UNIX_GUI/tray/WYXLoginScript.h"

#include <QObject>

#include <memory>

class serviceControler;
class SettingsCache;
class MountDrives;

class DoAfterLogin : public QObject, public MainThreadTask {
    Q_OBJECT
public:
    DoAfterLogin(serviceControler* controller, SettingsCache* cache, MountDrives* drives);
    ~DoAfterLogin() override;
    bool run() override;
    bool check();

public slots:
    void mounted();
    void onFinished();

private:
    serviceControler* m_controller;
    SettingsCache* m_cache;
    MountDrives* m_drives;
    std::unique_ptr<WYXLoginScript> m_script;
    std::unique_ptr<AsyncFunctionRunner> m_runner;
};
