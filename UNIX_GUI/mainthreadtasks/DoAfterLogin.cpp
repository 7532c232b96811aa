/*
 * Turns sign-in states into a script run by way of one flag in the settings cache. check() sets
 * the flag while a sign-in is pending and otherwise tells whether it is set and the agent
 * connected. run() then starts the script, and onFinished() clears the flag.
 */
#include "UNIX_GUI/mainthreadtasks/DoAfterLogin.h"

#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/tray/serviceControler.h"

DoAfterLogin::DoAfterLogin(serviceControler* controller, SettingsCache* cache, MountDrives* drives)
    : m_controller(controller),
      m_cache(cache),
      m_drives(drives),
      m_script(std::make_unique<WYXLoginScript>("post-login", controller)),
      m_runner(std::make_unique<AsyncFunctionRunner>(m_script.get())) {
    connect(m_runner.get(), &AsyncFunctionRunner::finished, this, &DoAfterLogin::onFinished);
}

// The runner was given a plain pointer to the script, so it goes first.
DoAfterLogin::~DoAfterLogin() { m_runner.reset(); }

bool DoAfterLogin::run() {
    if (check()) {
        m_script->prepare();
        m_runner->start();
    }
    return true;
}

// Not a pure query: in the sign-in states it writes the flag.
bool DoAfterLogin::check() {
    switch (m_controller->currentState) {
    case serviceControler::wyxStatNotAttached:
    case serviceControler::wyxStatSigningin:
    case serviceControler::wyxStatIdetifyingServer:
    case serviceControler::wyxStatWebSsoActivation:
    case serviceControler::wyxStatWebSsoCredentials:
    case serviceControler::wyxStatUntrustedLogin:
    case serviceControler::wyxStatUntrustedSSOConnect:
    case serviceControler::wyxStatDisconnectedAuthenticationRequired:
        m_cache->setValue("doAfterLogin", true);
        return false;
    default:
        // With no flag stored the default is false, so a start that finds the agent already
        // connected runs nothing.
        return m_cache->value("doAfterLogin", false).toBool() && m_controller->isConnected();
    }
}

void DoAfterLogin::mounted() { m_cache->setValue("doAfterLogin", true); }

void DoAfterLogin::onFinished() { m_cache->setValue("doAfterLogin", false); }
