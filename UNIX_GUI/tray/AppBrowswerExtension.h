#pragma once
// The browser extension's native-messaging host: one request per run. It
// first asks the agent for the signed-in server and user, the edit-online
// switch and the portal connection, refuses what does not match them
// (without reading the request when the agent's side already refuses),
// then reads one frame from the standard input and answers on the standard
// output; the process quits 250 ms after the answer or the request's end.
// GUI thread; the agent's answers arrive queued.
#include "UNIX_GUI/tray/AppGeneral.h"
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"
#include "UNIX_GUI/tray/serviceControler.h"

#include <QTranslator>

class AppBrowswerExtension : public AppGeneral {
    Q_OBJECT
public:
    AppBrowswerExtension(int& argc, char** argv);
    ~AppBrowswerExtension() override;

    // Whether an argument after the program name is exactly the served
    // extension's origin.
    static bool isExtensionMode(int& argc, char** argv);
    static const char* const kExtensionOrigin;

    bool doBeforeExec() override;

public slots:
    void endRequest();
    void configResolveCallback(ResponseContainer theResponse, RequestContainer theRequest);
    void connectionResolveCallback(ResponseContainer theResponse, RequestContainer theRequest);

private:
    void countAnswer();
    void startRequest();
    void handlerequestDenied(const QString& reason);

    serviceControler m_model;
    QTranslator m_translator;
    QString m_serverName;
    QString m_userName;
    QString m_connectionState;
    bool m_editOnlineEnabled = false;
    bool m_configMissing = false;
    int m_answers = 0;
};
