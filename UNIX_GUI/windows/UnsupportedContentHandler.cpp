/*
 * Receives the replies a web page cannot display and turns attachments into saved files. init()
 * ties the handler to the page the view has at that moment, and handle() then runs once for each
 * forwarded reply.
 */
#include "UNIX_GUI/windows/UnsupportedContentHandler.h"

#include <QDir>
#include <QFileDialog>
#include <QNetworkReply>
#include <QRegExp>
#include <QWebPage>
#include <QWebView>

void UnsupportedContentHandler::init(QWebView* view, IDownloadProgressListener* listener) {
    m_view = view;
    m_listener = listener;
    // Without this the page does not emit unsupportedContent at all.
    view->page()->setForwardUnsupportedContent(true);
    connect(view->page(), &QWebPage::unsupportedContent, this, &UnsupportedContentHandler::handle);
}

UnsupportedContentHandler::Suggestion UnsupportedContentHandler::suggest(const QString& disposition) {
    Suggestion suggestion;
    // The groups are greedy, so the split is at the last dot: for "docs/a.tar.gz" the name becomes
    // a.tar and the filter *.gz.
    QRegExp pattern("(^.*)attachment;filename=\"(.+)\\.(.+)\"");
    if (pattern.indexIn(disposition) == -1) return suggestion;
    suggestion.name = pattern.cap(2).section('/', -1);
    suggestion.filter = "*." + pattern.cap(3);
    return suggestion;
}

void UnsupportedContentHandler::handle(QNetworkReply* reply) {
    const QByteArray header = reply->rawHeader("Content-Disposition");
    if (header.isNull()) return;
    const QString disposition = QString::fromLatin1(header.constData());
    if (!disposition.contains("attachment")) return;
    const Suggestion suggestion = suggest(disposition);
    const QString chosen = QFileDialog::getSaveFileName(m_view, tr("IDS_SAVE_AS"),
                                                        QDir::homePath() + "/" + suggestion.name, suggestion.filter);
    if (chosen.isEmpty()) {
        reply->abort();
        // Deferred, because abort() can still emit signals of the reply.
        reply->deleteLater();
        return;
    }
    m_downloader.downloadFile(chosen, reply, m_listener);
}
