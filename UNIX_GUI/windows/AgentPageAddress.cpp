/*
 * Builds the address of a local administration page and recognises one again by scheme, host, port
 * and path prefix.
 */
#include "UNIX_GUI/windows/AgentPageAddress.h"

QUrl AgentPageAddress::make(const QString& port, const QString& page, const QString& sessionId,
                            const QString& fragment) {
    return QUrl("http://localhost:" + port + "/admingui/" + page + "?_zovraSessionId_=" + sessionId + "#" + fragment,
                QUrl::TolerantMode);
}

bool AgentPageAddress::isAgentPage(const QUrl& url, const QString& port) {
    bool numeric = false;
    const int expected = port.toInt(&numeric);
    // QUrl::port() gives -1 when the url names no port, so such a url never matches port 80.
    return numeric && url.scheme() == QLatin1String("http") && url.host() == QLatin1String("localhost") &&
           url.port() == expected && url.path().startsWith(QLatin1String("/admingui/"));
}
