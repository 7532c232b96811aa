/*
 * Collects what the user enters during sign-in and turns it into one login call of the controller,
 * whose arguments depend on m_mode. The constructor and reset go through init, the common empty
 * state; the web sign-in state string is made once per object and survives both.
 */
#include "UNIX_GUI/tray/ServerConnection.h"

#include "UNIX_GUI/tray/AgentUtils.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QRegularExpression>

ServerConnection::ServerConnection(serviceControler* controller) : m_controller(controller) {
    init();
    m_webSignInState = AgentUtils::createRandomString(8);
}

void ServerConnection::init() {
    m_server.clear();
    m_userName.clear();
    m_password.clear();
    m_activationCode.clear();
    m_loginCertificateError.clear();
    m_identifyCertificateError.clear();
    m_mode = 0;
    m_replacementOffered = false;
    m_identifyingServer = false;
    m_resolvingAfterTrust = false;
    m_trustCertificate = false;
    m_signInSubmitted = false;
}

// In mode 2 the server and the mode stay, so another attempt can use them at once; in the other
// modes init also clears the server, the credentials and the activation code.
void ServerConnection::reset() {
    m_replacementOffered = false;
    m_signInSubmitted = false;
    m_resolvingAfterTrust = false;
    m_trustCertificate = false;
    m_loginCertificateError.clear();
    m_identifyCertificateError.clear();
    if (m_mode != 2) init();
}

void ServerConnection::setServer(const QString& typed) {
    static const QRegularExpression scheme("http(s)?://");
    m_server = typed;
    m_server.remove(scheme);
}

// Null and empty differ here: QString() can ask for replacement candidates, while "" never does.
// Mode 2 passes the server as the fourth argument, the other modes as the first.
void ServerConnection::login(const QString& deviceToReplace) {
    const bool getReplacementCandidates = deviceToReplace.isNull() && !m_controller->skipPcReplacement;
    switch (m_mode) {
        case 2:
            m_controller->login(QString(), QString(), QString(), m_server, QString(), getReplacementCandidates,
                                deviceToReplace, m_trustCertificate);
            break;
        case 1:
            m_controller->login(m_server, QString(), QString(), QString(), m_activationCode, getReplacementCandidates,
                                deviceToReplace, m_trustCertificate);
            break;
        default:
            m_controller->login(m_server, m_userName, m_password, QString(), QString(), getReplacementCandidates,
                                deviceToReplace, m_trustCertificate);
            break;
    }
}
