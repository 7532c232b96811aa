#pragma once
// The sign-in choices of the setup wizard while the device is not
// attached: server, mode, credentials or activation code, certificate
// decisions and the progress flags of one attempt, turned by login into
// one sign-in call of the state model that owns it. GUI thread only.
//
// Modes: 0 no server identified yet, 1 web single sign-on (activation
// code), 2 the single-sign-on server of the start-up information (kept
// from then on), 3 user name and password.
#include <QObject>
#include <QString>

class serviceControler;

class ServerConnection : public QObject {
    Q_OBJECT
public:
    explicit ServerConnection(serviceControler* controller);

    void init();
    // Ends one sign-in attempt; outside mode 2 also the server choice.
    void reset();
    // A null deviceToReplace asks the portal for devices to replace
    // (unless the start-up information skips it); an empty one adds the
    // device as a new one.
    void login(const QString& deviceToReplace);
    // The server as typed, without "http://" or "https://" (lower case only).
    void setServer(const QString& typed);
    // m_server up to its first "@", all of it without one.
    QString serverNameBeforeAt() const { return m_server.section('@', 0, 0); }

    QString m_server;
    QString m_userName;
    QString m_password;
    int m_mode = 0;
    bool m_replacementOffered = false;
    QString m_loginCertificateError;
    bool m_resolvingAfterTrust = false;
    bool m_trustCertificate = false;
    serviceControler* m_controller;
    bool m_identifyingServer = false;
    bool m_signInSubmitted = false;
    QString m_webSignInState;
    QString m_activationCode;
    QString m_identifyCertificateError;
    bool m_reAuthenticationHandled = false;
};
