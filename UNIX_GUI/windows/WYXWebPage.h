#pragma once
// The page of every embedded web view: a cookie jar of its own, the page's
// console lines in the tray log, and the navigations of a page opened as a
// new window handed to the system's URL handler (http, https and mailto
// only) instead of loading them. GUI thread only.
#include "UNIX_GUI/tray/WYXQNetworkCookieJar.h"

#include <QString>
#include <QWebPage>

class WYXWebPage : public QWebPage {
    Q_OBJECT
public:
    explicit WYXWebPage(QObject* parent);

    // The page's jar; not installed by the page itself. Owned by the page's
    // parent (or the page when it has none).
    WYXQNetworkCookieJar* getCookieJarInstance() const { return m_cookieJar; }
    void cleanAllCookies();

    virtual void showLoadingOnNextLoad();
    virtual void retranslate();
    virtual void ignoreNextLoadFinished();

    bool isOpenedExternally() const { return openExternally; }

    // The text the console line is logged with; the session id in an
    // address's query stays out of the log.
    static QString consoleLogText(const QString& message, int lineNumber, const QString& sourceID);

protected:
    QWebPage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
    void javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) override;

private:
    bool openExternally = false;
    WYXQNetworkCookieJar* m_cookieJar;
};
