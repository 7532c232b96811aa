#pragma once
// The agent's own administration pages as the embedded views address them:
// "http://localhost:<port>/admingui/<page>?_zovraSessionId_=<id>#<fragment>".
// Only such pages get the window's "qt_this" bridge.
#include <QString>
#include <QUrl>

class AgentPageAddress {
public:
    static QUrl make(const QString& port, const QString& page, const QString& sessionId, const QString& fragment);
    // Whether url is a page of the agent's web server on that port.
    static bool isAgentPage(const QUrl& url, const QString& port);
};
