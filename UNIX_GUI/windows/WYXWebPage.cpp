/*
 * Routes a page's navigations, cookies and console output. Ordinary navigations load in place, but
 * a page made by createWindow carries openExternally, so acceptNavigationRequest refuses to load
 * in it and passes suitable addresses to the desktop. The three loading hooks do nothing here and
 * leave the behaviour to subclasses.
 */
#include "UNIX_GUI/windows/WYXWebPage.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QDesktopServices>
#include <QNetworkRequest>
#include <QUrl>

namespace {

const char kSessionKey[] = "_zovraSessionId_";

// What a page of a new window may hand to the desktop: no local files,
// scripts or other programs' schemes.
bool isExternallyOpenable(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

}  // namespace

WYXWebPage::WYXWebPage(QObject* parent) : QWebPage(parent) {
    m_cookieJar = new WYXQNetworkCookieJar(parent ? parent : this);
}

void WYXWebPage::cleanAllCookies() { m_cookieJar->cleanAllCookies(); }

void WYXWebPage::showLoadingOnNextLoad() {}

void WYXWebPage::retranslate() {}

void WYXWebPage::ignoreNextLoadFinished() {}

QWebPage* WYXWebPage::createWindow(WebWindowType) {
    auto* page = new WYXWebPage(this);
    // Set before the page is returned to WebKit, so that already its first navigation request
    // finds the flag.
    page->openExternally = true;
    return page;
}

bool WYXWebPage::acceptNavigationRequest(QWebFrame*, const QNetworkRequest& request, NavigationType) {
    if (!openExternally) return true;
    const QUrl url = request.url();
    if (isExternallyOpenable(url)) {
        QDesktopServices::openUrl(url);
    } else {
        // Only the scheme is logged, which keeps the rest of the address out of the log.
        TRAY_LOG(LogPriorityWarning, "A new window's address is not opened: " + url.scheme() + ":");
    }
    // Refused in both cases, so the new window's page never loads anything itself.
    return false;
}

QString WYXWebPage::consoleLogText(const QString& message, int lineNumber, const QString& sourceID) {
    QString source = sourceID;
    const QUrl url(sourceID);
    if (url.isValid() && url.hasQuery() && url.query(QUrl::FullyEncoded).contains(kSessionKey))
        source = url.adjusted(QUrl::RemoveQuery).toString();
    return "JavaScript log from " + source + " line " + QString::number(lineNumber) + ": " + message;
}

void WYXWebPage::javaScriptConsoleMessage(const QString& message, int lineNumber, const QString& sourceID) {
    GuiLogger::GetInstance().write(GuiLogger::LogPriorityDebug, QStringLiteral(__FILE__), QString::number(__LINE__),
                                   QStringLiteral("javaScriptConsoleMessage"),
                                   consoleLogText(message, lineNumber, sourceID));
}
